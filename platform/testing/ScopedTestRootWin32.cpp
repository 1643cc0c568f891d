#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "ScopedTestRoot.h"

namespace platform::testing {
namespace {

constexpr const char* kVariable = "KEMVO_TEST_KEY";

// Without a root of its own a test would work on the user's real settings: a
// redirection that fails stops the test program.
void Redirect(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    std::abort();
  }
  HKEY run = nullptr;
  if (RegCreateKeyExA(key, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &run, nullptr) == ERROR_SUCCESS) {
    RegCloseKey(run);
  }
  const LONG overridden = RegOverridePredefKey(HKEY_CURRENT_USER, key);
  RegCloseKey(key);
  if (overridden != ERROR_SUCCESS) std::abort();
}

}  // namespace

ScopedTestRoot::ScopedTestRoot() {
  static std::atomic<int> counter{0};
  root_ = "Software\\KemvoTests\\" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(counter.fetch_add(1));
  Redirect(root_);
  SetEnvironmentVariableA(kVariable, root_.c_str());
}

ScopedTestRoot::~ScopedTestRoot() {
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  SetEnvironmentVariableA(kVariable, nullptr);
  RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, root_.c_str());
}

// Named objects are machine-wide under Wine; the test key's name keeps them apart.
std::string ScopedTestRoot::UniqueName(const std::string& base) const {
  return base + "-" + root_.substr(root_.rfind('\\') + 1);
}

void AdoptParentRoot() {
  char path[256] = {};
  const DWORD length = GetEnvironmentVariableA(kVariable, path, sizeof path);
  if (length > 0 && length < sizeof path) Redirect(path);
}

}  // namespace platform::testing
