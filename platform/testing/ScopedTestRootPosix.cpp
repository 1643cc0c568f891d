#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "ScopedTestRoot.h"

namespace platform::testing {

ScopedTestRoot::ScopedTestRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kemvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  ::setenv("KEMVO_ROOT", root_.c_str(), 1);
}

ScopedTestRoot::~ScopedTestRoot() {
  ::unsetenv("KEMVO_ROOT");
  std::error_code error;
  if (!root_.empty()) std::filesystem::remove_all(root_, error);
}

// The root itself separates the names on Linux.
std::string ScopedTestRoot::UniqueName(const std::string& base) const { return base; }

void AdoptParentRoot() {}

}  // namespace platform::testing
