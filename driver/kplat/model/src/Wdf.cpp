// The framework: driver, control device, file objects, queues and requests.

#include "Wdf.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "Fail.h"
#include "Model.h"
#include "kplat/model/Driver.h"

namespace kplat::model::detail {
bool WaitEventMs(KEVENT* event, std::uint32_t timeoutMs);
void QueueSystemWork(std::function<void()> work);

namespace {

const char16_t kRegistryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Wendrix";

// Completed requests stay known for a while, so that a second completion is
// reported as such; older ones are let go, so that a model serving requests
// for hours keeps its memory.
constexpr std::size_t kCompletedRequestsKept = 256;

// All framework state, guarded by one mutex. Driver callbacks run with the mutex free, because
// they call back into functions that lock it and std::mutex is not recursive.
struct WdfState {
  std::mutex mutex;
  std::unique_ptr<DRIVER_OBJECT> driverObject;
  std::unique_ptr<WDFDRIVER__> driver;
  std::unique_ptr<WDFDEVICE__> device;
  // Maps each handle to its owner. Holds the pending requests and the most recently completed
  // ones.
  std::unordered_map<WDFREQUEST, std::shared_ptr<WDFREQUEST__>> requests;
  std::deque<WDFREQUEST> completed;  // oldest first
  // Device records that were allocated but not yet freed or consumed by WdfDeviceCreate. The set
  // owns them: ResetWdf deletes what is left.
  std::set<WDFDEVICE_INIT*> inits;
  // The live queues, owned as raw pointers and deleted by DeleteQueue or ResetWdf.
  std::set<WDFQUEUE> queues;
  // Files stay listed after they close, until ResetWdf, so a driver can still reach their
  // contexts.
  std::vector<std::shared_ptr<WDFFILEOBJECT__>> files;
};

WdfState& Wdf() {
  static WdfState state;
  return state;
}

// Turns a handle into an owning pointer. The handle is looked up by address before it is followed,
// so a stale one is reported instead of read. The owner returned keeps the request alive even if
// the table drops it meanwhile. The text in what names the call in the report.
std::shared_ptr<WDFREQUEST__> Request(WDFREQUEST request, const char* what) {
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  auto found = wdf.requests.find(request);
  if (found == wdf.requests.end()) Fail("%s with %p, which is no request", what, static_cast<void*>(request));
  return found->second;
}

// The same check for queues, but the result owns nothing: it is good until the queue is deleted.
WDFQUEUE__* Queue(WDFQUEUE queue, const char* what) {
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  if (wdf.queues.count(queue) == 0) Fail("%s with %p, which is no queue", what, static_cast<void*>(queue));
  return queue;
}

// Folds just a to z; other characters must match exactly.
std::u16string Upper(std::u16string_view text) {
  std::u16string upper(text);
  for (auto& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return upper;
}

// Length counts bytes, so 6 gives three characters, and no terminator is needed. A null string or
// buffer gives an empty result.
std::u16string FromUnicode(const UNICODE_STRING* text) {
  if (text == nullptr || text->Buffer == nullptr) return {};
  return std::u16string(text->Buffer, text->Length / sizeof(char16_t));
}

// The caller marked the file closed under the framework's lock.
void RunClose(WDFFILEOBJECT__* file) {
  auto close = file->device->init.fileConfig.EvtFileClose;
  // The close callback runs as the system rather than as whichever process let go of the file
  // last.
  if (close != nullptr) AsSystem([&] { close(reinterpret_cast<WDFFILEOBJECT>(file)); });
}

// Completes a request that the caller has taken out of every queue.
void Finish(const std::shared_ptr<WDFREQUEST__>& request, NTSTATUS status) {
  // The request's whole change of state happens under one lock. The event and the close callback
  // follow after it is released, since a woken waiter takes the same lock in ResultOf and the
  // callback may call the framework.
  bool closeNow = false;
  WDFFILEOBJECT__* file = request->file.get();
  {
    auto& wdf = Wdf();
    std::lock_guard lock(wdf.mutex);
    if (request->completed)
      Fail("request %p completed twice (control code 0x%X)", static_cast<void*>(request.get()),
           request->code);
    // DeleteQueue and the purge clear parkedIn before they come here, so a request still parked
    // means the driver completed one it had given away.
    if (request->parkedIn != nullptr)
      Fail("request %p completed while it is parked in a queue", static_cast<void*>(request.get()));
    request->completed = true;
    request->status = status;
    wdf.completed.push_back(request.get());
    // The 257th completion drops the oldest from the table. That request lives on for whoever
    // holds a pointer to it, but its handle is unknown from then on.
    if (wdf.completed.size() > kCompletedRequestsKept) {
      wdf.requests.erase(wdf.completed.front());
      wdf.completed.pop_front();
    }
    // Leaving the retrieved set under the same lock that sets completed is what lets a waiting
    // purge make progress.
    if (request->retrievedFrom != nullptr) {
      request->retrievedFrom->retrieved.erase(request.get());
      request->retrievedFrom = nullptr;
    }
    const bool copyBack =
        request->kind == WDFREQUEST__::Kind::DeviceControl || request->kind == WDFREQUEST__::Kind::Read;
    // Tests for an error rather than for lack of success, so a warning status still returns its
    // data.
    if (copyBack && !NT_ERROR(status) && request->userOutput != nullptr) {
      // The driver's byte count is capped by both buffers. With information 100 and an output
      // length of 64, 64 bytes are copied.
      const std::size_t bytes =
          std::min<std::size_t>({request->information, request->outputLength, request->systemBuffer.size()});
      // The copy is made before the event is set, so a caller that wakes up finds its output in
      // place.
      std::memcpy(request->userOutput, request->systemBuffer.data(), bytes);
    }
    // Create requests were not counted by NewRequest and so are not counted down. For the others,
    // the last completion after cleanup closes the file; setting closed under the lock makes that
    // happen once.
    if (request->kind != WDFREQUEST__::Kind::Create && --file->outstanding == 0 && file->cleanedUp &&
        !file->closed) {
      closeNow = true;
      file->closed = true;
    }
  }
  KeSetEvent(&request->done, 0, false);
  NotifyWaiters();
  if (!closeNow) return;
  // The close callback runs at PASSIVE_LEVEL. At a raised level it is handed to a system work
  // item, whose copied pointer keeps the file alive until then.
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    RunClose(file);
  } else {
    QueueSystemWork([keep = request->file] { RunClose(keep.get()); });
  }
}

void DeleteQueue(WDFQUEUE queue) {
  std::vector<WDFREQUEST> parked;
  {
    auto& wdf = Wdf();
    std::lock_guard lock(wdf.mutex);
    // Once the queue is off the list, Queue rejects its handle, so no new call can use it while it
    // is being taken down.
    if (wdf.queues.erase(queue) == 0) Fail("deleting %p, which is no queue", static_cast<void*>(queue));
    // Finish refuses requests that are still marked as parked.
    for (WDFREQUEST request : queue->parked) request->parkedIn = nullptr;
    // Copied so that the lock can be released: Finish takes it again for each request.
    parked.assign(queue->parked.begin(), queue->parked.end());
    // Requests the driver took out of the queue stay its own to complete.
    for (WDFREQUEST request : queue->retrieved) request->retrievedFrom = nullptr;
    auto& queues = queue->device->queues;
    queues.erase(std::remove(queues.begin(), queues.end(), queue), queues.end());
    // From here on Present finds no default queue and refuses new requests.
    if (queue->device->defaultQueue == queue) queue->device->defaultQueue = nullptr;
  }
  for (WDFREQUEST request : parked) Finish(Request(request, "queue deletion"), STATUS_CANCELLED);
  delete queue;
  // Balances the charge made in WdfIoQueueCreate, so that the pool check at teardown adds up.
  Discharge(kWdfQueueTag, sizeof(WDFQUEUE__));
}

void DeleteDevice() {
  auto& wdf = Wdf();
  std::vector<WDFQUEUE> queues;
  {
    std::lock_guard lock(wdf.mutex);
    // Nothing to do when the driver never created a device, as after a load that failed early.
    if (!wdf.device) return;
    for (const auto& file : wdf.files) {
      if (!file->closed) Fail("control device deleted while one of its files is open");
    }
    // A copy is needed because DeleteQueue locks the mutex itself and removes each queue from the
    // device's own list.
    queues = wdf.device->queues;
  }
  for (WDFQUEUE queue : queues) DeleteQueue(queue);
  std::lock_guard lock(wdf.mutex);
  wdf.device.reset();
  Discharge(kWdfDeviceTag, sizeof(WDFDEVICE__));
}

// Takes things down in reverse order of creation: queues, device, driver, driver object. Each step
// accepts that its object is missing, so this also cleans up after a load that failed partway.
void DeleteDriver() {
  DeleteDevice();
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  if (wdf.driver) Discharge(kWdfDriverTag, sizeof(WDFDRIVER__));
  wdf.driver.reset();
  wdf.driverObject.reset();
}

}  // namespace

// Finds the control device for a user path, ignoring ASCII case, by its symbolic link or its
// device name. Null means that no device exists, it is not yet initialized, or the path does not
// match.
WDFDEVICE FindDevice(std::u16string_view path) {
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  if (!wdf.device || !wdf.device->initialized) return nullptr;
  const std::u16string upper = Upper(path);
  // The name must end where the path ends or at a backslash: with prefix \\.\FOO, the paths
  // \\.\FOO and \\.\FOO\BAR match but \\.\FOOBAR does not.
  auto matches = [&](std::u16string prefix) {
    return upper.size() >= prefix.size() && upper.compare(0, prefix.size(), prefix) == 0 &&
           (upper.size() == prefix.size() || upper[prefix.size()] == u'\\');
  };
  const std::u16string link = Upper(wdf.device->symbolicLink);
  if (link.rfind(u"\\??\\", 0) == 0 && matches(u"\\\\.\\" + link.substr(4))) return wdf.device.get();
  if (!wdf.device->init.name.empty() && matches(Upper(wdf.device->init.name))) return wdf.device.get();
  return nullptr;
}

std::shared_ptr<WDFREQUEST__> NewRequest(WDFREQUEST__::Kind kind, std::shared_ptr<WDFFILEOBJECT__> file,
                                         PEPROCESS requestor) {
  auto request = std::make_shared<WDFREQUEST__>();
  request->kind = kind;
  request->file = std::move(file);
  request->requestor = requestor;
  // A notification event stays set once signalled, so several waits and later Done calls all see
  // the completion.
  KeInitializeEvent(&request->done, NotificationEvent, false);
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  // Closed after the caller found its handle: the close came first, and the handle is gone.
  if (kind != WDFREQUEST__::Kind::Create && request->file->closed) return nullptr;
  // Counted under the same lock as the closed check, so the file cannot close between the two.
  // Create requests stay out of the count, since their file has no handle yet.
  if (kind != WDFREQUEST__::Kind::Create) ++request->file->outstanding;
  wdf.requests.emplace(request.get(), request);
  return request;
}

// Hands a request to the driver on the calling thread. If there is no default queue, or the queue
// has no callback for this kind, the framework completes the request with
// STATUS_INVALID_DEVICE_REQUEST.
void Present(WDFREQUEST request) {
  WDFQUEUE queue = nullptr;
  {
    auto& wdf = Wdf();
    std::lock_guard lock(wdf.mutex);
    // Only the lookup is locked; the callbacks below may complete or forward the request, which
    // needs the mutex.
    if (wdf.device) queue = wdf.device->defaultQueue;
  }
  if (queue == nullptr) {
    Finish(Request(request, "I/O"), STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  const auto& config = queue->config;
  switch (request->kind) {
    case WDFREQUEST__::Kind::DeviceControl:
      if (config.EvtIoDeviceControl == nullptr) break;
      // From here the request is the driver's and may be complete before the callback returns, so
      // nothing touches it afterwards.
      config.EvtIoDeviceControl(queue, request, request->outputLength, request->inputLength, request->code);
      return;
    case WDFREQUEST__::Kind::Read:
      if (config.EvtIoRead == nullptr) break;
      config.EvtIoRead(queue, request, request->outputLength);
      return;
    case WDFREQUEST__::Kind::Write:
      if (config.EvtIoWrite == nullptr) break;
      config.EvtIoWrite(queue, request, request->inputLength);
      return;
    case WDFREQUEST__::Kind::Create:
      break;
  }
  Finish(Request(request, "I/O"), STATUS_INVALID_DEVICE_REQUEST);
}

std::shared_ptr<WDFFILEOBJECT__> NewFile(WDFDEVICE device) {
  auto file = std::make_shared<WDFFILEOBJECT__>();
  file->device = device;
  // The context starts zeroed, with the size set through WdfDeviceInitSetFileObjectConfig.
  file->context.assign(device->init.fileContextSize, 0);
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  wdf.files.push_back(file);
  return file;
}

void CompleteRequest(WDFREQUEST request, NTSTATUS status) { Finish(Request(request, "completion"), status); }

void MarkNeverOpened(WDFFILEOBJECT__* file) {
  std::lock_guard lock(Wdf().mutex);
  file->closed = true;
}

// A request that fails with an error leaves the caller's I/O status block
// unwritten: the caller sees no bytes returned, whatever the driver set.
IoResult ResultOf(WDFREQUEST request) {
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  return {request->status, NT_ERROR(request->status) ? 0 : request->information};
}

void CheckWdfAtTeardown() {
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  for (const auto& [handle, request] : wdf.requests) {
    // Completed requests may remain in the table; a pending one means that the driver lost it.
    if (!request->completed) Fail("request never completed (control code 0x%X)", request->code);
  }
  // UnloadDriver must have run before the session ends.
  if (wdf.driver) Fail("driver still loaded at teardown");
}

// Drops all framework state without running driver callbacks or returning pool charges. It comes
// after the checks, which need this state.
void ResetWdf() {
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  wdf.requests.clear();
  wdf.completed.clear();
  for (WDFDEVICE_INIT* init : wdf.inits) delete init;
  wdf.inits.clear();
  for (WDFQUEUE queue : wdf.queues) delete queue;
  wdf.queues.clear();
  wdf.files.clear();
  wdf.device.reset();
  wdf.driver.reset();
  wdf.driverObject.reset();
}

}  // namespace kplat::model::detail

void kplat::WDFFILEOBJECT__::LastHandleClosed() {
  using namespace model::detail;
  // Cleanup runs first, with the mutex free, because it is where a driver can complete requests
  // still pending on the file. Finish will not close the file meanwhile, as cleanedUp is still
  // false.
  auto cleanup = device->init.fileConfig.EvtFileCleanup;
  if (cleanup != nullptr) cleanup(reinterpret_cast<WDFFILEOBJECT>(this));
  bool closeNow;
  {
    std::lock_guard lock(Wdf().mutex);
    cleanedUp = true;
    // Either this call or the last Finish closes the file. With two requests pending and one
    // completed in cleanup, outstanding is 1 and the close is left to Finish; with none left, it
    // happens here. Deciding under the lock rules out both doing it.
    closeNow = outstanding == 0;
    closed = closeNow;
  }
  if (closeNow) RunClose(this);
}

namespace kplat {

using namespace model::detail;
using model::kWdfDeviceInitTag;
using model::kWdfDeviceTag;
using model::kWdfDriverTag;
using model::kWdfQueueTag;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                         const WDF_OBJECT_ATTRIBUTES*, const WDF_DRIVER_CONFIG* driverConfig,
                         WDFDRIVER* driver) {
  if (driverObject == nullptr || registryPath == nullptr)
    Fail("WdfDriverCreate without a driver object or registry path");
  // Accepts just a driver that sets the non-PnP flag and has no device-add callback.
  if (driverConfig->EvtDriverDeviceAdd != nullptr ||
      (driverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) == 0) {
    Fail("only non-PnP framework drivers are modelled");
  }
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  if (wdf.driver) Fail("WdfDriverCreate called twice");
  // Charged before anything is stored, so a refused charge leaves no driver behind.
  if (!Charge(kWdfDriverTag, sizeof(WDFDRIVER__))) return STATUS_INSUFFICIENT_RESOURCES;
  // The configuration is copied, so the caller's structure may go out of scope.
  wdf.driver = std::make_unique<WDFDRIVER__>(WDFDRIVER__{*driverConfig, driverObject});
  driverObject->driver = wdf.driver.get();
  *driver = wdf.driver.get();
  return STATUS_SUCCESS;
}

PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, const UNICODE_STRING* sddlString) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fail("WdfControlDeviceInitAllocate above PASSIVE_LEVEL");
  if (sddlString == nullptr) Fail("control device without a security descriptor");
  // A refused charge gives null, which is how a driver's handling of low memory can be exercised.
  if (!Charge(kWdfDeviceInitTag, sizeof(WDFDEVICE_INIT))) return nullptr;
  auto* init = new WDFDEVICE_INIT{};
  init->driver = driver;
  init->securityDescriptor = FromUnicode(sddlString);
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  // Until WdfDeviceCreate takes the record, the driver must free it with WdfDeviceInitFree.
  wdf.inits.insert(init);
  return init;
}

