// The configuration read and the choice of the adapter binding: what the
// settings key says, checked against what the buffers and FIFOs can hold, and
// the kernel binding whose adapter carries the configured address.

#include <cctype>

#include "AsioTavrel.h"
#include "DriverSettingsStore.h"
#include "Ipv4Text.h"

namespace {

constexpr const char* ANY_ADDRESS = "0.0.0.0";
constexpr std::uint8_t BOUND_INDEX_NONE = 255;
constexpr std::uint32_t MAX_BINDING_SCAN = 256;  // the bound index is one byte

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The device name as 8-bit text: adapter keys are ASCII, anything else
// cannot match one and becomes '?'.
std::string NarrowName(const char16_t* name, std::uint32_t lengthBytes) {
  std::string text;
  for (std::uint32_t i = 0; i < lengthBytes / 2 && name[i] != 0; ++i) {
    text += name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
  }
  return text;
}

}  // namespace

bool AsioTavrel::ReadDriverConfig() {
  interfaceIp = ANY_ADDRESS;
  mcastBase = ANY_ADDRESS;
  const StoredDriverValues stored = services.settings->Read();
  if (!stored.keyOpened) {
    Log("Config: Failed to open Registry Key: %s. Using Defaults.", DRIVER_SETTINGS_KEY);
    return false;
  }
  if (stored.sampleRate) sampleRate = static_cast<double>(*stored.sampleRate);
  if (stored.bufferSize) {
    const auto size = static_cast<std::int32_t>(*stored.bufferSize);
    if (size >= 1 && size <= FIFO_MAX_BUFFER_SIZE) {
      bufferSize = size;
    } else {
      Log("Config: BufferSize %d refused (allowed 1..%d). Keeping %d.", size, FIFO_MAX_BUFFER_SIZE,
          bufferSize);
    }
  }
  ApplyCount("InputChannels", stored.inputChannels, &inputChannels);
  ApplyCount("OutputChannels", stored.outputChannels, &outputChannels);
  if (stored.txEnable) txEnable = *stored.txEnable != 0;
  if (stored.interfaceIp) interfaceIp = *stored.interfaceIp;
  if (stored.mcastBase) mcastBase = *stored.mcastBase;
  Log("Config: Loaded Registry [Rate: %.0f, Buf: %d, In: %d, Out: %d, Tx: %d]", sampleRate, bufferSize,
      inputChannels, outputChannels, txEnable ? 1 : 0);
  Log("Config: Network [IP: %s, Mcast: %s]", interfaceIp.c_str(), mcastBase.c_str());
  return BindInterfaceByAddress(interfaceIp);
}

// A channel count outside 0..MAX_ASIO_CHANNELS would index past the buffer
// arrays and the FIFOs: it is refused and the previous count stays.
void AsioTavrel::ApplyCount(const char* name, const std::optional<std::uint32_t>& stored,
                            std::int32_t* member) {
  if (!stored) return;
  const auto count = static_cast<std::int32_t>(*stored);
  if (count >= 0 && count <= MAX_ASIO_CHANNELS) {
    *member = count;
    return;
  }
  Log("Config: %s %d refused (allowed 0..%d). Keeping %d.", name, count, MAX_ASIO_CHANNELS, *member);
}

bool AsioTavrel::BindInterfaceByAddress(const std::string& address) {
  if (address.empty() || address == ANY_ADDRESS) {
    Log("Network: Auto-Binding (IP is 0.0.0.0 or empty).");
    return false;
  }
  Log("Network: Attempting to bind to Interface with IP: %s", address.c_str());
  const std::optional<std::uint32_t> wanted = InetPton4(address);
  if (!wanted) {
    Log("Network: Invalid IP string format.");
    return false;
  }
  ControlDeviceAccess& device = *services.device;
  // Closing the binding frees the rings that a streaming audio thread (of this
  // or the other process) reads and writes.
  if (device.IsRunning()) {
    Log("Network: Re-bind skipped while audio is streaming.");
    return false;
  }
  const std::optional<std::uint32_t> found = BindingWithAddress(*wanted);
  // Opening a binding empties its receive-stream table, and the devices
  // announce their streams only every so often: the adapter's own binding stays.
  if (found && device.IsBound() && device.BoundIndex() == *found) {
    Log("Network: Keeping binding %d, already on Interface with IP %s.", static_cast<int>(*found),
        address.c_str());
    return false;
  }
  if (device.IsBound()) {
    Log("Network: Closing previous binding before re-bind.");
    device.CloseDevice();
    device.SetBound(false);
    device.SetBoundIndex(BOUND_INDEX_NONE);
  }
  if (!found) {
    Log("Network: ERROR - Interface with IP %s not found in Kernel list.", address.c_str());
    return false;
  }
  device.QueryBinding(*found);
  if (!device.OpenDevice(device.BindingName(), device.BindingNameLength())) {
    Log("Network: ERROR - Found Interface Index %d but failed to Open Device.", static_cast<int>(*found));
    return false;
  }
  device.SetMulticastEnable(1);
  device.SetBound(true);
  device.SetBoundIndex(static_cast<std::uint8_t>(*found));
  Log("Network: SUCCESS - Bound to Interface Index %d (%s)", static_cast<int>(*found), address.c_str());
  return true;
}

