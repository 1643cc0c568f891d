/*
 * Puts a recording backend behind the device client and checks both sides: the status and data the
 * caller gets, and the file ids, request codes and user counts that arrive at the backend. Each
 * test gets a new backend, installed in SetUp and taken out in TearDown. Two tests start a second
 * process to see what a handle value is worth outside the process that opened it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScopedTestRoot.h"
#include "platform/DeviceClient.h"
#include "platform/Process.h"

// The device client on Linux: requests, duplicates and closes reach the backend
// with the open file's id, whichever handle they come through.

namespace {

using namespace platform;

struct Request {
  std::uint64_t fileId;
  std::uint32_t code;
};

// Stands in for the driver with a single file, kFile. Open and Attach each add a user and Detach
// removes one, so users[kFile] shows how many handles still hold the file; the tests expect 0 once
// all are closed.
class RecordingBackend final : public DeviceBackend {
 public:
  std::optional<std::uint64_t> Open(std::string_view path) override {
    if (path != CONTROL_DEVICE_PATH) return std::nullopt;
    ++users[kFile];
    return kFile;
  }
  bool Attach(std::uint64_t fileId) override {
    // A file without users cannot be attached to, so a duplicate needs a handle that is still
    // open.
    if (users[fileId] == 0) return false;
    ++users[fileId];
    return true;
  }
  void Detach(std::uint64_t fileId) override { --users[fileId]; }
  DeviceReply Control(std::uint64_t fileId, std::uint32_t code, const void* input, std::uint32_t inputLength,
                      void* output, std::uint32_t outputLength) override {
    requests.push_back({fileId, code});
    // Echoes the input as far as it fits: 4 bytes in and room for 8 copies 4. With no input the
    // copy is skipped, so null buffers are allowed.
    const std::uint32_t copied = std::min(inputLength, outputLength);
    if (copied > 0) std::memcpy(output, input, copied);
    // Reports the input length even when the output was shorter and less was copied.
    return DeviceReply{0, inputLength};
  }
  std::optional<std::uint64_t> CreateEvent() override {
    events[nextEvent] = false;
    return nextEvent++;
  }
  WaitStatus WaitEvent(std::uint64_t event, std::uint32_t) override {
    if (!events.contains(event)) return WaitStatus::Failed;
    // A successful wait also clears the event, so one signal satisfies one wait. The timeout is
    // ignored: an unsignaled event reports TimedOut at once.
    return std::exchange(events[event], false) ? WaitStatus::Signaled : WaitStatus::TimedOut;
  }
  void CloseEvent(std::uint64_t event) override { events.erase(event); }

  static constexpr std::uint64_t kFile = 0x51;
  std::map<std::uint64_t, int> users;
  std::vector<Request> requests;
  std::map<std::uint64_t, bool> events;
  std::uint64_t nextEvent = 0x100;
};

class DeviceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDeviceBackend(backend_); }
  // The client's backend is set globally, so it is removed here to keep it from reaching the next
  // test.
  void TearDown() override { SetDeviceBackend(nullptr); }

  platform::testing::ScopedTestRoot root_;
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
};

TEST_F(DeviceClientTest, RequestsReachTheOpenFile) {
  EXPECT_EQ(OpenDevice("\\\\.\\Other"), NO_HANDLE);
  const Handle device = OpenDevice(CONTROL_DEVICE_PATH);
  ASSERT_NE(device, NO_HANDLE);
  const unsigned char index[4] = {2, 0, 0, 0};
  unsigned char reply[8] = {};
  const DeviceReply answer = DeviceControl(device, 0x222004, index, sizeof index, reply, sizeof reply);
  EXPECT_TRUE(answer.Succeeded());
  // The backend reports the 4 input bytes, not the 8 bytes of room in reply.
  EXPECT_EQ(answer.information, 4u);
  EXPECT_EQ(reply[0], 2);
  ASSERT_EQ(backend_->requests.size(), 1u);
  EXPECT_EQ(backend_->requests[0].fileId, RecordingBackend::kFile);
  EXPECT_EQ(backend_->requests[0].code, 0x222004u);
  EXPECT_TRUE(CloseObject(device));
  EXPECT_EQ(backend_->users[RecordingBackend::kFile], 0);
  // The closed handle must be turned down by the client itself, whatever the backend would answer.
  EXPECT_EQ(DeviceControl(device, 0x222004, nullptr, 0, nullptr, 0).status, DEVICE_STATUS_INVALID_HANDLE);
}

TEST_F(DeviceClientTest, DuplicatesReachTheSameFileUntilTheLastIsClosed) {
  const Handle device = OpenDevice(CONTROL_DEVICE_PATH);
  ASSERT_NE(device, NO_HANDLE);
  const Handle copy = DuplicateFromProcess(CurrentProcessId(), device);
  ASSERT_NE(copy, NO_HANDLE);
  EXPECT_NE(copy, device);
  // One user comes from opening the device and one from the copy; closing the first handle must
  // leave the file usable through the second.
  EXPECT_EQ(backend_->users[RecordingBackend::kFile], 2);
  ASSERT_TRUE(CloseObject(device));
  EXPECT_TRUE(DeviceControl(copy, 0x222008, nullptr, 0, nullptr, 0).Succeeded());
  EXPECT_EQ(backend_->requests.back().fileId, RecordingBackend::kFile);
  ASSERT_TRUE(CloseObject(copy));
  EXPECT_EQ(backend_->users[RecordingBackend::kFile], 0);
}

// The copy another process takes names the same open file to that process's
// backend, as a duplicated file handle reaches the same file object on Windows.
TEST_F(DeviceClientTest, AnotherProcessDuplicatesTheDeviceHandle) {
  const Handle device = OpenDevice(CONTROL_DEVICE_PATH);
  ASSERT_NE(device, NO_HANDLE);
  platform::testing::ChildProcess peer(
      "platform_test_peer", {"dup-device", std::to_string(CurrentProcessId()), std::to_string(device)});
  // A peer that did not start or has not ended within 10 seconds makes Wait return nothing, which
  // also differs from 0.
  EXPECT_EQ(peer.Wait(10000), 0);
  EXPECT_TRUE(CloseObject(device));
}

// Another process that uses the bare handle value reaches neither the open
// file nor its cleanup: the file stays attached here, and the handle works.
TEST_F(DeviceClientTest, AnotherProcessCannotUseTheHandleWithoutDuplicatingIt) {
  const Handle device = OpenDevice(CONTROL_DEVICE_PATH);
  ASSERT_NE(device, NO_HANDLE);
  platform::testing::ChildProcess peer("platform_test_peer", {"use-foreign-device", std::to_string(device)});
  EXPECT_EQ(peer.Wait(10000), 0) << "a request (1) or a close (4) through the foreign value succeeded";
  // Still 1: the peer's attempt to close the value must not have detached the file here.
  EXPECT_EQ(backend_->users[RecordingBackend::kFile], 1);
  EXPECT_TRUE(DeviceControl(device, 0x222008, nullptr, 0, nullptr, 0).Succeeded());
  EXPECT_TRUE(CloseObject(device));
  EXPECT_EQ(backend_->users[RecordingBackend::kFile], 0);
}

TEST_F(DeviceClientTest, ReceiveEventIsTheBackendsOwn) {
  const Handle event = CreateReceiveEvent();
  // 0x100 is the backend's first event number, so the client must pass it on unchanged instead of
  // wrapping it in a handle of its own.
  ASSERT_EQ(event, 0x100u) << "the value the driver will be given";
  EXPECT_EQ(WaitReceiveEvent(event, 5), WaitStatus::TimedOut);
  backend_->events[event] = true;  // as the driver sets it
  EXPECT_EQ(WaitReceiveEvent(event, 5), WaitStatus::Signaled);
  // The wait before this one used up the signal.
  EXPECT_EQ(WaitReceiveEvent(event, 5), WaitStatus::TimedOut);
  EXPECT_TRUE(CloseReceiveEvent(event));
  // Closing erased the event from the backend, so waiting fails instead of timing out.
  EXPECT_EQ(WaitReceiveEvent(event, 5), WaitStatus::Failed);
}

TEST_F(DeviceClientTest, WithoutABackendThereIsNoDevice) {
  // Undoes what SetUp installed; opening a device and creating an event must then both yield
  // NO_HANDLE.
  SetDeviceBackend(nullptr);
  EXPECT_EQ(OpenDevice(CONTROL_DEVICE_PATH), NO_HANDLE);
  EXPECT_EQ(CreateReceiveEvent(), NO_HANDLE);
  EXPECT_EQ(DeviceControl(12345, 1, nullptr, 0, nullptr, 0).status, DEVICE_STATUS_INVALID_HANDLE);
}

}  // namespace
