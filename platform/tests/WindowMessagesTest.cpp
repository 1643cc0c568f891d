/*
 * Exercises message windows and the notification icon through the real platform calls. Each test
 * creates a window whose handler records what it receives. The posting tests look up the target by
 * class name, post from this process or a child, then drive the window with PumpOne or RunLoop and
 * compare the records. The window is pumped by the test body itself, so the recorded vectors are
 * read without a lock. Class names come from the test root's UniqueName, and a lookup relies on
 * the same text giving the same name again within one test.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScopedTestRoot.h"
#include "platform/NotificationIcon.h"
#include "platform/WindowMessages.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using namespace platform;
using platform::testing::ChildProcess;

// One message as the handler got it; the signed third argument is dropped because no test compares
// it.
struct Seen {
  std::uint32_t message;
  std::uint64_t wParam;
};

class WindowMessagesTest : public ::testing::Test {
 protected:
  // The handler captures the fixture, so the window must not outlive it; the tests keep the
  // returned pointer in a local, which goes before the members do.
  std::unique_ptr<MessageWindow> MakeWindow(const std::string& className) {
    return MessageWindow::Create(
        className, "Kemvo Test",
        [this](std::uint32_t message, std::uint64_t wParam, std::int64_t) -> std::optional<std::int64_t> {
          // Other messages are left out of the record, so the first and last entries of seen_ can
          // be compared with creation and destruction.
          if (message == MESSAGE_CREATE || message == MESSAGE_DESTROY || message == MESSAGE_COMMAND) {
            seen_.push_back({message, wParam});
          }
          // Command 1002 ends the window, but only in a test that has set window_; elsewhere it is
          // merely recorded. The push above comes first, so the command stands before the
          // MESSAGE_DESTROY that Destroy brings.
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
  // Not owned; it lets the handler reach the window, which does not exist yet when the handler is
  // built.
  MessageWindow* window_ = nullptr;
};

TEST_F(WindowMessagesTest, CommandPostedByAnotherProcessReachesTheWindowOfThatClass) {
  const std::string className = root_.UniqueName("KemvoTestClass");
  // Shows that a later hit is the window made here and not one that was there before.
  EXPECT_FALSE(FindWindowByClass(className));
  auto window = MakeWindow(className);
  ASSERT_NE(window, nullptr);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.front().message, MESSAGE_CREATE);

  // The child gets the class name in capitals, so the command arrives only if the lookup ignores
  // case.
  std::string upper = className;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ChildProcess sender("platform_test_peer", {"post-command", upper, "1003"});
  ASSERT_TRUE(sender.started());
  // The window is pumped before the child is waited for; the deadline turns a lost message into a
  // failed expectation instead of an endless loop.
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
  // The order matters: 1003 has to be handled before 1002 destroys the window and ends the loop.
  ASSERT_TRUE(PostWindowMessage(*target, MESSAGE_COMMAND, 1003, 0));
  ASSERT_TRUE(PostWindowMessage(*target, MESSAGE_COMMAND, 1002, 0));
  EXPECT_EQ(window->RunLoop(), 0);
  EXPECT_TRUE(SawCommand(1003));
  EXPECT_EQ(seen_.back().message, MESSAGE_DESTROY);
  // The unique_ptr still holds the object here, so it is Destroy, not the destructor, that took
  // the class name away.
  EXPECT_FALSE(FindWindowByClass(className)) << "gone with its window";
}

// A handler that answers 0 to every message still gets its window, and the
// first message it sees is its creation.
TEST_F(WindowMessagesTest, HandlerSeesCreationFirstAndAnsweringZeroFailsNothing) {
  std::vector<std::uint32_t> messages;
  // In Win32 a window procedure that returns 0 to WM_NCCREATE stops the creation, which makes a
  // handler answering 0 to everything the hard case.
  auto window = MessageWindow::Create(root_.UniqueName("KemvoTestZeroClass"), "Kemvo Test",
                                      [&](std::uint32_t message, std::uint64_t, std::int64_t) {
                                        messages.push_back(message);
                                        return std::optional<std::int64_t>(0);
                                      });
  ASSERT_NE(window, nullptr);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), MESSAGE_CREATE);
}

// Posted messages wait unread by the thousand, as in a Windows thread's queue,
// and come in the order they were posted; a post to a window that is gone
// says it failed.
TEST_F(WindowMessagesTest, ThousandUnreadMessagesWaitInOrderAndAPostToNoWindowFails) {
  constexpr std::uint64_t kCount = 1000;
  std::vector<std::uint64_t> received;
  auto window = MessageWindow::Create(
      root_.UniqueName("KemvoTestQueueClass"), "Kemvo Test",
      [&](std::uint32_t message, std::uint64_t wParam, std::int64_t) -> std::optional<std::int64_t> {
        if (message != MESSAGE_USER + 7) return std::nullopt;
        received.push_back(wParam);
        return 0;
      });
  ASSERT_NE(window, nullptr);
  const auto target = FindWindowByClass(root_.UniqueName("KemvoTestQueueClass"));
  ASSERT_TRUE(target);
  // Nothing is pumped inside this loop, so all 1000 messages have to be held at once.
  for (std::uint64_t i = 0; i < kCount; ++i)
    ASSERT_TRUE(PostWindowMessage(*target, MESSAGE_USER + 7, i, 0)) << i;
  // A false from PumpOne also ends the loop, so a lost message fails the size check below, which
  // in turn guards the indexing after it.
  while (received.size() < kCount && window->PumpOne(1000)) {
  }
  ASSERT_EQ(received.size(), kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);

  // The target found earlier is kept on purpose: posting to it must now report failure.
  window->Destroy();
  EXPECT_FALSE(PostWindowMessage(*target, MESSAGE_USER + 7, 0, 0));
}

#ifndef _WIN32
// Only one whole record on a connection is a message: a shorter or a longer
// packet is none, and the window goes on to the next.
TEST_F(WindowMessagesTest, OnlyWholeRecordsAreMessages) {
  std::vector<std::uint64_t> commands;
  auto window = MessageWindow::Create(
      root_.UniqueName("KemvoTestRecordClass"), "Kemvo Test",
      [&](std::uint32_t message, std::uint64_t wParam, std::int64_t) -> std::optional<std::int64_t> {
        if (message == MESSAGE_COMMAND) commands.push_back(wParam);
        return std::nullopt;
      });
  ASSERT_NE(window, nullptr);
  const auto target = FindWindowByClass(root_.UniqueName("KemvoTestRecordClass"));
  ASSERT_TRUE(target);
  const auto sendRaw = [&](std::size_t length) {
    unsigned char bytes[64] = {};
    const std::uint32_t message = MESSAGE_COMMAND;
    std::memcpy(bytes, &message, sizeof message);
    // The length doubles as the command number, so the recorded value tells which packet got
    // through: the 24-byte one yields command 24.
    bytes[8] = static_cast<unsigned char>(length);  // wParam
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, target->endpoint.c_str(), target->endpoint.size() + 1);
    // SOCK_SEQPACKET keeps packet boundaries, so the receiver sees the exact length of each send.
    const int connection = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(connection, 0);
    ASSERT_EQ(::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(connection, bytes, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
    ::close(connection);
  };
  // One byte short, one byte long and two records' worth go first; the valid 24 comes last, so its
  // arrival also shows that the window went on after the others.
  for (const std::size_t length : {23u, 25u, 48u, 24u}) sendRaw(length);
  while (window->PumpOne(300)) {
  }
  EXPECT_EQ(commands, std::vector<std::uint64_t>{24});
}
#endif

// An icon that the shell took can be taken away again; on Linux the stand-in
// always takes it.
TEST_F(WindowMessagesTest, NotificationIconComesAndGoesWithItsWindow) {
  auto window = MakeWindow(root_.UniqueName("KemvoTestIconClass"));
  ASSERT_NE(window, nullptr);
  const NotificationIcon icon{window->NativeHandle(), 1001, MESSAGE_USER + 1, 102, "Kemvo Agent"};
  // Windows may refuse the icon, for instance in a session without a taskbar, so there removal is
  // checked only after a successful add.
  const bool added = AddNotificationIcon(icon);
#ifndef _WIN32
  EXPECT_TRUE(added);
#endif
  if (added) {
    EXPECT_TRUE(RemoveNotificationIcon(icon));
  }
}

}  // namespace