void WdfDeviceInitFree(PWDFDEVICE_INIT deviceInit) {
  {
    auto& wdf = Wdf();
    std::lock_guard lock(wdf.mutex);
    // Checked before the delete, so freeing twice, or freeing a record that WdfDeviceCreate
    // consumed, is reported.
    if (wdf.inits.erase(deviceInit) == 0) Fail("WdfDeviceInitFree of a record the driver does not own");
  }
  delete deviceInit;
  Discharge(kWdfDeviceInitTag, sizeof(WDFDEVICE_INIT));
}

void WdfDeviceInitSetIoType(PWDFDEVICE_INIT deviceInit, WDF_DEVICE_IO_TYPE ioType) {
  deviceInit->ioType = ioType;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT deviceInit, const UNICODE_STRING* deviceName) {
  deviceInit->name = FromUnicode(deviceName);
  return STATUS_SUCCESS;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit,
                                      const WDF_FILEOBJECT_CONFIG* fileObjectConfig,
                                      const WDF_OBJECT_ATTRIBUTES* fileObjectAttributes) {
  deviceInit->fileConfig = *fileObjectConfig;
  // Without attributes the size is 0, and WdfObjectGetTypedContext then returns null.
  deviceInit->fileContextSize = fileObjectAttributes != nullptr ? fileObjectAttributes->ContextSize : 0;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, const WDF_OBJECT_ATTRIBUTES*, WDFDEVICE* device) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fail("WdfDeviceCreate above PASSIVE_LEVEL");
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  if (wdf.inits.count(*deviceInit) == 0) Fail("WdfDeviceCreate with a record the driver does not own");
  if (wdf.device) Fail("only one control device is modelled");
  // If the charge is refused, the record stays with the driver, which still has to free it.
  if (!Charge(kWdfDeviceTag, sizeof(WDFDEVICE__))) return STATUS_INSUFFICIENT_RESOURCES;
  wdf.device = std::make_unique<WDFDEVICE__>();
  // Copies the record into the device, then deletes it, returns its charge and nulls the caller's
  // pointer. After success the driver must not free it.
  wdf.device->init = **deviceInit;
  wdf.device->wdm.device = wdf.device.get();
  wdf.inits.erase(*deviceInit);
  delete *deviceInit;
  Discharge(kWdfDeviceInitTag, sizeof(WDFDEVICE_INIT));
  *deviceInit = nullptr;
  *device = wdf.device.get();
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const UNICODE_STRING* symbolicLinkName) {
  if (!device->symbolicLink.empty()) Fail("a second symbolic link is not modelled");
  device->symbolicLink = FromUnicode(symbolicLinkName);
  return STATUS_SUCCESS;
}

