#pragma once
// Stand-ins for the driver object's collaborators: a control device that
// records the requests it is sent, stored settings, adapters, a clock whose
// pauses the test releases, and a log that keeps its lines.

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AsioTavrel.h"
#include "ScopedTestRoot.h"

namespace asiotest {

// The messages of every driver object in this process.
class CapturedLog {
 public:
  static void Write(const char* format, ...) __attribute__((format(gnu_printf, 1, 2))) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(message);
  }
  static std::vector<std::string> Take() {
    const std::lock_guard<std::mutex> lock(Mutex());
    return std::exchange(Lines(), {});
  }
  static bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
      if (line == text) return true;
    }
    return false;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

struct FakeBinding {
  std::u16string name;  // "\DEVICE\{...}"
  bool opens = true;
};

// A control device with a list of bindings; every request is written to
// requests as "Name(argument)". State reads are not requests and are not kept.
class FakeControlDevice final : public ControlDeviceAccess {
 public:
  std::vector<FakeBinding> bindings;
  std::vector<std::string> requests;
  bool bound = false;
  std::uint8_t boundIndex = 255;
  bool running = false;
  bool hasSlot = true;
  bool configAccepted = true;
  std::atomic<bool> lost{false};  // read by the watcher thread
  bool gone = false;              // went away unnoticed: the next request finds it lost
  bool reopens = true;
  wendrix::PacketConfig config{};
  // What the open binding's rings were sized for: the configuration the kernel
  // had taken when it was opened (nothing when it had none).
  std::optional<std::uint32_t> openedGeometry;

  bool IsBound() override { return bound; }
  void SetBound(bool value) override {
    bound = value;
    Note("SetBound", value ? 1 : 0);
  }
  std::uint8_t BoundIndex() override { return boundIndex; }
  void SetBoundIndex(std::uint8_t value) override {
    boundIndex = value;
    Note("SetBoundIndex", value);
  }
  bool IsRunning() override { return running; }
  void SetRunning(bool value) override {
    running = value;
    Note("SetRunning", value ? 1 : 0);
  }
  bool QueryBinding(std::uint32_t index) override {
    Note("QueryBinding", static_cast<int>(index));
    if (!Live() || index >= bindings.size()) return false;
    described_ = bindings[index].name;
    return true;
  }
  const char16_t* BindingName() override { return described_.c_str(); }
  std::uint32_t BindingNameLength() override { return static_cast<std::uint32_t>(described_.size() * 2); }
  bool OpenDevice(const char16_t* name, std::uint32_t length) override {
    const std::u16string wanted(name, length / 2);
    std::string text;
    for (const char16_t c : wanted) text += static_cast<char>(c);
    requests.push_back("OpenDevice(" + text + ")");
    if (!Live() || open_) return false;
    for (const FakeBinding& binding : bindings) {
      if (binding.name == wanted && binding.opens) {
        open_ = true;
        openedGeometry.reset();
        if (config.Valid != 0) openedGeometry = Geometry(config);
        return true;
      }
    }
    return false;
  }
  bool CloseDevice() override {
    requests.emplace_back("CloseDevice");
    const bool wasOpen = open_;
    open_ = false;
    return Live() && wasOpen;
  }
  bool SetMulticastEnable(std::uint8_t value) override {
    Note("SetMulticastEnable", value);
    return Live() && open_;
  }
  bool SetTxEnable(std::uint8_t value) override {
    Note("SetTxEnable", value);
    return Live();
  }
  wendrix::PacketConfig* Config() override { return hasSlot ? &config : nullptr; }
  bool SetPacketConfig() override {
    requests.emplace_back("SetPacketConfig");
    if (!Live() || !open_ || !configAccepted) return false;
    config.Valid = 1;
    return true;
  }
  bool RingsMatchConfig() override { return openedGeometry == Geometry(config); }
  // The device went away: every request fails until ReopenDevice, which
  // leaves a new file without a binding.
  bool DeviceLost() override { return lost; }
  bool ReopenDevice() override {
    requests.emplace_back("ReopenDevice");
    if (!reopens) return false;
    lost = false;
    gone = false;
    bound = false;
    boundIndex = 255;
    open_ = false;
    config.Valid = 0;
    return true;
  }

  // A binding that some earlier object opened and configured.
  void AlreadyBound(std::uint8_t index, const wendrix::PacketConfig& taken) {
    bound = true;
    boundIndex = index;
    open_ = true;
    config = taken;
    config.Valid = 1;
    openedGeometry = Geometry(config);
  }

  static std::uint32_t Geometry(const wendrix::PacketConfig& c) {
    return c.InputChannels | c.OutputChannels << 8 | std::uint32_t{c.SamplesPerPacket} << 16;
  }

 private:
  bool Live() {
    if (gone) lost = true;
    return hasSlot && !lost;
  }
  void Note(const char* name, int value) {
    requests.push_back(std::string(name) + "(" + std::to_string(value) + ")");
  }

