#pragma once

#include <string>

namespace platform::testing {

// Gives a test its own settings store and object names while it lives, so tests
// run in parallel without meeting each other. Linux: KEMVO_ROOT points to a fresh
// folder (removed at the end). Windows: the current user's registry root is
// redirected to a fresh key holding an empty Run key (deleted at the end).
// Child processes find the same root through the environment variable
// KEMVO_ROOT (Linux) or KEMVO_TEST_KEY (Windows); a child calls AdoptParentRoot.
class ScopedTestRoot {
 public:
  ScopedTestRoot();
  ~ScopedTestRoot();
  ScopedTestRoot(const ScopedTestRoot&) = delete;
  ScopedTestRoot& operator=(const ScopedTestRoot&) = delete;

  // A name unique to this root, for named objects shared with child processes.
  std::string UniqueName(const std::string& base) const;

 private:
  std::string root_;
};

// In a child process started by a test: use the parent's root.
void AdoptParentRoot();

}  // namespace platform::testing
