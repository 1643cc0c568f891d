/*
 * Writes a report on the host process and the machine to a log, one short check per topic between
 * a start and an end line. The checks read their facts through SystemFacts and decide only wording
 * and warnings; they keep no state between them, so their order matters just for the order of the
 * lines. Names and other text from the machine go through Escaped and are passed as arguments, not
 * as the format. Where a fact is missing, some checks log a failure line and others stay silent.
 */
#include "SystemDiagnostics.h"

#include "SystemText.h"

namespace {

// Compared with a strict greater-than: 85 percent logs no warning, 86 does.
constexpr std::uint32_t MEMORY_LOAD_WARNING_PERCENT = 85;
constexpr double TIMER_WARNING_MS = 1.1;
constexpr std::uint64_t UPTIME_NOTE_DAYS = 30;
constexpr double DISK_WARNING_GB = 5.0;
// 1024 to the third power, so the 5.0 limit is 5368709120 bytes.
constexpr double BYTES_PER_GB = 1073741824.0;
constexpr std::uint64_t MS_PER_DAY = 86400000;

// Returns a temporary, whose c_str() lives until the log call it is written in has ended; keep it
// inside that expression.
std::string Escaped(const std::string& text) { return EscapeControlCharacters(text); }

const char* PriorityText(PriorityClass priority) {
  switch (priority) {
    case PriorityClass::Realtime:
      return "Realtime";
    case PriorityClass::High:
      return "High";
    case PriorityClass::AboveNormal:
      return "Above Normal";
    case PriorityClass::BelowNormal:
      return "Below Normal";
    case PriorityClass::Idle:
      return "Idle";
    case PriorityClass::Normal:
      // Leaves the switch for the shared return, which also serves a value outside the
      // enumerators.
      break;
  }
  return "Normal";
}

void DiagHostProcess(SystemFacts& facts, LogFunction log) {
  const HostProcessFacts host = facts.HostProcess();
  std::string name = host.executablePath.empty() ? "Unknown Process" : host.executablePath;
  // Cuts at the last separator of either kind: C:\Apps\host.exe gives host.exe, and a path without
  // one stays whole.
  if (const std::size_t cut = name.find_last_of("\\/"); cut != std::string::npos) name.erase(0, cut + 1);
  log("System: Host Process: %s (PID: %lu)", Escaped(name).c_str(),
      static_cast<unsigned long>(host.processId));
  log("        Priority Class: %s", PriorityText(host.priority));
  if (host.priority == PriorityClass::Normal || host.priority == PriorityClass::Idle) {
    log("WARNING: Host process priority is low. Audio dropouts may occur.");
  }
}

void DiagPrivileges(SystemFacts& facts, LogFunction log) {
  log(facts.IsAdministrator() ? "System: Process Privileges: ADMINISTRATOR"
                              : "System: Process Privileges: Standard User");
}

void DiagWindowsVersion(SystemFacts& facts, LogFunction log) {
  const std::optional<OsVersionFacts> version = facts.OsVersion();
  if (!version) {
    log("System: Could not determine exact Windows version.");
    return;
  }
  log("System: Windows Version: %lu.%lu (Build %lu)", static_cast<unsigned long>(version->major),
      static_cast<unsigned long>(version->minor), static_cast<unsigned long>(version->build));
}

// A query that does not answer leaves a line; any other failure leaves none.
void DiagBios(SystemFacts& facts, LogFunction log) {
  const BiosQuery bios = facts.Bios();
  if (bios.outcome == QueryOutcome::TimedOut) {
    log("System: BIOS query did not answer in time.");
    return;
  }
  for (const BiosFacts& row : bios.rows) {
    // The date is cut to its first eight characters, 20230415000000 to 20230415; a shorter text is
    // kept whole.
    log("System: BIOS: %s (Ver: %s) Date: %s", Escaped(row.manufacturer).c_str(),
        Escaped(row.version).c_str(), Escaped(row.releaseDate.substr(0, 8)).c_str());
  }
}

void DiagCpu(SystemFacts& facts, LogFunction log) {
  const CpuFacts cpu = facts.Cpu();
  // Only a missing name is replaced; an empty one is printed as it is.
  log("System: CPU: %s (%lu Logical Cores)", Escaped(cpu.name.value_or("Unknown Processor")).c_str(),
      static_cast<unsigned long>(cpu.logicalCores));
}

void DiagVirtualization(SystemFacts& facts, LogFunction log) {
  const VirtualizationFacts virtualization = facts.Virtualization();
  log(virtualization.firmwareEnabled ? "System: Virtualization Firmware: ENABLED"
                                     : "System: Virtualization Firmware: Disabled");
  log(virtualization.hypervisorPresent ? "System: Hypervisor Detected: YES (Latency may be affected)"
                                       : "System: Hypervisor Detected: NO");
}

void DiagMemory(SystemFacts& facts, LogFunction log) {
  const std::optional<MemoryFacts> memory = facts.Memory();
  if (!memory) {
    log("System: Failed to retrieve memory status.");
    return;
  }
  // Shifting by 20 divides by 1048576 and drops the rest: 17179869184 bytes print as 16384 MB.
  log("System: Memory: %llu MB Free / %llu MB Total (Load: %lu%%)",
      static_cast<unsigned long long>(memory->availableBytes >> 20),
      static_cast<unsigned long long>(memory->totalBytes >> 20),
      static_cast<unsigned long>(memory->loadPercent));
  if (memory->loadPercent > MEMORY_LOAD_WARNING_PERCENT)
    log("WARNING: High Memory Load! Audio glitches may occur.");
}

void DiagTimerResolution(SystemFacts& facts, LogFunction log) {
  const std::optional<double> resolution = facts.TimerResolutionMs();
  // No reading, no line, unlike the memory check, which reports its failure.
  if (!resolution) return;
  log("System: Timer Resolution: %.4f ms", *resolution);
  if (*resolution > TIMER_WARNING_MS) log("WARNING: High Timer Resolution (>1ms). Audio jitter likely.");
}

void DiagUptime(SystemFacts& facts, LogFunction log) {
  const std::uint64_t ms = facts.UptimeMs();
  // Whole days are cut off, not rounded. 90061000 ms gives 1 day, then 25 % 24 = 1 hour and 1501 %
  // 60 = 1 minute.
  const std::uint64_t days = ms / MS_PER_DAY;
  log("System: Uptime: %llu days, %llu hours, %llu minutes", static_cast<unsigned long long>(days),
      static_cast<unsigned long long>(ms / 3600000 % 24), static_cast<unsigned long long>(ms / 60000 % 60));
  // Days are whole, so 30 days and 23 hours bring no note; it starts at 31 days.
  if (days > UPTIME_NOTE_DAYS) log("Note: System has been up for >30 days.");
}

void DiagPendingReboot(SystemFacts& facts, LogFunction log) {
  log(facts.PendingReboot() ? "System: Windows Update Pending Reboot: YES (Performance may be degraded)"
                            : "System: Windows Update Pending Reboot: NO");
}

void DiagPowerPlan(SystemFacts& facts, LogFunction log) {
  const PowerPlanFacts plan = facts.PowerPlan();
  switch (plan.outcome) {
    case PowerPlanFacts::Outcome::Named:
      log("System: Active Power Plan: %s", Escaped(plan.name).c_str());
      break;
    case PowerPlanFacts::Outcome::SchemeFailed:
      log("System: Failed to get Active Power Scheme (Error: %lu)", static_cast<unsigned long>(plan.error));
      break;
    case PowerPlanFacts::Outcome::NameReadFailed:
      log("System: Failed to read Power Plan name.");
      break;
    // The read worked but gave nothing to print, so the report has no power plan line.
    case PowerPlanFacts::Outcome::EmptyName:
      break;
  }
}

void DiagDiskSpace(SystemFacts& facts, LogFunction log) {
  const std::optional<DiskFacts> disk = facts.DiskSpace();
  if (!disk) return;
  const double freeGb = static_cast<double>(disk->freeToCallerBytes) / BYTES_PER_GB;
  log("System: Disk Space: %.2f GB Free / %.2f GB Total", freeGb,
      static_cast<double>(disk->totalBytes) / BYTES_PER_GB);
  // Tests the unrounded value: 4.996 GB is printed as 5.00 and still warns.
  if (freeGb < DISK_WARNING_GB) log("WARNING: Low Disk Space (<5GB). Recording may fail.");
}

void DiagFirewall(SystemFacts& facts, LogFunction log) {
  const FirewallFacts firewall = facts.Firewall();
  switch (firewall.outcome) {
    case FirewallFacts::Outcome::Enabled:
      log("System: Firewall is %s", "ENABLED");
      break;
    case FirewallFacts::Outcome::Disabled:
      log("System: Firewall is %s", "DISABLED");
      break;
    case FirewallFacts::Outcome::ManagerFailed:
      log("System: Failed to query Firewall status (HR: 0x%X)", static_cast<unsigned>(firewall.error));
      break;
    case FirewallFacts::Outcome::Unknown:
      break;
  }
}

void DiagAntivirus(SystemFacts& facts, LogFunction log) {
  const AntivirusQuery antivirus = facts.Antivirus();
  switch (antivirus.outcome) {
    case QueryOutcome::Answered:
      for (const std::string& product : antivirus.products) {
        log("System: Detected Antivirus: %s", Escaped(product).c_str());
      }
      // An answer with an empty list is a result of its own, told apart from failures by the
      // outcome.
      if (antivirus.products.empty()) log("System: No registered Antivirus found.");
      break;
    case QueryOutcome::LocatorFailed:
      log("System: Failed to create IWbemLocator (0x%X)", static_cast<unsigned>(antivirus.error));
      break;
    case QueryOutcome::ConnectFailed:
      log("System: Could not connect to WMI SecurityCenter2 (Server OS?)");
      break;
    // The only failure here that leaves no line.
    case QueryOutcome::SecurityFailed:
      break;
    case QueryOutcome::QueryFailed:
      log("System: WMI Query failed.");
      break;
    case QueryOutcome::TimedOut:
      log("System: Antivirus query did not answer in time.");
      break;
  }
}

void DiagWifi(SystemFacts& facts, LogFunction log) {
  const WifiFacts wifi = facts.Wifi();
  // Failures are ruled out first, so that an empty list below really means no adapters.
  if (wifi.outcome == WifiFacts::Outcome::ServiceInactive) {
    log("System: WiFi Service not active (Code: %lu)", static_cast<unsigned long>(wifi.code));
    return;
  }
  if (wifi.outcome == WifiFacts::Outcome::EnumFailed) {
    log("System: Failed to enum WiFi interfaces (Code: %lu)", static_cast<unsigned long>(wifi.code));
    return;
  }
  if (wifi.interfaces.empty()) {
    log("System: WiFi: No adapters found.");
    return;
  }
  // Needed for the closing line, which appears only when every adapter was skipped.
  bool anyConnected = false;
  for (const WifiInterfaceFacts& wlan : wifi.interfaces) {
    if (!wlan.connected) continue;
    anyConnected = true;
    switch (wlan.ssid) {
      case WifiInterfaceFacts::Ssid::Unknown:
        log("System: WiFi: CONNECTED (Unknown SSID)");
        break;
      case WifiInterfaceFacts::Ssid::Hidden:
        log("System: WiFi: CONNECTED (Hidden SSID)");
        break;
      case WifiInterfaceFacts::Ssid::Named:
        // Cut to 32 before escaping, the longest SSID the standard allows, as escaping may
        // lengthen the text.
        log("System: WiFi: CONNECTED to \"%s\"", Escaped(wlan.ssidText.substr(0, 32)).c_str());
        break;
    }
  }
  if (!anyConnected) log("System: WiFi: Adapters present but NOT connected.");
}

// The numbers are the interface types IANA assigns; others, such as that of a tunnel, print as
// Unknown.
const char* AdapterTypeText(std::uint32_t type) {
  switch (type) {
    case 6:
      return "Ethernet";
    case 71:
      return "WiFi";
    case 24:
      return "Loopback";
    default:
      return "Unknown";
  }
}

std::string MacText(const std::optional<std::array<std::uint8_t, 6>>& mac) {
  // Without an address the field is empty, not a row of zeros.
  if (!mac) return {};
  // Six pairs and five dashes make 17 characters, plus the terminating zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", (*mac)[0], (*mac)[1], (*mac)[2],
                (*mac)[3], (*mac)[4], (*mac)[5]);
  return text;
}

