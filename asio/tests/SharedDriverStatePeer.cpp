// A host process that loads the driver, as seen by SharedDriverState: each
// command attaches to the section named on its command line, with the service
// start and the device's opening stood in (an unnamed event is the device
// file), and reports through its exit code.
//   attach <section> <lock>                 exit 10 + the slot taken (10: none)
//   hold <section> <lock> <ready> <release> <flags>
//       attaches, sets the running flag (flag r), takes the request mutex (flag
//       m), sets its device stand-in and <ready>; then waits for <release> (or
//       to be killed); with flag l it then finds its device lost, opens it
//       again and sets the device it got; and detaches
//   cycle <section> <lock> <times>           attaches and detaches, checking the slot each time

#include <cstdlib>
#include <string>

#include "ScopedTestRoot.h"
#include "SharedDriverStateView.h"
#include "TransportDevice.h"
#include "platform/Process.h"
#include "platform/SyncObjects.h"

namespace {

constexpr int kUsage = 64;

SharedDriverStateOptions StandInOptions(const char* section, const char* lock) {
  SharedDriverStateOptions options;
  options.sectionName = section;
  options.attachLockName = lock;
  options.startKernelService = [] {};
  options.settle = [] {};
  options.openControlDevice = [] {
    return platform::CreateOrOpenEvent("", platform::EventReset::Manual, false).handle;
  };
  return options;
}

bool SetNamedEvent(const std::string& name) {
  const platform::OwnedHandle event(platform::OpenEventToSet(name));
  return event && platform::SetEventHandle(event.Get());
}

int Attach(const char* section, const char* lock) {
  SharedDriverStateView view(StandInOptions(section, lock));
  view.Attach();
  return 10 + view.Slot();
}

int Hold(const char* section, const char* lock, const std::string& ready, const std::string& release,
         const std::string& flags) {
  SharedDriverStateView view(StandInOptions(section, lock));
  if (!view.Attach()) return 2;
  TransportDevice device(view);
  if (flags.find('r') != std::string::npos) device.SetRunning(true);
  const SlotHandles own = view.OwnSlot();
  const bool holdRequest = flags.find('m') != std::string::npos;
  if (holdRequest && platform::WaitForObject(own.request, 5000) != platform::WaitStatus::Signaled) return 3;
  if (!platform::SetEventHandle(own.device)) return 4;
  if (!SetNamedEvent(ready)) return 5;
  const platform::CreatedObject released =
      platform::CreateOrOpenEvent(release, platform::EventReset::Manual, false);
  if (platform::WaitForObject(released.handle, platform::WAIT_FOREVER_MS) != platform::WaitStatus::Signaled)
    return 6;
  if (holdRequest) platform::ReleaseMutexHandle(own.request);
  if (flags.find('l') != std::string::npos) {
    device.MarkDeviceLost();
    if (!device.ReopenDevice() || device.DeviceLost()) return 7;
    if (!platform::SetEventHandle(view.OwnSlot().device)) return 8;
  }
  return 0;
}

// Each attach must find a slot (there are two contenders for two slots) that
// names this process, with a count that fits.
int Cycle(const char* section, const char* lock, int times) {
  SharedDriverStateView view(StandInOptions(section, lock));
  const std::uint32_t self = platform::CurrentProcessId();
  for (int i = 0; i < times; ++i) {
    if (!view.Attach()) return 2;
    const SharedDriverState& state = *view.State();
    const int slot = view.Slot();
    if (state.ProcessId[slot - 1] != self || state.SlotToken[slot - 1] == 0) return 3;
    if (state.AttachCount < 1 || state.AttachCount > 2) return 4;
    if (state.ProcessId[2 - slot] == self) return 5;
    if (platform::WaitForObject(view.OwnSlot().request, 5000) != platform::WaitStatus::Signaled) return 6;
    platform::ReleaseMutexHandle(view.OwnSlot().request);
    view.Detach();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::testing::AdoptParentRoot();
  if (argc < 4) return kUsage;
  const std::string command = argv[1];
  if (command == "attach") return Attach(argv[2], argv[3]);
  if (command == "hold" && argc == 7) return Hold(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (command == "cycle" && argc == 5) return Cycle(argv[2], argv[3], std::atoi(argv[4]));
  return kUsage;
}
