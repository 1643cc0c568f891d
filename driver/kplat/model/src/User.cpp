// Simulated processes and their events.

#include "kplat/model/User.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "Fail.h"
#include "Objects.h"
#include "Wdf.h"

namespace kplat::model::detail {
bool WaitEventMs(KEVENT* event, std::uint32_t timeoutMs);
}  // namespace kplat::model::detail

namespace kplat::model {

using detail::Fail;

namespace {

// Scope guard that makes the current thread act as the given process. The constructor checks that
// the thread may block and that the process has not exited, before it changes anything.
class InProcess {
 public:
  explicit InProcess(PEPROCESS process) : saved_(detail::Thread().process) {
    detail::CheckMayBlock("a call from user mode");
    if (process->exited) Fail("call from process %u, which has exited", process->pid);
    detail::Thread().process = process;
  }
  ~InProcess() { detail::Thread().process = saved_; }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

 private:
  // The process the thread acted for before, restored on leaving, so guards may nest, as when a
  // function given to Run calls Open.
  PEPROCESS saved_;
};

// Resolves a handle to an event, checking existence, then type, then access, and reports the first
// failure through status. The returned pointer owns nothing: the local entry gives up its
// reference on return, so something else, such as the handle table, must keep the object alive.
detail::EventObject* EventOf(PEPROCESS process, Handle handle, ACCESS_MASK needed, NTSTATUS* status) {
  detail::HandleEntry entry;
  if (!detail::LookupHandle(process, handle, &entry)) {
    *status = wendrix::STATUS_INVALID_HANDLE;
    return nullptr;
  }
  if (entry.object->kind != detail::ObjectBase::Kind::Event) {
    *status = wendrix::STATUS_OBJECT_TYPE_MISMATCH;
    return nullptr;
  }
  // Every needed bit must be granted; a partial match is refused.
  if ((entry.access & needed) != needed) {
    *status = wendrix::STATUS_ACCESS_DENIED;
    return nullptr;
  }
  *status = STATUS_SUCCESS;
  return static_cast<detail::EventObject*>(entry.object.get());
}

// The two masks combine to 0x0012019F, which Open gives to each file handle it creates.
constexpr ACCESS_MASK kFileReadWrite = 0x00120089 | 0x00120116;  // FILE_GENERIC_READ | FILE_GENERIC_WRITE

// The caller's view of a presented request. Its shared pointer keeps the request readable even
// after the framework has dropped it from its table of completed requests.
class RequestInFlight : public PendingIo {
 public:
  explicit RequestInFlight(std::shared_ptr<WDFREQUEST__> request) : request_(std::move(request)) {}
  bool Done() const override { return KeReadStateEvent(&request_->done) != 0; }
  bool Wait(std::uint32_t timeoutMs) override { return detail::WaitEventMs(&request_->done, timeoutMs); }
  IoResult Result() const override {
    // Status and byte count are final once the done event is set, so asking earlier is a failure
    // rather than a wait.
    if (!Done()) Fail("result of a request that has not completed");
    return detail::ResultOf(request_.get());
  }