// 1000 Mbit/s and more in Gbps with one decimal, less in whole Mbps.
std::string SpeedText(std::uint64_t bitsPerSecond) {
  const double mbps = static_cast<double>(bitsPerSecond) / 1000000.0;
  char text[32];
  // The choice falls before rounding: 2500000000 bit/s prints 2.5 Gbps, 100000000 prints 100 Mbps,
  // and 999600000 prints 1000 Mbps.
  if (mbps >= 1000.0) {
    std::snprintf(text, sizeof text, "%.1f Gbps", mbps / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%.0f Mbps", mbps);
  }
  return text;
}

void DiagNetworkAdapters(SystemFacts& facts, LogFunction log) {
  const AdaptersFacts list = facts.NetworkAdapters();
  // A failed query is kept apart from an empty list, which prints nothing.
  if (list.failed) {
    log("System: Failed to get network adapters.");
    return;
  }
  for (const AdapterFacts& adapter : list.adapters) {
    // Adapters that are down are left out; the rest give four lines of detail and a rule.
    if (!adapter.up) continue;
    log("System: Interface: [%s] %s", AdapterTypeText(adapter.interfaceType),
        Escaped(adapter.description).c_str());
    // %-15s pads to the longest dotted IPv4 text, 15 characters, so that the right-hand columns
    // line up.
    log("        IP: %-15s | MAC: %s", Escaped(adapter.ipv4.value_or("No IP")).c_str(),
        MacText(adapter.mac).c_str());
    log("        GW: %-15s | Speed: %s", Escaped(adapter.gateway.value_or("None")).c_str(),
        SpeedText(adapter.transmitBitsPerSecond).c_str());
    log("        MTU: %-14lu | DHCP: %s | Multicast: %s", static_cast<unsigned long>(adapter.mtu),
        adapter.dhcpEnabled ? "YES" : "NO", adapter.multicastDisabled ? "DISABLED" : "Active");
    log("%s", "--------------------------------------------------");
  }
}

}  // namespace

void RunSystemDiagnostics(SystemFacts& facts, LogFunction log) {
  log("--- SYSTEM DIAGNOSTICS START ---");
  // The list fixes the order of the report. Every entry needs the same signature, or the braced
  // list has no common type.
  for (const auto check :
       {DiagHostProcess, DiagPrivileges, DiagWindowsVersion, DiagBios, DiagCpu, DiagVirtualization,
        DiagMemory, DiagTimerResolution, DiagUptime, DiagPendingReboot, DiagPowerPlan, DiagDiskSpace,
        DiagFirewall, DiagAntivirus, DiagWifi, DiagNetworkAdapters}) {
    // A check that cannot finish (out of memory, say) leaves out its lines only.
    try {
      // What a check logged before it threw stays in the log, and the next check still runs.
      check(facts, log);
    } catch (...) {
    }
  }
  log("--- SYSTEM DIAGNOSTICS END ---");
}

void SystemDiagnosticsBlock::Run() {
  // A new facts object is made for each run and destroyed at its end.
  const std::unique_ptr<SystemFacts> facts = MakeSystemFacts();
  RunSystemDiagnostics(*facts, log_);
}
