#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScopedTestRoot.h"
#include "platform/NotificationIcon.h"
#include "platform/WindowMessages.h"

namespace {

using namespace platform;
using platform::testing::ChildProcess;

struct Seen {
  std::uint32_t message;
  std::uint64_t wParam;
};

class WindowMessagesTest : public ::testing::Test {
 protected:
  std::unique_ptr<MessageWindow> MakeWindow(const std::string& className) {
    return MessageWindow::Create(
        className, "Kemvo Test",
        [this](std::uint32_t message, std::uint64_t wParam, std::int64_t) -> std::optional<std::int64_t> {
          if (message == MESSAGE_CREATE || message == MESSAGE_DESTROY || message == MESSAGE_COMMAND) {
            seen_.push_back({message, wParam});
          }
          if (message == MESSAGE_COMMAND && wParam == 1002 && window_) window_->Destroy();
          if (message == MESSAGE_COMMAND || message == MESSAGE_DESTROY) return 0;
          return std::nullopt;
        });
  }

  bool SawCommand(std::uint64_t command) const {
    for (const auto& s : seen_) {
      if (s.message == MESSAGE_COMMAND && s.wParam == command) return true;
    }
    return false;
  }

  platform::testing::ScopedTestRoot root_;
  std::vector<Seen> seen_;
  MessageWindow* window_ = nullptr;
};

TEST_F(WindowMessagesTest, CommandPostedByAnotherProcessReachesTheWindowOfThatClass) {
  const std::string className = root_.UniqueName("KemvoTestClass");
  EXPECT_FALSE(FindWindowByClass(className));
  auto window = MakeWindow(className);
  ASSERT_NE(window, nullptr);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.front().message, MESSAGE_CREATE);

  std::string upper = className;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ChildProcess sender("platform_test_peer", {"post-command", upper, "1003"});
  ASSERT_TRUE(sender.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!SawCommand(1003) && std::chrono::steady_clock::now() < deadline) window->PumpOne(100);
  EXPECT_TRUE(SawCommand(1003));
  EXPECT_EQ(sender.Wait(10000), 0);

  ChildProcess unknown("platform_test_peer", {"post-command", className + "Other", "1003"});
  EXPECT_EQ(unknown.Wait(10000), 2) << "no window of that class";
}

TEST_F(WindowMessagesTest, LoopRunsUntilTheWindowIsDestroyed) {
  const std::string className = root_.UniqueName("KemvoTestLoopClass");
  auto window = MakeWindow(className);
  ASSERT_NE(window, nullptr);
  window_ = window.get();
  const auto target = FindWindowByClass(className);
  ASSERT_TRUE(target);
  ASSERT_TRUE(PostWindowMessage(*target, MESSAGE_COMMAND, 1003, 0));
  ASSERT_TRUE(PostWindowMessage(*target, MESSAGE_COMMAND, 1002, 0));
  EXPECT_EQ(window->RunLoop(), 0);
  EXPECT_TRUE(SawCommand(1003));
  EXPECT_EQ(seen_.back().message, MESSAGE_DESTROY);
  EXPECT_FALSE(FindWindowByClass(className)) << "gone with its window";
}

// An icon that the shell took can be taken away again; on Linux the stand-in
// always takes it.
TEST_F(WindowMessagesTest, NotificationIconComesAndGoesWithItsWindow) {
  auto window = MakeWindow(root_.UniqueName("KemvoTestIconClass"));
  ASSERT_NE(window, nullptr);
  const NotificationIcon icon{window->NativeHandle(), 1001, MESSAGE_USER + 1, 102, "Kemvo Agent"};
  const bool added = AddNotificationIcon(icon);
#ifndef _WIN32
  EXPECT_TRUE(added);
#endif
  if (added) {
    EXPECT_TRUE(RemoveNotificationIcon(icon));
  }
}

}  // namespace