void WdfControlFinishInitializing(WDFDEVICE device) {
  std::lock_guard lock(Wdf().mutex);
  // Until this is set, FindDevice does not find the device, so no process can open it while the
  // driver is still setting it up.
  device->initialized = true;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device) { return &device->wdm; }

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config,
                          const WDF_OBJECT_ATTRIBUTES* queueAttributes, WDFQUEUE* queue) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail("WdfIoQueueCreate above DISPATCH_LEVEL");
  // The parent may be left out or be the device itself; either way the queue is deleted along with
  // the device.
  if (queueAttributes != nullptr && queueAttributes->ParentObject != nullptr &&
      queueAttributes->ParentObject != WdfObject(device)) {
    Fail("queues are modelled with the control device as parent");
  }
  if (config->DispatchType != WdfIoQueueDispatchParallel &&
      config->DispatchType != WdfIoQueueDispatchManual) {
    Fail("only parallel and manual queues are modelled");
  }
  if (config->DefaultQueue && config->DispatchType != WdfIoQueueDispatchParallel)
    Fail("the default queue is parallel");
  if (!Charge(kWdfQueueTag, sizeof(WDFQUEUE__))) return STATUS_INSUFFICIENT_RESOURCES;
  // A new queue starts with nothing parked or retrieved, and accepts requests without a call to
  // WdfIoQueueStart.
  auto* created = new WDFQUEUE__{device, *config, {}, {}, true};
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  if (config->DefaultQueue) {
    if (device->defaultQueue != nullptr) Fail("a second default queue");
    device->defaultQueue = created;
  }
  device->queues.push_back(created);
  wdf.queues.insert(created);
  *queue = created;
  return STATUS_SUCCESS;
}