  std::u16string described_;
  bool open_ = false;
};

// Every request of the audio thread fails, so a run ends at its set-up.
class DeadTransport final : public AudioTransport {
 public:
  explicit DeadTransport(FakeControlDevice& device) : device_(device) {}
  std::uint8_t GetTxEnable() override { return 0; }
  bool SetAuxFlag(std::uint8_t) override { return false; }
  platform::Handle CreateRxEvent() override { return platform::NO_HANDLE; }
  platform::WaitStatus WaitRxEvent(platform::Handle, std::uint32_t) override {
    return platform::WaitStatus::Failed;
  }
  void CloseRxEvent(platform::Handle) override {}
  bool RegisterRxEvent(platform::Handle) override { return false; }
  bool MapRxRing(MappedRing&) override { return false; }
  bool MapTxRing(MappedRing&) override { return false; }
  bool IsRunning() override { return device_.running; }
  bool ReadStreamStatus() override { return false; }
  const wendrix::StreamStatus* StreamStatusTable() override { return nullptr; }

 private:
  FakeControlDevice& device_;
};

// Stored values as a key holds them: Stored().Rate(96000).Inputs(8).
struct Stored : StoredDriverValues {
  Stored() { keyOpened = true; }
  Stored& Rate(std::uint32_t v) { return Set(sampleRate, v); }
  Stored& Buffer(std::uint32_t v) { return Set(bufferSize, v); }
  Stored& Inputs(std::uint32_t v) { return Set(inputChannels, v); }
  Stored& Outputs(std::uint32_t v) { return Set(outputChannels, v); }
  Stored& Tx(std::uint32_t v) { return Set(txEnable, v); }
  Stored& Ip(const std::string& v) { return Set(interfaceIp, v); }
  Stored& Mcast(const std::string& v) { return Set(mcastBase, v); }

 private:
  template <typename T>
  Stored& Set(std::optional<T>& field, const T& value) {
    field = value;
    return *this;
  }
};

class FakeSettings final : public DriverSettingsSource {
 public:
  StoredDriverValues values;
  StoredDriverValues Read() override { return values; }
};

class FakeAdapters final : public AdapterSource {
 public:
  platform::AdapterList list;
  platform::AdapterList Ipv4Adapters() override { return list; }
  void Add(const std::string& name, std::array<std::uint8_t, 4> address) {
    platform::AdapterInfo adapter;
    adapter.name = name;
    platform::Ipv4Address unicast;
    unicast.octets = address;
    adapter.unicast.push_back(unicast);
    list.adapters.push_back(adapter);
  }
};

class QuietAgent final : public AgentStarter {
 public:
  void EnsureRunning() override {}
  void OpenControlPanel() override {}
};

class QuietDiagnostics final : public SystemDiagnostics {
 public:
  void Run() override {}
};

// Each pause waits until the test lets one pass (or the clock is opened for good).
class GateClock final : public DriverClock {
 public:
  void SleepMs(std::uint32_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++sleeping_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || passes_ > 0; });
    if (!open_) --passes_;
    --sleeping_;
  }
  // Waits until a pause has begun.
  bool WaitForSleeper() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeping_ > 0; });
  }
  void LetOnePass() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++passes_;
    changed_.notify_all();
  }
  void Open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int sleeping_ = 0;
  int passes_ = 0;
  bool open_ = false;
};

struct Fakes {
  // Under Windows named objects are not moved under the test root: the root
  // gives them names of their own.
  explicit Fakes(const platform::testing::ScopedTestRoot& root)
      : Fakes(AsioTavrelNames{root.UniqueName(AsioTavrelNames{}.exclusiveLock),
                              root.UniqueName(AsioTavrelNames{}.configEvent)}) {}
  explicit Fakes(AsioTavrelNames objectNames) : names(std::move(objectNames)) {}

  std::shared_ptr<FakeControlDevice> device = std::make_shared<FakeControlDevice>();
  std::shared_ptr<DeadTransport> transport = std::make_shared<DeadTransport>(*device);
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeAdapters> adapters = std::make_shared<FakeAdapters>();
  std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
  AsioTavrelNames names;

  AsioTavrelServices Services() const {
    AsioTavrelServices services;
    services.device = device;
    services.transport = transport;
    services.settings = settings;
    services.adapters = adapters;
    services.agent = std::make_shared<QuietAgent>();
    services.diagnostics = std::make_shared<QuietDiagnostics>();
    services.clock = clock;
    services.log = &CapturedLog::Write;
    services.names = names;
    return services;
  }
};

// Releases a driver object at the end of a scope.
struct ObjectRelease {
  void operator()(IASIO* object) const { object->Release(); }
};
using DriverObject = std::unique_ptr<IASIO, ObjectRelease>;

inline DriverObject MakeObject(const Fakes& fakes) { return DriverObject(new AsioTavrel(fakes.Services())); }

}  // namespace asiotest
