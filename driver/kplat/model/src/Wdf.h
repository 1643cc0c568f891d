#pragma once
// Framework objects of the model and the I/O path from the user side to the
// driver's callbacks.

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Objects.h"
#include "kplat/model/User.h"

namespace kplat {

struct DEVICE_OBJECT {
  WDFDEVICE device;
};

struct DRIVER_OBJECT {
  WDFDRIVER driver = nullptr;
};

struct WDFDRIVER__ {
  WDF_DRIVER_CONFIG config;
  PDRIVER_OBJECT driverObject;
};

struct WDFDEVICE_INIT {
  WDFDRIVER driver;
  std::u16string securityDescriptor;
  std::u16string name;
  WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
  WDF_FILEOBJECT_CONFIG fileConfig{};
  SIZE_T fileContextSize = 0;
};

struct WDFQUEUE__ {
  WDFDEVICE device;
  WDF_IO_QUEUE_CONFIG config;
  std::deque<WDFREQUEST> parked;
  std::set<WDFREQUEST> retrieved;  // delivered from this queue, not yet completed
  bool accepting = true;
};

struct WDFDEVICE__ {
  WDFDEVICE_INIT init;
  std::u16string symbolicLink;
  bool initialized = false;
  DEVICE_OBJECT wdm{};
  WDFQUEUE defaultQueue = nullptr;
  std::vector<WDFQUEUE> queues;
};

struct WDFFILEOBJECT__ : model::detail::ObjectBase {
  WDFFILEOBJECT__() : ObjectBase(Kind::File) {}
  void LastHandleClosed() override;

  WDFDEVICE device = nullptr;
  std::vector<unsigned char> context;
  std::size_t outstanding = 0;  // requests of the file not yet completed
  bool cleanedUp = false;
  bool closed = false;
};

struct WDFREQUEST__ {
  enum class Kind { Create, DeviceControl, Read, Write };
  Kind kind;
  std::shared_ptr<WDFFILEOBJECT__> file;
  PEPROCESS requestor;
  ULONG code = 0;
  std::size_t inputLength = 0;
  std::size_t outputLength = 0;
  std::vector<unsigned char> systemBuffer;
  void* userOutput = nullptr;
  ULONG_PTR information = 0;
  NTSTATUS status = 0;
  bool completed = false;
  WDFQUEUE parkedIn = nullptr;
  WDFQUEUE retrievedFrom = nullptr;
  KEVENT done{};
};

}  // namespace kplat

namespace kplat::model::detail {

// Finds the control device for "\\.\<link>[\tail]" or "\Device\<name>[\tail]".
WDFDEVICE FindDevice(std::u16string_view path);
// nullptr when the file has been closed meanwhile.
std::shared_ptr<WDFREQUEST__> NewRequest(WDFREQUEST__::Kind kind, std::shared_ptr<WDFFILEOBJECT__> file,
                                         PEPROCESS requestor);
std::shared_ptr<WDFFILEOBJECT__> NewFile(WDFDEVICE device);
// A file whose create failed: it gets neither cleanup nor close.
void MarkNeverOpened(WDFFILEOBJECT__* file);
void CompleteRequest(WDFREQUEST request, NTSTATUS status);
// Presents a request to the device's default queue in the calling thread.
void Present(WDFREQUEST request);
IoResult ResultOf(WDFREQUEST request);

}  // namespace kplat::model::detail