// Parks a request in a manual queue, ending the driver's ownership until it is retrieved again.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue) {
  auto owned = Request(request, "WdfRequestForwardToIoQueue");
  WDFQUEUE__* queue = Queue(destinationQueue, "WdfRequestForwardToIoQueue");
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  if (queue->config.DispatchType != WdfIoQueueDispatchManual)
    Fail("requests are forwarded to manual queues only");
  // A request is the driver's to forward while it is neither completed nor parked.
  if (owned->completed || owned->parkedIn != nullptr) Fail("forwarding a request the driver does not own");
  // After a purge the request is refused and stays with the driver, which must complete it itself.
  if (!queue->accepting) return STATUS_INVALID_DEVICE_STATE;
  // A request retrieved earlier may be parked again; it must first leave the old queue's retrieved
  // set, or a purge there would wait for it.
  if (owned->retrievedFrom != nullptr) {
    owned->retrievedFrom->retrieved.erase(request);
    owned->retrievedFrom = nullptr;
  }
  owned->parkedIn = queue;
  queue->parked.push_back(request);
  return STATUS_SUCCESS;
}

// Gives the oldest parked request back to the driver, in the order they were forwarded. An empty
// queue returns STATUS_NO_MORE_ENTRIES and leaves *outRequest unset.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest) {
  Queue(queue, "WdfIoQueueRetrieveNextRequest");
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  if (queue->config.DispatchType != WdfIoQueueDispatchManual)
    Fail("requests are retrieved from manual queues only");
  if (queue->parked.empty()) return STATUS_NO_MORE_ENTRIES;
  WDFREQUEST request = queue->parked.front();
  queue->parked.pop_front();
  request->parkedIn = nullptr;
  request->retrievedFrom = queue;
  // Remembered so that a purge can wait until the driver completes it.
  queue->retrieved.insert(request);
  *outRequest = request;
  return STATUS_SUCCESS;
}

