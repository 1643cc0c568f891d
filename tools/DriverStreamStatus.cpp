#include "DriverStreamStatus.h"

#include <cstdio>
#include <cstring>

#include "SharedDriverState.h"
#include "WendrixIoctl.h"
#include "platform/DeviceClient.h"
#include "platform/Process.h"
#include "platform/SharedSection.h"

namespace kemvo::peers {
namespace {

using platform::OwnedHandle;

// The slots as they are now. A slot may be given up at any moment: its handle
// then no longer duplicates, and the next slot is tried.
OwnedHandle DuplicateHostDevice(const SharedDriverState& state) {
  for (int slot = 0; slot < SHARED_STATE_SLOTS; ++slot) {
    if (state.ProcessId[slot] == 0 || state.DeviceHandle[slot] == 0) continue;
    OwnedHandle device(platform::DuplicateFromProcess(state.ProcessId[slot], state.DeviceHandle[slot]));
    if (device) return device;
  }
  return OwnedHandle();
}

OwnedHandle HostDevice(std::string* problem) {
  const platform::SectionResult section =
      platform::CreateOrOpenSection(SHARED_STATE_SECTION_NAME, SHARED_STATE_SIZE);
  const OwnedHandle owned(section.handle);
  // A section made just now means no host has the driver loaded; closing it removes it again.
  if (!owned || section.created) {
    *problem = "no host process has the ASIO driver loaded";
    return OwnedHandle();
  }
  void* view = platform::MapSection(owned.Get(), SHARED_STATE_SIZE);
  if (view == nullptr) {
    *problem = "the shared driver state cannot be mapped";
    return OwnedHandle();
  }
  SharedDriverState state;
  std::memcpy(&state, view, sizeof state);
  platform::UnmapSection(view);
  OwnedHandle device = DuplicateHostDevice(state);
  if (!device) *problem = "no host process holds the control device";
  return device;
}

}  // namespace

StreamStatusReading ReadDriverStreamStatus() {
  StreamStatusReading reading;
  const OwnedHandle device = HostDevice(&reading.problem);
  if (!device) return reading;
  const platform::DeviceReply reply = platform::DeviceControl(
      device.Get(), wendrix::IOCTL_READ_STREAM_STATUS, nullptr, 0, &reading.table, sizeof reading.table);
  if (!reply.Succeeded() || reply.information != sizeof reading.table) {
    char text[96];
    std::snprintf(text, sizeof text, "the driver gave no table: status 0x%08X",
                  static_cast<unsigned>(reply.status));
    reading.problem = text;
    reading.table = {};
    return reading;
  }
  reading.read = true;
  return reading;
}

}  // namespace kemvo::peers
