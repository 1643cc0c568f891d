// The diagnostics block over a fake source: lines, thresholds, order, failure
// lines and the escaping of system texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "AsioTavrelFakes.h"
#include "SystemDiagnostics.h"

namespace {

using asiotest::CapturedLog;

// A source of facts that a test sets through public fields before it runs the block. The defaults
// describe a healthy machine that crosses no threshold, so a test changes only what it is about.
// Queries that no test varies return constants.
class FakeFacts final : public SystemFacts {
 public:
  HostProcessFacts HostProcess() override { return host; }
  bool IsAdministrator() override { return false; }
  std::optional<OsVersionFacts> OsVersion() override { return OsVersionFacts{10, 0, 19045}; }
  BiosQuery Bios() override { return bios; }
  CpuFacts Cpu() override { return {std::string("Test CPU"), 8}; }
  // The first flag is the firmware setting and the second the hypervisor: the block prints them as
  // ENABLED and NO.
  VirtualizationFacts Virtualization() override { return {true, false}; }
  std::optional<MemoryFacts> Memory() override { return memory; }
  std::optional<double> TimerResolutionMs() override { return timerMs; }
  std::uint64_t UptimeMs() override { return uptimeMs; }
  bool PendingReboot() override { return false; }
  PowerPlanFacts PowerPlan() override { return {PowerPlanFacts::Outcome::Named, 0, "Balanced"}; }
  std::optional<DiskFacts> DiskSpace() override { return disk; }
  FirewallFacts Firewall() override {
    // Stands for a check that fails by exception. The antivirus, WiFi and adapter checks come
    // after the firewall, so their lines show whether the block carried on.
    if (firewallThrows) throw std::runtime_error("out of memory");
    return {FirewallFacts::Outcome::Enabled, 0};
  }
  AntivirusQuery Antivirus() override { return antivirus; }
  WifiFacts Wifi() override { return wifi; }
  AdaptersFacts NetworkAdapters() override { return adapters; }

  // The block prints only the file name, Cubase.exe, so the folder part is there to be cut off.
  HostProcessFacts host{1234, "C:\\Hosts\\Cubase.exe", PriorityClass::High};
  // A default BIOS answer adds no line to the block, and neither does an empty adapter list. A
  // default antivirus or WiFi answer does: each reports that nothing was found.
  BiosQuery bios;
  // Sizes are in bytes and printed in units of 1024 * 1024: 1 << 30 becomes 1024 MB. The load is a
  // figure of its own, not worked out from the two sizes, so 40 can stand beside 1 GB free of 16.
  std::optional<MemoryFacts> memory = MemoryFacts{1ull << 30, 16ull << 30, 40};
  std::optional<double> timerMs = 1.0;
  std::uint64_t uptimeMs = 0;
  std::optional<DiskFacts> disk = DiskFacts{100ull << 30, 500ull << 30};
  bool firewallThrows = false;
  AntivirusQuery antivirus;
  WifiFacts wifi;
  AdaptersFacts adapters;
};

// Runs the block over the given facts and returns its lines. The capture is shared by the whole
// program, so the first Take drops what an earlier test left there.
std::vector<std::string> Block(FakeFacts& facts) {
  CapturedLog::Take();
  RunSystemDiagnostics(facts, &CapturedLog::Write);
  return CapturedLog::Take();
}

// Compares whole lines, so a text that is merely part of a longer line does not count as found.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SystemDiagnosticsTest, ChecksRunInOrderBetweenStartAndEnd) {
  FakeFacts facts;
  const std::vector<std::string> lines = Block(facts);
  // The full list is compared, so an unexpected warning or a line out of place fails the test just
  // as a missing one does.
  const std::vector<std::string> expected = {"--- SYSTEM DIAGNOSTICS START ---",
                                             "System: Host Process: Cubase.exe (PID: 1234)",
                                             "        Priority Class: High",
                                             "System: Process Privileges: Standard User",
                                             "System: Windows Version: 10.0 (Build 19045)",
                                             "System: CPU: Test CPU (8 Logical Cores)",
                                             "System: Virtualization Firmware: ENABLED",
                                             "System: Hypervisor Detected: NO",
                                             "System: Memory: 1024 MB Free / 16384 MB Total (Load: 40%)",
                                             "System: Timer Resolution: 1.0000 ms",
                                             "System: Uptime: 0 days, 0 hours, 0 minutes",
                                             "System: Windows Update Pending Reboot: NO",
                                             "System: Active Power Plan: Balanced",
                                             "System: Disk Space: 100.00 GB Free / 500.00 GB Total",
                                             "System: Firewall is ENABLED",
                                             "System: No registered Antivirus found.",
                                             "System: WiFi: No adapters found.",
                                             "--- SYSTEM DIAGNOSTICS END ---"};
  EXPECT_EQ(lines, expected);
}