// Stops the queue, cancels what is parked, then waits for the driver to complete what it
// retrieved. Must not be called by the thread that is to complete those requests, as it would wait
// for itself.
void WdfIoQueuePurgeSynchronously(WDFQUEUE queue) {
  CheckMayBlock("queue purge");
  Queue(queue, "WdfIoQueuePurgeSynchronously");
  std::vector<WDFREQUEST> parked;
  {
    auto& wdf = Wdf();
    std::lock_guard lock(wdf.mutex);
    // Set under the same lock that empties the list, so no request can slip in after it.
    queue->accepting = false;
    for (WDFREQUEST request : queue->parked) request->parkedIn = nullptr;
    parked.assign(queue->parked.begin(), queue->parked.end());
    queue->parked.clear();
  }
  for (WDFREQUEST request : parked) Finish(Request(request, "purge"), STATUS_CANCELLED);
  for (;;) {
    std::shared_ptr<WDFREQUEST__> outstanding;
    {
      auto& wdf = Wdf();
      std::lock_guard lock(wdf.mutex);
      if (queue->retrieved.empty()) return;
      // The lookup cannot miss: the table drops completed requests only, and a completed one has
      // already left the retrieved set.
      outstanding = wdf.requests.at(*queue->retrieved.begin());
    }
    // Waits with the mutex free, because Finish needs it. Finish takes the request off the set
    // before it signals, so the next round finds one fewer.
    WaitEventMs(&outstanding->done, model::kInfiniteWait);
  }
}

