#pragma once
// What the driver object asks of the world around it. The creation function
// wires the real ones; tests hand in fakes or the real driver on the kernel
// model, through the same seams.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AudioEngine.h"
#include "AudioTransport.h"
#include "WendrixRecords.h"
#include "platform/Adapters.h"

// The control device and the state bytes that the (at most two) processes of
// the session share. Every request returns whether the kernel did it; a process
// without a slot fails every request and has no shared packet configuration.
class ControlDeviceAccess {
 public:
  virtual ~ControlDeviceAccess() = default;

  virtual bool IsBound() = 0;
  virtual void SetBound(bool bound) = 0;
  virtual std::uint8_t BoundIndex() = 0;
  virtual void SetBoundIndex(std::uint8_t index) = 0;
  virtual bool IsRunning() = 0;
  virtual void SetRunning(bool running) = 0;

  // Loads the description of binding index; false past the last one. The name
  // is then what BindingName points to (UTF-16, BindingNameLength bytes).
  virtual bool QueryBinding(std::uint32_t index) = 0;
  virtual const char16_t* BindingName() = 0;
  virtual std::uint32_t BindingNameLength() = 0;
  virtual bool OpenDevice(const char16_t* name, std::uint32_t length) = 0;
  virtual bool CloseDevice() = 0;
  virtual bool SetMulticastEnable(std::uint8_t value) = 0;
  virtual bool SetTxEnable(std::uint8_t value) = 0;

  // The shared packet configuration; null in a process without a slot.
  virtual wendrix::PacketConfig* Config() = 0;
  // Sends Config() to the kernel; sets its Valid byte on success.
  virtual bool SetPacketConfig() = 0;

  // Whether the open binding's rings were made for the geometry of Config();
  // false when that is not known.
  virtual bool RingsMatchConfig() = 0;

  // The control device went away under the open file (a request or the
  // receive wait found it gone); any thread may ask.
  virtual bool DeviceLost() = 0;
  // Opens the control device anew (or takes the other process's newer open);
  // the new file has no binding. True when a usable file is held afterwards.
  virtual bool ReopenDevice() = 0;
};

// The seven stored values the driver reads, as the settings key holds them; an
// absent or unreadable value is empty. keyOpened is false when there is no key.
struct StoredDriverValues {
  bool keyOpened = false;
  std::optional<std::uint32_t> sampleRate;
  std::optional<std::uint32_t> bufferSize;
  std::optional<std::uint32_t> inputChannels;
  std::optional<std::uint32_t> outputChannels;
  std::optional<std::uint32_t> txEnable;
  std::optional<std::string> interfaceIp;
  std::optional<std::string> mcastBase;
};

class DriverSettingsSource {
 public:
  virtual ~DriverSettingsSource() = default;
  virtual StoredDriverValues Read() = 0;
};

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  virtual platform::AdapterList Ipv4Adapters() = 0;
};

// The agent program: started when absent, asked for its configuration window.
class AgentStarter {
 public:
  virtual ~AgentStarter() = default;
  virtual void EnsureRunning() = 0;
  virtual void OpenControlPanel() = 0;
};

class SystemDiagnostics {
 public:
  virtual ~SystemDiagnostics() = default;
  virtual void Run() = 0;
};

class DriverClock {
 public:
  virtual ~DriverClock() = default;
  virtual void SleepMs(std::uint32_t ms) = 0;
};

// The names of the two named objects; tests under Windows, where names are not
// moved under a test root, give names of their own.
struct AsioTavrelNames {
  std::string exclusiveLock = "Local\\KemvoASIO_ExclusiveLock";
  std::string configEvent = "Global\\Kemvo_ConfigChanged";
};

struct AsioTavrelServices {
  std::shared_ptr<ControlDeviceAccess> device;
  std::shared_ptr<AudioTransport> transport;  // the audio thread's requests
  std::shared_ptr<DriverSettingsSource> settings;
  std::shared_ptr<AdapterSource> adapters;
  std::shared_ptr<AgentStarter> agent;
  std::shared_ptr<SystemDiagnostics> diagnostics;
  std::shared_ptr<DriverClock> clock;
  LogFunction log = nullptr;  // WriteLog's signature; any thread may call it
  AsioTavrelNames names;
};
