// The OS layer's device client over the model: open files by id, handles per
// simulated process, and receive events of the simulated process.

#include "kplat/model/DeviceBackend.h"

#include <map>
#include <mutex>
#include <vector>

#include "Objects.h"

namespace kplat::model {
namespace {

// A handle of the file in a simulated process. The process is named by its
// kernel record, which outlives the UserProcess that stood for it, so that a
// holder left behind by a process that has exited is recognised, not followed.
struct Holder {
  PEPROCESS process;
  Handle handle;
};

// Every handle of every open file, across the simulated processes of this OS process.
struct FileTable {
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<Holder>> files;
};

FileTable& Files() {
  static FileTable table;
  return table;
}

class ModelDeviceBackend : public platform::DeviceBackend {
 public:
  explicit ModelDeviceBackend(UserProcess& process) : process_(process) {}

  std::optional<std::uint64_t> Open(std::string_view path) override {
    std::u16string wide;
    for (unsigned char c : path) {
      if (c >= 0x80) return std::nullopt;  // device paths are ASCII
      wide.push_back(c);
    }
    Handle handle = 0;
    if (!NT_SUCCESS(process_.Open(wide, &handle))) return std::nullopt;
    auto& table = Files();
    std::lock_guard lock(table.mutex);
    // Handle values are unique within a session: an entry under this id is left from an earlier one.
    table.files[handle] = {{process_.Kernel(), handle}};
    return handle;
  }

  // Duplicates a handle that is still open, in whichever process holds one.
  bool Attach(std::uint64_t fileId) override {
    std::vector<Holder> sources;
    {
      auto& table = Files();
      std::lock_guard lock(table.mutex);
      auto found = table.files.find(fileId);
      if (found == table.files.end()) return false;
      sources = found->second;
    }
    for (const Holder& source : sources) {
      detail::HandleEntry entry;
      if (!detail::LookupHandle(source.process, source.handle, &entry)) continue;
      const Handle duplicate = detail::InsertHandle(process_.Kernel(), entry.object, entry.access);
      auto& table = Files();
      std::lock_guard lock(table.mutex);
      table.files[fileId].push_back({process_.Kernel(), duplicate});
      return true;
    }
    return false;
  }

  void Detach(std::uint64_t fileId) override {
    Handle handle = 0;
    {
      auto& table = Files();
      std::lock_guard lock(table.mutex);
      auto found = table.files.find(fileId);
      if (found == table.files.end()) return;
      auto& holders = found->second;
      for (auto it = holders.begin(); it != holders.end(); ++it) {
        if (it->process != process_.Kernel()) continue;
        handle = it->handle;
        holders.erase(it);
        break;
      }
      if (holders.empty()) table.files.erase(found);
    }
    if (handle != 0) process_.Close(handle);
  }

  platform::DeviceReply Control(std::uint64_t fileId, std::uint32_t code, const void* input,
                                std::uint32_t inputLength, void* output,
                                std::uint32_t outputLength) override {
    const Handle handle = HandleOf(fileId);
    if (handle == 0) return {platform::DEVICE_STATUS_INVALID_HANDLE, 0};
    const IoResult result = process_.DeviceIoControl(handle, code, input, inputLength, output, outputLength);
    return {result.status, static_cast<std::uint32_t>(result.information)};
  }

  // The receive event is a model event of this process: its handle is what the driver references.
  std::optional<std::uint64_t> CreateEvent() override {
    Handle event = 0;
    if (!NT_SUCCESS(process_.CreateEvent(false, false, &event))) return std::nullopt;
    return event;
  }

  platform::WaitStatus WaitEvent(std::uint64_t event, std::uint32_t timeoutMs) override {
    const NTSTATUS status = process_.WaitForEvent(event, timeoutMs);
    if (status == wendrix::STATUS_SUCCESS) return platform::WaitStatus::Signaled;
    return status == wendrix::STATUS_TIMEOUT ? platform::WaitStatus::TimedOut : platform::WaitStatus::Failed;
  }

  void CloseEvent(std::uint64_t event) override { process_.Close(event); }

 private:
  Handle HandleOf(std::uint64_t fileId) {
    auto& table = Files();
    std::lock_guard lock(table.mutex);
    auto found = table.files.find(fileId);
    if (found == table.files.end()) return 0;
    for (const Holder& holder : found->second) {
      if (holder.process == process_.Kernel()) return holder.handle;
    }
    return 0;
  }

  UserProcess& process_;
};

}  // namespace

std::shared_ptr<platform::DeviceBackend> MakeDeviceBackend(UserProcess& process) {
  return std::make_shared<ModelDeviceBackend>(process);
}

}  // namespace kplat::model
