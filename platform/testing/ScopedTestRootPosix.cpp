#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ScopedTestRoot.h"

namespace platform::testing {

ScopedTestRoot::ScopedTestRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kemvo-test-XXXXXX").string();
  // Without a root of its own a test would work on the user's real settings.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("kemvo test root");
    std::abort();
  }
  root_ = pattern;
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