// The index of the first kernel binding whose adapter carries address.
std::optional<std::uint32_t> AsioTavrel::BindingWithAddress(std::uint32_t address) {
  ControlDeviceAccess& device = *services.device;
  for (std::uint32_t i = 0; i < MAX_BINDING_SCAN && device.QueryBinding(i); ++i) {
    if (AddressOfBinding(device.BindingName(), device.BindingNameLength()) == address) return i;
  }
  return std::nullopt;
}

// The IPv4 address of the adapter whose key (the braced part of the device
// name "\DEVICE\{...}") the name carries; 0 when there is none.
std::uint32_t AsioTavrel::AddressOfBinding(const char16_t* deviceName, std::uint32_t lengthBytes) {
  if (deviceName == nullptr) return 0;
  const std::string name = NarrowName(deviceName, lengthBytes);
  const std::size_t open = name.find('{');
  const std::size_t close = name.find('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return 0;
  const std::string key = name.substr(open, close - open + 1);
  for (const platform::AdapterInfo& adapter : services.adapters->Ipv4Adapters().adapters) {
    if (!SameTextIgnoringCase(adapter.name, key)) continue;
    return adapter.unicast.empty() ? 0 : adapter.unicast.front().NetworkOrder();
  }
  return 0;
}

void AsioTavrel::OpenDefaultBinding() {
  ControlDeviceAccess& device = *services.device;
  Log("ASIO: init - No existing binding. Attempting default binding (Index 0).");
  if (!device.QueryBinding(0)) {
    Log("ASIO: init - QueryBinding(0) FAILED. No NICs available?");
    return;
  }
  if (!device.OpenDevice(device.BindingName(), device.BindingNameLength())) {
    Log("ASIO: init - Default binding OpenDevice FAILED.");
    return;
  }
  device.SetBound(true);
  device.SetBoundIndex(0);
  device.SetMulticastEnable(1);
  Log("ASIO: init - Default binding SUCCESS.");
}

// The binding init works on: the control device opened anew when it went
// away, and the default binding when none is open.
bool AsioTavrel::BindForInit() {
  ControlDeviceAccess& device = *services.device;
  if (device.DeviceLost()) ReopenControlDevice();
  if (!device.IsBound()) OpenDefaultBinding();
  if (device.IsBound()) return true;
  Log("ASIO: init - FATAL. Could not bind to any network interface.");
  return false;
}

// A new open of the control device has no binding: the configured adapter is
// chosen again, as the constructor chose it on the lost one.
void AsioTavrel::ReopenControlDevice() {
  Log("ASIO: init - Control device lost. Opening it again.");
  if (!services.device->ReopenDevice()) {
    Log("ASIO: init - Control device re-open FAILED.");
    return;
  }
  BindInterfaceByAddress(interfaceIp);
}

// The kernel sizes the rings only when a binding is opened, from the
// configuration in force then; a binding opened before this configuration
// (the default binding of a fresh session has none at all) is opened again so
// that its rings fit it. Never under a streaming audio thread. step names the
// IASIO call in the log.
bool AsioTavrel::ReopenForRingGeometry(const char* step) {
  ControlDeviceAccess& device = *services.device;
  if (device.RingsMatchConfig()) return true;
  if (device.IsRunning()) {
    Log("ASIO: %s - Rings keep their sizes while audio is streaming.", step);
    return true;
  }
  const std::uint8_t index = device.BoundIndex();
  Log("ASIO: %s - Re-opening binding %d for the configured ring sizes.", step, static_cast<int>(index));
  device.CloseDevice();
  device.SetBound(false);
  device.SetBoundIndex(BOUND_INDEX_NONE);
  if (!device.QueryBinding(index) || !device.OpenDevice(device.BindingName(), device.BindingNameLength())) {
    Log("ASIO: %s - Re-open of binding %d FAILED.", step, static_cast<int>(index));
    return false;
  }
  device.SetBound(true);
  device.SetBoundIndex(index);
  device.SetMulticastEnable(1);
  // Opening cleared the binding's receive groups; the configuration sets them.
  if (!device.SetPacketConfig()) {
    Log("ASIO: %s - Kernel Packet Config FAILED.", step);
    return false;
  }
  return true;
}

// A binding that start opened (the configured adapter changed since init) has
// neither the configuration in force nor rings made for it; it gets both
// before the audio thread maps the rings. The configuration is the one init
// sent: what start read reaches the kernel with the host's reset.
void AsioTavrel::ConfigureReopenedBinding() {
  if (!services.device->SetPacketConfig()) {
    Log("ASIO: start - Kernel Packet Config FAILED.");
    return;
  }
  ReopenForRingGeometry("start");
}