void WdfIoQueueStart(WDFQUEUE queue) {
  Queue(queue, "WdfIoQueueStart");
  std::lock_guard lock(Wdf().mutex);
  // Undoes the stop made by a purge.
  queue->accepting = true;
}

void* WdfObjectGetTypedContext(WDFOBJECT handle) {
  auto& wdf = Wdf();
  std::lock_guard lock(wdf.mutex);
  auto* file = reinterpret_cast<WDFFILEOBJECT__*>(handle);
  // Compares addresses without following the handle, so a wrong one is reported rather than read.
  if (std::none_of(wdf.files.begin(), wdf.files.end(),
                   [&](const auto& known) { return known.get() == file; })) {
    Fail("contexts are modelled for file objects only");
  }
  return file->context.empty() ? nullptr : file->context.data();
}

void WdfObjectDelete(WDFOBJECT object) {
  CheckMayBlock("WdfObjectDelete");
  // Queues are the one kind of object handled here; DeleteQueue fails for a handle it does not
  // know.
  DeleteQueue(reinterpret_cast<WDFQUEUE>(object));
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail("WdfRequestComplete above DISPATCH_LEVEL");
  Finish(Request(request, "WdfRequestComplete"), status);
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  // Must come first: completion uses this value to decide how many bytes to copy back, and refuses
  // changes afterwards.
  WdfRequestSetInformation(request, information);
  WdfRequestComplete(request, status);
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
  auto owned = Request(request, "WdfRequestSetInformation");
  std::lock_guard lock(Wdf().mutex);
  if (owned->completed) Fail("WdfRequestSetInformation on a completed request");
  owned->information = information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST request) {
  auto owned = Request(request, "WdfRequestGetInformation");
  std::lock_guard lock(Wdf().mutex);
  return owned->information;
}