 private:
  std::shared_ptr<WDFREQUEST__> request_;
};

// Builds the request of a buffered call on a file handle of process.
std::shared_ptr<WDFREQUEST__> Start(PEPROCESS process, Handle handle, WDFREQUEST__::Kind kind, ULONG code,
                                    const void* input, std::size_t inputLength, void* output,
                                    std::size_t outputLength, NTSTATUS* status) {
  detail::HandleEntry entry;
  if (!detail::LookupHandle(process, handle, &entry)) {
    *status = wendrix::STATUS_INVALID_HANDLE;
    return nullptr;
  }
  if (entry.object->kind != detail::ObjectBase::Kind::File) {
    *status = wendrix::STATUS_OBJECT_TYPE_MISMATCH;
    return nullptr;
  }
  // The kind check above is what makes this static cast valid.
  auto file = std::static_pointer_cast<WDFFILEOBJECT__>(entry.object);
  auto request = detail::NewRequest(kind, file, process);
  // NewRequest returns null when the file was closed after the lookup, which to the caller looks
  // the same as a bad handle.
  if (request == nullptr) {
    *status = wendrix::STATUS_INVALID_HANDLE;
    return nullptr;
  }
  request->code = code;
  request->inputLength = inputLength;
  request->outputLength = outputLength;
  request->userOutput = output;
  // One buffer serves both directions, sized for the larger. With 16 input and 64 output bytes it
  // holds 64: the input in the first 16, zeros after it. With both lengths 0 it stays empty.
  request->systemBuffer.assign(std::max(inputLength, outputLength), 0);
  // Read passes a null input with length 0, which must not reach memcpy.
  if (inputLength != 0) std::memcpy(request->systemBuffer.data(), input, inputLength);
  *status = STATUS_SUCCESS;
  return request;
}

}  // namespace

UserProcess::UserProcess(std::string name, bool admin) : process_(detail::CreateProcess(name, admin)) {
  process_->userSideAlive = true;
}

UserProcess::~UserProcess() {
  // Exit comes before the lock is taken, since Exited locks the same mutex for itself.
  if (!Exited()) Exit();
  std::lock_guard lock(process_->mutex);
  process_->userSideAlive = false;
}

std::uint32_t UserProcess::Id() const { return process_->pid; }
PEPROCESS UserProcess::Kernel() const { return process_; }

// Runs fn on the calling thread, with that thread acting as this process until fn returns or
// throws.
void UserProcess::Run(const std::function<void()>& fn) {
  InProcess in(process_);
  fn();
}

// Opens a file in the order the driver sees it: find the device, make the file object, present a
// create request, wait for its completion. A handle is inserted after success, so a failed open
// leaves *handle untouched.
NTSTATUS UserProcess::Open(std::u16string_view path, Handle* handle) {
  InProcess in(process_);
  WDFDEVICE device = detail::FindDevice(path);
  if (device == nullptr) return wendrix::STATUS_OBJECT_NAME_NOT_FOUND;
  auto file = detail::NewFile(device);
  auto request = detail::NewRequest(WDFREQUEST__::Kind::Create, file, process_);
  auto create = device->init.fileConfig.EvtDeviceFileCreate;
  // With a create callback the driver must complete the request, now or later from another thread.
  // Without one the open succeeds at once.
  if (create != nullptr) {
    create(device, request.get(), reinterpret_cast<WDFFILEOBJECT>(file.get()));
  } else {
    detail::CompleteRequest(request.get(), STATUS_SUCCESS);
  }
  detail::WaitEventMs(&request->done, kInfiniteWait);
  const NTSTATUS status = detail::ResultOf(request.get()).status;
  if (!NT_SUCCESS(status)) {
    // No handle will ever close this file, so it is marked closed here without running the cleanup
    // or close callbacks. Otherwise DeleteDevice would report it as still open.
    detail::MarkNeverOpened(file.get());
    return status;
  }
  *handle = detail::InsertHandle(process_, std::move(file), kFileReadWrite);
  return status;
}

IoResult UserProcess::DeviceIoControl(Handle handle, ULONG code, const void* input, std::size_t inputLength,
                                      void* output, std::size_t outputLength) {
  auto pending = DeviceIoControlAsync(handle, code, input, inputLength, output, outputLength);
  // A refused call is already done, so this returns at once and Result carries the refusal status.
  pending->Wait(kInfiniteWait);
  return pending->Result();
}

// Presents the request as this process and returns without waiting for completion. The result is
// non-null even when the handle is refused, so callers need no separate error path.
std::shared_ptr<PendingIo> UserProcess::DeviceIoControlAsync(Handle handle, ULONG code, const void* input,
                                                             std::size_t inputLength, void* output,
                                                             std::size_t outputLength) {
  InProcess in(process_);
  NTSTATUS status;
  auto request = Start(process_, handle, WDFREQUEST__::Kind::DeviceControl, code, input, inputLength, output,
                       outputLength, &status);
  if (request == nullptr) {
    // Stands in for a request that was never made: done from the start, with the refusal status
    // and no bytes.
    struct Refused : PendingIo {
      explicit Refused(NTSTATUS status) : status(status) {}
      bool Done() const override { return true; }
      bool Wait(std::uint32_t) override { return true; }
      IoResult Result() const override { return {status, 0}; }
      NTSTATUS status;
    };
    return std::make_shared<Refused>(status);
  }
  // The driver's callback runs on this thread inside the call, so the request may already be
  // complete when it returns.
  detail::Present(request.get());
  return std::make_shared<RequestInFlight>(std::move(request));
}

IoResult UserProcess::Read(Handle handle, void* buffer, std::size_t length) {
  std::shared_ptr<WDFREQUEST__> request;
  {
    // The inner scope ends the process guard before the wait, so the thread does not act as the
    // process while it blocks. The request pointer outside it keeps the result readable
    // afterwards.
    InProcess in(process_);
    NTSTATUS status;
    request = Start(process_, handle, WDFREQUEST__::Kind::Read, 0, nullptr, 0, buffer, length, &status);
    if (request == nullptr) return {status, 0};
    detail::Present(request.get());
  }
  detail::WaitEventMs(&request->done, kInfiniteWait);
  return detail::ResultOf(request.get());
}

IoResult UserProcess::Write(Handle handle, const void* buffer, std::size_t length) {
  std::shared_ptr<WDFREQUEST__> request;
  {
    InProcess in(process_);
    NTSTATUS status;
    // With a null output and length 0, nothing is copied back; the byte count comes from the
    // information the driver sets.
    request = Start(process_, handle, WDFREQUEST__::Kind::Write, 0, buffer, length, nullptr, 0, &status);
    if (request == nullptr) return {status, 0};
    detail::Present(request.get());
  }
  detail::WaitEventMs(&request->done, kInfiniteWait);
  return detail::ResultOf(request.get());
}

NTSTATUS UserProcess::Close(Handle handle) {
  InProcess in(process_);
  return detail::CloseHandle(process_, handle) ? STATUS_SUCCESS : wendrix::STATUS_INVALID_HANDLE;
}

// Both handles share one object and the same access, so an event set through one is seen through
// the other. The new handle belongs to target and is closed there.
NTSTATUS UserProcess::DuplicateHandle(Handle source, UserProcess& target, Handle* duplicate) {
  InProcess in(process_);
  detail::HandleEntry entry;
  if (!detail::LookupHandle(process_, source, &entry)) return wendrix::STATUS_INVALID_HANDLE;
  *duplicate = detail::InsertHandle(target.process_, entry.object, entry.access);
  return STATUS_SUCCESS;
}

NTSTATUS UserProcess::CreateEvent(bool manualReset, bool initialState, Handle* handle, ACCESS_MASK access) {
  InProcess in(process_);
  auto event = std::make_shared<detail::EventObject>();
  // A notification event stays set until it is reset; a synchronization event releases one waiter
  // and resets itself.
  KeInitializeEvent(&event->event, manualReset ? NotificationEvent : SynchronizationEvent, initialState);
  *handle = detail::InsertHandle(process_, std::move(event), access);
  return STATUS_SUCCESS;
}

NTSTATUS UserProcess::CreateSignallingEvent(int eventFd, Handle* handle) {
  InProcess in(process_);
  auto event = std::make_shared<detail::EventObject>();
  KeInitializeEvent(&event->event, SynchronizationEvent, false);
  // Attached before the handle exists, so no SetEvent through the handle can come too early for
  // the descriptor.
  event->SignalAlso(eventFd);
  *handle = detail::InsertHandle(process_, std::move(event), EVENT_ALL_ACCESS);
  return STATUS_SUCCESS;
}

NTSTATUS UserProcess::SetEvent(Handle handle) {
  InProcess in(process_);
  NTSTATUS status;
  detail::EventObject* event = EventOf(process_, handle, EVENT_MODIFY_STATE, &status);
  if (event != nullptr) KeSetEvent(&event->event, 0, false);
  return status;
}

NTSTATUS UserProcess::ResetEvent(Handle handle) {
  InProcess in(process_);
  NTSTATUS status;
  detail::EventObject* event = EventOf(process_, handle, EVENT_MODIFY_STATE, &status);
  if (event != nullptr) KeResetEvent(&event->event);
  return status;
}

NTSTATUS UserProcess::WaitForEvent(Handle handle, std::uint32_t timeoutMs) {
  // Holds a reference during the wait, so closing the handle from another thread does not free the
  // event being waited on.
  std::shared_ptr<detail::ObjectBase> keepAlive;
  KEVENT* event = nullptr;
  {
    InProcess in(process_);
    NTSTATUS status;
    detail::EventObject* object = EventOf(process_, handle, SYNCHRONIZE, &status);
    if (object == nullptr) return status;
    detail::HandleEntry entry;
    detail::LookupHandle(process_, handle, &entry);
    keepAlive = entry.object;
    event = &object->event;
  }
  // Waits after the process guard has ended, as Read and Write do.
  return detail::WaitEventMs(event, timeoutMs) ? STATUS_SUCCESS : wendrix::STATUS_TIMEOUT;
}

void UserProcess::Exit() {
  detail::CheckMayBlock("a process exit");
  detail::ExitProcess(process_);
}

bool UserProcess::Exited() const {
  std::lock_guard lock(process_->mutex);
  return process_->exited;
}

std::size_t UserProcess::MappingCount() const {
  std::lock_guard lock(process_->mutex);
  return process_->mappings.size();
}

// The whole range must lie in a single mapping. For one at 0x1000 of length 0x2000, 0x800 bytes at
// 0x1800 pass, but 0x1000 bytes at 0x2800 end at 0x3800, past 0x3000. A range spanning two
// adjacent mappings gives false.
bool UserProcess::IsMapped(const void* address, std::size_t length) const {
  const char* start = static_cast<const char*>(address);
  std::lock_guard lock(process_->mutex);
  for (const auto& mapping : process_->mappings) {
    if (start >= mapping.mapBase && start + length <= mapping.mapBase + mapping.mapLength) return true;
  }
  return false;
}

// Looks for the mapping whose user address equals userAddress exactly; an address further inside
// it does not match. False means either no such mapping or a failed descriptor duplication, and
// leaves *mapping untouched.
bool UserProcess::ShareMapping(std::uint64_t userAddress, SharedMapping* mapping) const {
  std::lock_guard lock(process_->mutex);
  for (const auto& made : process_->mappings) {
    if (reinterpret_cast<std::uint64_t>(made.userAddress) != userAddress) continue;
    // The duplicate stays valid when the mapping's own descriptor is closed. It passes to the
    // caller, who must close it.
    const int fd = fcntl(made.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    *mapping = {fd, made.fileOffset, made.mapLength,
                static_cast<std::uint64_t>(made.userAddress - made.mapBase), made.serial};
    return true;
  }
  return false;
}

}  // namespace kplat::model
