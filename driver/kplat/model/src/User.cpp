// Simulated processes and their events.

#include "kplat/model/User.h"

#include "Fail.h"
#include "Objects.h"

namespace kplat::model::detail {
bool WaitEventMs(KEVENT* event, std::uint32_t timeoutMs);
}  // namespace kplat::model::detail

namespace kplat::model {

using detail::Fail;

namespace {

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
  PEPROCESS saved_;
};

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
  if ((entry.access & needed) != needed) {
    *status = wendrix::STATUS_ACCESS_DENIED;
    return nullptr;
  }
  *status = STATUS_SUCCESS;
  return static_cast<detail::EventObject*>(entry.object.get());
}

}  // namespace

UserProcess::UserProcess(std::string name, bool admin) : process_(detail::CreateProcess(name, admin)) {}

UserProcess::~UserProcess() {
  if (!Exited()) Exit();
}

std::uint32_t UserProcess::Id() const { return process_->pid; }
PEPROCESS UserProcess::Kernel() const { return process_; }

void UserProcess::Run(const std::function<void()>& fn) {
  InProcess in(process_);
  fn();
}

NTSTATUS UserProcess::Close(Handle handle) {
  InProcess in(process_);
  return detail::CloseHandle(process_, handle) ? STATUS_SUCCESS : wendrix::STATUS_INVALID_HANDLE;
}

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
  KeInitializeEvent(&event->event, manualReset ? NotificationEvent : SynchronizationEvent, initialState);
  *handle = detail::InsertHandle(process_, std::move(event), access);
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

bool UserProcess::IsMapped(const void* address, std::size_t length) const {
  const char* start = static_cast<const char*>(address);
  std::lock_guard lock(process_->mutex);
  for (const auto& mapping : process_->mappings) {
    if (start >= mapping.mapBase && start + length <= mapping.mapBase + mapping.mapLength) return true;
  }
  return false;
}

}  // namespace kplat::model