TEST(SystemDiagnosticsTest, ThresholdsGiveTheirWarnings) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*apply)(FakeFacts&);
    const char* warning;
    bool expected;
  };
  const char* priority = "WARNING: Host process priority is low. Audio dropouts may occur.";
  const char* memory = "WARNING: High Memory Load! Audio glitches may occur.";
  const char* timer = "WARNING: High Timer Resolution (>1ms). Audio jitter likely.";
  const char* uptime = "Note: System has been up for >30 days.";
  const char* disk = "WARNING: Low Disk Space (<5GB). Recording may fail.";
  // The cases stand close to both sides of each limit. A load of 85 is still fine and 86 warns; a
  // timer of exactly 1.0 ms and a disk with exactly 5 GB free stay quiet. Uptime counts in whole
  // days: 30 days and 5 hours are 30, which is not above 30, so 31 days is the first case to give
  // the note.
  const Case cases[] = {
      {"normal priority", [](FakeFacts& f) { f.host.priority = PriorityClass::Normal; }, priority, true},
      {"idle priority", [](FakeFacts& f) { f.host.priority = PriorityClass::Idle; }, priority, true},
      {"below normal", [](FakeFacts& f) { f.host.priority = PriorityClass::BelowNormal; }, priority, false},
      {"high", [](FakeFacts& f) { f.host.priority = PriorityClass::High; }, priority, false},
      {"load 85", [](FakeFacts& f) { f.memory->loadPercent = 85; }, memory, false},
      {"load 86", [](FakeFacts& f) { f.memory->loadPercent = 86; }, memory, true},
      {"timer 1.0", [](FakeFacts& f) { f.timerMs = 1.0; }, timer, false},
      {"timer 15.625", [](FakeFacts& f) { f.timerMs = 15.625; }, timer, true},
      {"30 days 5 h", [](FakeFacts& f) { f.uptimeMs = 30ull * 86400000 + 5 * 3600000; }, uptime, false},
      {"31 days", [](FakeFacts& f) { f.uptimeMs = 31ull * 86400000; }, uptime, true},
      {"4.99 GB",
       [](FakeFacts& f) { f.disk->freeToCallerBytes = static_cast<std::uint64_t>(4.99 * 1073741824.0); },
       disk, true},
      {"5 GB", [](FakeFacts& f) { f.disk->freeToCallerBytes = 5ull << 30; }, disk, false},
  };
  for (const Case& c : cases) {
    // Fresh facts for each case, so that one change cannot trigger a warning in the next.
    FakeFacts facts;
    c.apply(facts);
    EXPECT_EQ(Has(Block(facts), c.warning), c.expected) << c.name;
  }
}

TEST(SystemDiagnosticsTest, AdapterLinesAndSpeeds) {
  FakeFacts facts;
  AdapterFacts up;
  up.up = true;
  // The type number picks the label in brackets: 6 gives Ethernet, 71 gives WiFi, and 131, used
  // further down, falls through to Unknown.
  up.interfaceType = 6;
  up.description = "Intel Ethernet";
  up.ipv4 = "192.168.1.20";
  up.mac = std::array<std::uint8_t, 6>{0x00, 0x1B, 0x21, 0xAB, 0xCD, 0xEF};
  up.gateway = "192.168.1.1";
  // Speeds use decimal units: 10000000000 bits per second print as 10.0 Gbps and 2500000000 as 2.5
  // Gbps, while 100000000 stays below one gigabit and prints as 100 Mbps.
  up.transmitBitsPerSecond = 10000000000ull;
  up.mtu = 1500;
  up.dhcpEnabled = true;
  // Each further adapter is a copy of the first with a few fields changed. This one loses its
  // optional values: a missing IP prints as "No IP", a missing gateway as "None" and a missing MAC
  // as nothing.
  AdapterFacts bare = up;
  bare.interfaceType = 71;
  bare.ipv4.reset();
  bare.gateway.reset();
  bare.mac.reset();
  bare.transmitBitsPerSecond = 100000000;
  bare.multicastDisabled = true;
  // Complete apart from the flag, so only being down can explain why it gets no lines.
  AdapterFacts down = up;
  down.up = false;
  down.description = "Down Adapter";
  AdapterFacts odd = up;
  odd.interfaceType = 131;
  odd.transmitBitsPerSecond = 2500000000ull;
  // The adapter that is down stands between two that are up, so skipping it must not end the loop
  // or leave a stray separator.
  facts.adapters.adapters = {up, down, bare, odd};
  const std::vector<std::string> lines = Block(facts);
  // Values are padded so that the first bars line up: 16 places after IP and GW, 15 after MTU,
  // whose label is one character longer.
  const std::vector<std::string> expected = {"System: Interface: [Ethernet] Intel Ethernet",
                                             "        IP: 192.168.1.20    | MAC: 00-1B-21-AB-CD-EF",
                                             "        GW: 192.168.1.1     | Speed: 10.0 Gbps",
                                             "        MTU: 1500           | DHCP: YES | Multicast: Active",
                                             std::string(50, '-'),
                                             "System: Interface: [WiFi] Intel Ethernet",
                                             "        IP: No IP           | MAC: ",
                                             "        GW: None            | Speed: 100 Mbps",
                                             "        MTU: 1500           | DHCP: YES | Multicast: DISABLED",
                                             std::string(50, '-'),
                                             "System: Interface: [Unknown] Intel Ethernet",
                                             "        IP: 192.168.1.20    | MAC: 00-1B-21-AB-CD-EF",
                                             "        GW: 192.168.1.1     | Speed: 2.5 Gbps",
                                             "        MTU: 1500           | DHCP: YES | Multicast: Active",
                                             std::string(50, '-'),
                                             "--- SYSTEM DIAGNOSTICS END ---"};
  // Adapters are the last check, so only the tail is compared: three adapters of five lines each
  // and the end line make 16. With fewer lines, the iterator below would point before the start of
  // the vector.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expected.size()), lines.end()),
            expected);
}