namespace {

// Shared by the input and output calls. On failure neither *buffer nor *length is written.
NTSTATUS RetrieveBuffer(WDFREQUEST request, bool input, SIZE_T minimumRequired, void** buffer,
                        SIZE_T* length) {
  auto owned = Request(request, input ? "WdfRequestRetrieveInputBuffer" : "WdfRequestRetrieveOutputBuffer");
  if (owned->completed) Fail("buffer of a completed request retrieved");
  using Kind = WDFREQUEST__::Kind;
  // A read has no input and a write no output, and a create has neither.
  if (owned->kind == Kind::Create || (input && owned->kind == Kind::Read) ||
      (!input && owned->kind == Kind::Write)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Both directions return the same system buffer, so writing output overwrites the input. With 16
  // input and 64 output bytes, a driver must take what it needs from the first 16 before it fills
  // the 64.
  const SIZE_T available = input ? owned->inputLength : owned->outputLength;
  // A length of 0 is too small even when the driver asks for a minimum of 0.
  if (available == 0 || available < minimumRequired) return STATUS_BUFFER_TOO_SMALL;
  *buffer = owned->systemBuffer.data();
  if (length != nullptr) *length = available;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, SIZE_T minimumRequired, void** buffer,
                                       SIZE_T* length) {
  return RetrieveBuffer(request, true, minimumRequired, buffer, length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, SIZE_T minimumRequired, void** buffer,
                                        SIZE_T* length) {
  return RetrieveBuffer(request, false, minimumRequired, buffer, length);
}

void* WdfRequestWdmGetSystemBuffer(WDFREQUEST request) {
  auto owned = Request(request, "WdfRequestWdmGetSystemBuffer");
  // Null when the call had neither input nor output.
  return owned->systemBuffer.empty() ? nullptr : owned->systemBuffer.data();
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
  // The pointer carries no reference; the file is kept alive by the request and by the framework's
  // list.
  return reinterpret_cast<WDFFILEOBJECT>(Request(request, "WdfRequestGetFileObject")->file.get());
}

PEPROCESS WdfRequestGetRequestorProcess(WDFREQUEST request) {
  return Request(request, "WdfRequestGetRequestorProcess")->requestor;
}

}  // namespace kplat

namespace kplat::model {

// Creates the driver object, then runs the driver's entry function as the system. A failing status
// undoes whatever the entry had created, so another load can be tried.
NTSTATUS LoadDriver(DRIVER_INITIALIZE* entry) {
  detail::CheckMayBlock("a driver load");
  auto& wdf = detail::Wdf();
  DRIVER_OBJECT* driverObject;
  {
    std::lock_guard lock(wdf.mutex);
    if (wdf.driverObject) detail::Fail("a driver is loaded already");
    wdf.driverObject = std::make_unique<DRIVER_OBJECT>();
    driverObject = wdf.driverObject.get();
  }
  UNICODE_STRING registryPath;
  RtlInitUnicodeString(&registryPath, detail::kRegistryPath);
  NTSTATUS status = STATUS_SUCCESS;
  // Runs with the mutex free, since the entry calls WdfDriverCreate and other functions that lock
  // it.
  detail::AsSystem([&] { status = entry(driverObject, &registryPath); });
  if (!NT_SUCCESS(status)) detail::DeleteDriver();
  return status;
}

void UnloadDriver() {
  detail::CheckMayBlock("a driver unload");
  WDFDRIVER driver;
  {
    auto& wdf = detail::Wdf();
    std::lock_guard lock(wdf.mutex);
    if (!wdf.driver) detail::Fail("UnloadDriver without a loaded framework driver");
    driver = wdf.driver.get();
  }
  // The unload callback comes before the teardown, so the driver can still use its device and
  // queues in it.
  if (driver->config.EvtDriverUnload != nullptr)
    detail::AsSystem([&] { driver->config.EvtDriverUnload(driver); });
  detail::DeleteDriver();
}

bool DriverLoaded() {
  auto& wdf = detail::Wdf();
  std::lock_guard lock(wdf.mutex);
  // True from WdfDriverCreate on, so a driver object alone does not count.
  return wdf.driver != nullptr;
}

// Counts pending requests plus up to 256 completed ones, so it does not return to 0 when the
// driver is idle.
std::size_t RequestsHeld() {
  auto& wdf = detail::Wdf();
  std::lock_guard lock(wdf.mutex);
  return wdf.requests.size();
}

// Copies the device's settings out under the lock, so the result stays usable after the device is
// deleted. Without a device it returns false and leaves *info as it was.
bool ControlDevice(ControlDeviceInfo* info) {
  auto& wdf = detail::Wdf();
  std::lock_guard lock(wdf.mutex);
  if (!wdf.device) return false;
  const auto& device = *wdf.device;
  *info = {device.init.name,
           device.symbolicLink,
           device.init.securityDescriptor,
           device.init.ioType,
           device.defaultQueue != nullptr,
           device.initialized,
           device.init.fileContextSize};
  return true;
}

}  // namespace kplat::model
