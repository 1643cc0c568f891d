#pragma once

// Linux only: runs a piece of a test as another local user, as an attacker on
// the same machine would be. No user is added: a forked child switches to a
// user id that no account has.

#include <sys/types.h>

#include <functional>
#include <optional>

namespace platform::testing {

// A user id that no account has; none when this process cannot switch users
// (it does not run as root), and the test should skip.
std::optional<uid_t> UnusedUserId();

// Runs step in a forked child that has become that user (its group too, and
// no supplementary groups). True when the child switched and step returned true.
bool RunAsUser(uid_t user, const std::function<bool()>& step);

}  // namespace platform::testing
