#pragma once
// The diagnostics block that every driver object writes to the log when it is
// built: what the machine, the network adapters and the host process look
// like, so that a support reader sees at once what the audio runs on. The
// facts come from a source (the real system, or a fake in tests); this file's
// block turns them into the lines, thresholds and failure lines. Nothing reads
// the results and nothing here fails the construction.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AsioTavrelServices.h"

enum class PriorityClass { Realtime, High, AboveNormal, Normal, BelowNormal, Idle };

struct HostProcessFacts {
  std::uint32_t processId = 0;
  std::string executablePath;  // empty when unknown
  PriorityClass priority = PriorityClass::Normal;
};

struct OsVersionFacts {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};

struct BiosFacts {
  std::string manufacturer;
  std::string version;
  std::string releaseDate;  // yyyymmdd...; cut to 8 characters in the line
};

// A query of the system's management service, answered in bounded time.
enum class QueryOutcome {
  Answered,
  LocatorFailed,   // the service could not be reached (code holds the error)
  ConnectFailed,   // the namespace is not there
  SecurityFailed,  // the call security could not be set
  QueryFailed,
  TimedOut,  // no answer within the bound
};

struct BiosQuery {
  QueryOutcome outcome = QueryOutcome::Answered;
  std::vector<BiosFacts> rows;
};

struct CpuFacts {
  std::optional<std::string> name;
  std::uint32_t logicalCores = 0;
};

struct VirtualizationFacts {
  bool firmwareEnabled = false;
  bool hypervisorPresent = false;
};

struct MemoryFacts {
  std::uint64_t availableBytes = 0;
  std::uint64_t totalBytes = 0;
  std::uint32_t loadPercent = 0;
};

struct PowerPlanFacts {
  enum class Outcome { Named, SchemeFailed, NameReadFailed, EmptyName } outcome = Outcome::Named;
  std::uint32_t error = 0;
  std::string name;
};

struct DiskFacts {
  std::uint64_t freeToCallerBytes = 0;
  std::uint64_t totalBytes = 0;
};

struct FirewallFacts {
  enum class Outcome { Enabled, Disabled, ManagerFailed, Unknown } outcome = Outcome::Unknown;
  std::uint32_t error = 0;
};

struct AntivirusQuery {
  QueryOutcome outcome = QueryOutcome::Answered;
  std::uint32_t error = 0;
  std::vector<std::string> products;
};

struct WifiInterfaceFacts {
  bool connected = false;
  enum class Ssid { Unknown, Hidden, Named } ssid = Ssid::Unknown;
  std::string ssidText;
};

struct WifiFacts {
  enum class Outcome { Listed, ServiceInactive, EnumFailed } outcome = Outcome::Listed;
  std::uint32_t code = 0;
  std::vector<WifiInterfaceFacts> interfaces;
};

struct AdapterFacts {
  bool up = false;
  std::uint32_t interfaceType = 0;  // IANA ifType: 6 Ethernet, 71 WiFi, 24 loopback
  std::string description;
  std::optional<std::string> ipv4;
  std::optional<std::array<std::uint8_t, 6>> mac;
  std::optional<std::string> gateway;
  std::uint64_t transmitBitsPerSecond = 0;
  std::uint32_t mtu = 0;
  bool dhcpEnabled = false;
  bool multicastDisabled = false;
};

struct AdaptersFacts {
  bool failed = false;
  std::vector<AdapterFacts> adapters;  // in the system's order, down ones included
};

// One method per check, in the order the block runs them.
class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  virtual HostProcessFacts HostProcess() = 0;
  virtual bool IsAdministrator() = 0;
  virtual std::optional<OsVersionFacts> OsVersion() = 0;
  virtual BiosQuery Bios() = 0;
  virtual CpuFacts Cpu() = 0;
  virtual VirtualizationFacts Virtualization() = 0;
  virtual std::optional<MemoryFacts> Memory() = 0;
  // The current timer resolution in ms; none when it cannot be asked.
  virtual std::optional<double> TimerResolutionMs() = 0;
  virtual std::uint64_t UptimeMs() = 0;
  virtual bool PendingReboot() = 0;
  virtual PowerPlanFacts PowerPlan() = 0;
  virtual std::optional<DiskFacts> DiskSpace() = 0;
  virtual FirewallFacts Firewall() = 0;
  virtual AntivirusQuery Antivirus() = 0;
  virtual WifiFacts Wifi() = 0;
  virtual AdaptersFacts NetworkAdapters() = 0;
};

// Writes the whole block, from its start line to its end line.
void RunSystemDiagnostics(SystemFacts& facts, LogFunction log);

// The system's own facts (Windows: the system's services with bounded waits;
// Linux: /proc, /sys and the OS layer), for one block.
std::unique_ptr<SystemFacts> MakeSystemFacts();

class SystemDiagnosticsBlock final : public SystemDiagnostics {
 public:
  explicit SystemDiagnosticsBlock(LogFunction log) : log_(log) {}
  void Run() override;

 private:
  LogFunction log_;
};
