// A second host process that holds the driver's exclusive lock:
// asio_tavrel_peer <lock name> <event name> <ready event> <release event>.
// It initialises one driver object, sets the ready event, and releases the
// object once the release event is set. Exit code 0 when its init succeeded.

#include "AsioTavrelFakes.h"
#include "platform/SyncObjects.h"

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  platform::testing::AdoptParentRoot();
  asiotest::Fakes fakes(AsioTavrelNames{argv[1], argv[2]});
  fakes.device->bindings.push_back({u"\\DEVICE\\{eth0}"});
  fakes.clock->Open();
  const platform::OwnedHandle ready(
      platform::CreateOrOpenEvent(argv[3], platform::EventReset::Manual, false).handle);
  const platform::OwnedHandle release(
      platform::CreateOrOpenEvent(argv[4], platform::EventReset::Manual, false).handle);
  asiotest::DriverObject object = asiotest::MakeObject(fakes);
  const bool initialised = object->init(nullptr) == ASIOTrue;
  platform::SetEventHandle(ready.Get());
  if (platform::WaitForObject(release.Get(), 30000) != platform::WaitStatus::Signaled) return 2;
  object.reset();
  return initialised ? 0 : 1;
}