TEST(SystemDiagnosticsTest, FailureLinesAndTheEndLineAlwaysLast) {
  FakeFacts facts;
  facts.memory.reset();
  facts.bios.outcome = QueryOutcome::TimedOut;
  facts.antivirus.outcome = QueryOutcome::ConnectFailed;
  facts.wifi.outcome = WifiFacts::Outcome::ServiceInactive;
  facts.wifi.code = 1062;
  facts.adapters.failed = true;
  // The other failures are reported as values; this one is thrown, and the end line must still
  // follow.
  facts.firewallThrows = true;
  const std::vector<std::string> lines = Block(facts);
  // Looks for each line anywhere in the block, as the order has a test of its own.
  for (const char* line :
       {"System: Failed to retrieve memory status.", "System: BIOS query did not answer in time.",
        "System: Could not connect to WMI SecurityCenter2 (Server OS?)",
        "System: WiFi Service not active (Code: 1062)", "System: Failed to get network adapters."}) {
    EXPECT_TRUE(Has(lines, line)) << line;
  }
  EXPECT_EQ(lines.back(), "--- SYSTEM DIAGNOSTICS END ---");
}

TEST(SystemDiagnosticsTest, SystemTextsAreDataWithControlCharactersEscaped) {
  FakeFacts facts;
  // The percent signs must come out unchanged, which shows that the name is never used as a format
  // string. The line feed and the escape character become \x0A and \x1B, so a network name cannot
  // start a log line of its own or send terminal codes.
  facts.wifi.interfaces = {{true, WifiInterfaceFacts::Ssid::Named, "%s%n\nfake\x1b[0m"},
                           {true, WifiInterfaceFacts::Ssid::Hidden, ""},
                           {true, WifiInterfaceFacts::Ssid::Unknown, ""}};
  // A path with forward slashes is also cut to its file name, and the carriage return at its end
  // is printed as \x0D.
  facts.host.executablePath = "/usr/bin/host%d\r";
  const std::vector<std::string> lines = Block(facts);
  EXPECT_TRUE(Has(lines, "System: WiFi: CONNECTED to \"%s%n\\x0Afake\\x1B[0m\""))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "System: WiFi: CONNECTED (Hidden SSID)"));
  EXPECT_TRUE(Has(lines, "System: WiFi: CONNECTED (Unknown SSID)"));
  EXPECT_TRUE(Has(lines, "System: Host Process: host%d\\x0D (PID: 1234)"));
}

TEST(SystemDiagnosticsTest, TheSystemsOwnSourceWritesAWholeBlock) {
  CapturedLog::Take();
  // No facts are passed in, so the block asks the real system. Its answers differ between
  // machines, which is why only the frame, a minimum length and the start of the host line are
  // checked.
  SystemDiagnosticsBlock(&CapturedLog::Write).Run();
  const std::vector<std::string> lines = CapturedLog::Take();
  // Stops the test on a short block, so that front(), back() and lines[1] below refer to lines
  // that exist.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "--- SYSTEM DIAGNOSTICS START ---");
  EXPECT_EQ(lines.back(), "--- SYSTEM DIAGNOSTICS END ---");
  EXPECT_TRUE(lines[1].starts_with("System: Host Process: ")) << lines[1];
}

}  // namespace
