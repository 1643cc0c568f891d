// The diagnostics' facts on Linux: the same checks as on Windows, answered
// from /proc, /sys and the OS layer. Where Linux has no counterpart the answer
// is the one Windows gives when the thing is absent.

// net/if.h first: linux/wireless.h then leaves out what it already declared.
#include <net/if.h>
// clang-format off
#include <linux/wireless.h>
// clang-format on
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "SystemDiagnostics.h"
#include "platform/Adapters.h"
#include "platform/Process.h"

namespace {

// Gives the first line alone, without its line end, which suits the one-value files of /proc and
// /sys. None means the file could not be opened; a file that opens but is empty gives an empty
// string, and PowerPlan and Firewall treat the two cases differently.
std::optional<std::string> FileText(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text;
  std::getline(file, text);
  return text;
}

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

// "key<blanks>: value" lines of /proc/cpuinfo and /proc/meminfo.
std::optional<std::string> FieldOf(const char* path, std::string_view key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // The key must be the whole name, not just the start of one: asked for "model", the line
    // "model name : X" passes the first test, but the first non-blank after the key is "n" and not
    // the colon, so the line is skipped.
    if (!line.starts_with(key)) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || line.find_first_not_of(" \t", key.size()) != colon) continue;
    // A field with nothing after its colon gives an empty string, so none is left to mean that the
    // file or the field is missing. The first matching line wins, which for /proc/cpuinfo is the
    // first processor listed.
    const std::size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

// Compares whole words, so "svm" is not found in a longer flag such as "svm_lock". The file is
// read again on each call, and a missing flags line counts as the flag being absent.
bool HasCpuFlag(const std::string& flag) {
  const std::optional<std::string> flags = FieldOf("/proc/cpuinfo", "flags");
  if (!flags) return false;
  std::istringstream words(*flags);
  std::string word;
  while (words >> word) {
    if (word == flag) return true;
  }
  return false;
}

std::optional<std::uint64_t> MeminfoBytes(std::string_view key) {
  const std::optional<std::string> value = FieldOf("/proc/meminfo", key);
  if (!value) return std::nullopt;
  // The kernel gives these values in kB. strtoull stops at the blank before the unit, so "16384
  // kB" gives 16384 * 1024 = 16777216 bytes.
  return std::strtoull(value->c_str(), nullptr, 10) * 1024;
}

// Owns a datagram socket that carries no traffic and serves only as the handle for interface
// ioctls. Copying is barred because two owners would close the same descriptor twice.
// Close-on-exec keeps the descriptor out of programs the host starts.
class Socket {
 public:
  // A failure is kept as a negative fd rather than reported here, so whoever uses fd() has to test
  // it first.
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The interface name of an OS-layer adapter, "{<ifname>}".
std::string InterfaceName(const platform::AdapterInfo& adapter) {
  const std::string& name = adapter.name;
  // "{eth0}" becomes "eth0". A name without both braces, or the bare "{}", comes back unchanged.
  return name.size() > 2 && name.front() == '{' && name.back() == '}' ? name.substr(1, name.size() - 2)
                                                                      : name;
}

// Sends one interface ioctl and tells whether answer holds its result. The result fields of ifreq
// share one union, so a caller reusing the same answer must read its field before the next
// request.
bool InterfaceRequest(const Socket& probe, unsigned long request, const std::string& ifname, ifreq& answer) {
  // Clearing the whole structure also supplies the zero that ends the name, as the memcpy leaves
  // it out. The length test keeps at least one byte free for it; a longer name is refused, since a
  // shortened one could mean another interface.
  answer = {};
  if (ifname.size() >= sizeof answer.ifr_name) return false;
  std::memcpy(answer.ifr_name, ifname.c_str(), ifname.size());
  return probe.fd() >= 0 && ::ioctl(probe.fd(), request, &answer) == 0;
}

// None means the interface did not answer; an empty string means it answered without a name. Wifi
// turns the first into Unknown and the second into Hidden.
std::optional<std::string> Ssid(const Socket& probe, const std::string& ifname) {
  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  iwreq request{};
  if (ifname.size() >= sizeof request.ifr_name) return std::nullopt;
  std::memcpy(request.ifr_name, ifname.c_str(), ifname.size());
  // The driver writes through this pointer into essid, and length tells it how much room there is.
  // On return length holds the size of the name, so it is limited again before the copy and cannot
  // reach past the buffer.
  request.u.essid.pointer = essid;
  request.u.essid.length = IW_ESSID_MAX_SIZE;
  if (probe.fd() < 0 || ::ioctl(probe.fd(), SIOCGIWESSID, &request) != 0) return std::nullopt;
  return std::string(essid, std::min<std::size_t>(request.u.essid.length, IW_ESSID_MAX_SIZE));
}

class LinuxSystemFacts final : public SystemFacts {
 public:
  HostProcessFacts HostProcess() override {
    HostProcessFacts host;
    host.processId = platform::CurrentProcessId();
    host.executablePath = platform::ExecutablePath().value_or("");
    host.priority = Priority();
    return host;
  }

  bool IsAdministrator() override { return ::geteuid() == 0; }

  // The kernel's release "major.minor.patch-..." in the version's places.
  std::optional<OsVersionFacts> OsVersion() override {
    utsname name{};
    if (::uname(&name) != 0) return std::nullopt;
    OsVersionFacts version;
    unsigned major = 0, minor = 0, patch = 0;
    // Two numbers are enough, since a release may lack the third; patch then keeps its 0.
    // "6.1.55-generic" gives 6, 1 and 55, the text after the third number being ignored.
    if (std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch) < 2) return std::nullopt;
    version.major = major;
    version.minor = minor;
    version.build = patch;
    return version;
  }

  // The firmware's date is "mm/dd/yyyy" there; the line wants yyyymmdd.
  BiosQuery Bios() override {
    BiosQuery bios;
    const auto vendor = FileText("/sys/class/dmi/id/bios_vendor");
    const auto version = FileText("/sys/class/dmi/id/bios_version");
    const auto date = FileText("/sys/class/dmi/id/bios_date");
    // With neither vendor nor version the result is an answered query with no rows, not a failure.
    // One of the two is enough for a row, the other staying empty.
    if (!vendor && !version) return bios;
    std::string dateText;
    // "03/15/2021" is put together from positions 6, 0 and 3 as "20210315". A date of another
    // length is left empty rather than cut at the wrong places.
    if (date && date->size() == 10) dateText = date->substr(6, 4) + date->substr(0, 2) + date->substr(3, 2);
    bios.rows.push_back({vendor.value_or(""), version.value_or(""), dateText});
    return bios;
  }

  CpuFacts Cpu() override {
    CpuFacts cpu;
    cpu.name = FieldOf("/proc/cpuinfo", "model name");
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell, which would become a huge count in the unsigned field,
    // so it is turned into 0.
    cpu.logicalCores = online > 0 ? static_cast<std::uint32_t>(online) : 0;
    return cpu;
  }

  VirtualizationFacts Virtualization() override {
    // Either vendor's flag will do: vmx is Intel's and svm is AMD's. The hypervisor flag shows up
    // when the system itself runs as a guest.
    return {HasCpuFlag("vmx") || HasCpuFlag("svm"), HasCpuFlag("hypervisor")};
  }

  // The load as Windows counts it: the share of physical memory not available.
  std::optional<MemoryFacts> Memory() override {
    const auto total = MeminfoBytes("MemTotal");
    const auto available = MeminfoBytes("MemAvailable");
    if (!total || !available || *total == 0) return std::nullopt;
    MemoryFacts memory;
    memory.totalBytes = *total;
    memory.availableBytes = *available;
    // The limit on available keeps the unsigned subtraction from wrapping, and the zero total was
    // turned away above. With 16 GiB in all and 4 GiB available this is 12 * 100 / 16 = 75;
    // fractions are cut off.
    memory.loadPercent = static_cast<std::uint32_t>((*total - std::min(*available, *total)) * 100 / *total);
    return memory;
  }

  std::optional<double> TimerResolutionMs() override {
    timespec resolution{};
    if (::clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return std::nullopt;
    // Seconds and nanoseconds both go to milliseconds: a resolution of 1 ns gives 0.000001, and
    // one of 4000000 ns gives 4.0.
    return static_cast<double>(resolution.tv_sec) * 1000.0 + static_cast<double>(resolution.tv_nsec) / 1e6;
  }

  std::uint64_t UptimeMs() override {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // CLOCK_BOOTTIME also counts the time spent suspended. 12 s and 345678901 ns give 12000 + 345
    // = 12345 ms.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  }

  // What the package system leaves when an update waits for a restart.
  bool PendingReboot() override {
    return Exists("/run/reboot-required") || Exists("/var/run/reboot-required");
  }

  // The platform profile where the firmware has one, else the CPU governor.
  PowerPlanFacts PowerPlan() override {
    PowerPlanFacts plan;
    std::optional<std::string> name = FileText("/sys/firmware/acpi/platform_profile");
    if (!name) name = FileText("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor");
    if (!name) {
      plan.outcome = PowerPlanFacts::Outcome::SchemeFailed;
      plan.error = static_cast<std::uint32_t>(errno);
      return plan;
    }
    // A file that was read but has an empty first line is told apart from one that could not be
    // opened, which has returned above.
    plan.outcome = name->empty() ? PowerPlanFacts::Outcome::EmptyName : PowerPlanFacts::Outcome::Named;
    plan.name = *name;
    return plan;
  }

  std::optional<DiskFacts> DiskSpace() override {
    struct statvfs volume {};
    if (::statvfs(".", &volume) != 0) return std::nullopt;
    // f_bavail counts the blocks an ordinary user may still take, without those reserved for root.
    // Widening before the multiplication keeps large volumes whole: 2000000 blocks of 4096 bytes
    // are 8192000000, more than 32 bits hold.
    return DiskFacts{static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize,
                     static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize};
  }

  // Packet filtering is on when a filter table is loaded (iptables or nftables).
  FirewallFacts Firewall() override {
    FirewallFacts firewall;
    const auto iptables = FileText("/proc/net/ip_tables_names");
    const bool filtering = (iptables && !iptables->empty()) || Exists("/sys/module/nf_tables");
    // ManagerFailed needs both the table list and /proc/net to be missing. When only the list
    // cannot be read, the nf_tables check alone decides between Enabled and Disabled.
    if (!iptables && !Exists("/proc/net")) {
      firewall.outcome = FirewallFacts::Outcome::ManagerFailed;
      // The test of /proc/net was the last call to fail, so errno is its error. It is put in the
      // form of a Windows HRESULT, as the Windows facts report it: error 2 becomes 0x80070002.
      firewall.error = 0x80070000u | static_cast<std::uint32_t>(errno);
      return firewall;
    }
    firewall.outcome = filtering ? FirewallFacts::Outcome::Enabled : FirewallFacts::Outcome::Disabled;
    return firewall;
  }

  // Linux keeps no register of antivirus products.
  AntivirusQuery Antivirus() override { return {}; }

  // The wireless interfaces are those that answer the wireless ioctl.
  WifiFacts Wifi() override {
    WifiFacts wifi;
    const Socket probe;
    if (probe.fd() < 0) {
      wifi.outcome = WifiFacts::Outcome::ServiceInactive;
      wifi.code = static_cast<std::uint32_t>(errno);
      return wifi;
    }
    const platform::AdapterList list = platform::QueryIpv4Adapters();
    if (list.error != 0) {
      wifi.outcome = WifiFacts::Outcome::EnumFailed;
      wifi.code = list.error;
      return wifi;
    }
    for (const platform::AdapterInfo& adapter : list.adapters) {
      // The adapter's type decides what is listed. An interface whose ioctl fails still gets its
      // entry, with the name Unknown.
      if (adapter.type != platform::AdapterType::Wireless) continue;
      WifiInterfaceFacts wlan;
      wlan.connected = adapter.status == platform::OperStatus::Up;
      const std::optional<std::string> ssid = Ssid(probe, InterfaceName(adapter));
      wlan.ssid = !ssid
                      ? WifiInterfaceFacts::Ssid::Unknown
                      : (ssid->empty() ? WifiInterfaceFacts::Ssid::Hidden : WifiInterfaceFacts::Ssid::Named);
      wlan.ssidText = ssid.value_or("");
      wifi.interfaces.push_back(std::move(wlan));
    }
    return wifi;
  }

  AdaptersFacts NetworkAdapters() override {
    AdaptersFacts facts;
    const platform::AdapterList list = platform::QueryIpv4Adapters();
    if (list.error != 0) {
      facts.failed = true;
      return facts;
    }
    const Socket probe;
    for (const platform::AdapterInfo& adapter : list.adapters)
      facts.adapters.push_back(Describe(probe, adapter));
    return facts;
  }

 private:
  static PriorityClass Priority() {
    const int policy = ::sched_getscheduler(0);
    // The policy is looked at before the nice value, as a real-time or idle thread ranks by its
    // policy whatever its nice value is.
    if (policy == SCHED_FIFO || policy == SCHED_RR) return PriorityClass::Realtime;
    if (policy == SCHED_IDLE) return PriorityClass::Idle;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    // Lower nice values mean higher priority. The tests run from the ends inwards: up to -10 is
    // High, -9 to -1 AboveNormal, 19 Idle, 1 to 18 BelowNormal and 0 Normal. The test for 19 must
    // stay ahead of the one for above 0, which would take it too.
    if (nice <= -10) return PriorityClass::High;
    if (nice < 0) return PriorityClass::AboveNormal;
    if (nice >= 19) return PriorityClass::Idle;
    if (nice > 0) return PriorityClass::BelowNormal;
    return PriorityClass::Normal;
  }

  static AdapterFacts Describe(const Socket& probe, const platform::AdapterInfo& adapter) {
    AdapterFacts facts;
    const std::string ifname = InterfaceName(adapter);
    facts.up = adapter.status == platform::OperStatus::Up;
    // The number goes on unchanged into a field that is read as an IANA ifType, so this relies on
    // AdapterType holding those same numbers.
    facts.interfaceType = static_cast<std::uint32_t>(adapter.type);
    facts.description = adapter.description;
    if (!adapter.unicast.empty()) facts.ipv4 = adapter.unicast.front().Text();
    if (!adapter.gateways.empty()) facts.gateway = adapter.gateways.front().Text();
    ifreq answer{};
    // The address is taken only from hardware family 1; for others mac stays empty instead of
    // holding bytes of another format.
    if (InterfaceRequest(probe, SIOCGIFHWADDR, ifname, answer) && answer.ifr_hwaddr.sa_family == 1) {
      std::array<std::uint8_t, 6> mac{};
      std::memcpy(mac.data(), answer.ifr_hwaddr.sa_data, mac.size());
      facts.mac = mac;
    }
    if (InterfaceRequest(probe, SIOCGIFMTU, ifname, answer))
      facts.mtu = static_cast<std::uint32_t>(answer.ifr_mtu);
    if (InterfaceRequest(probe, SIOCGIFFLAGS, ifname, answer)) {
      facts.multicastDisabled = (answer.ifr_flags & IFF_MULTICAST) == 0;
    }
    const auto speed = FileText("/sys/class/net/" + ifname + "/speed");
    // The file holds megabits per second, so "1000" becomes 1000000000 bits. A file that cannot be
    // read, or a negative value as for a link without a known speed, gives 0.
    const long long mbps = speed ? std::atoll(speed->c_str()) : 0;
    facts.transmitBitsPerSecond = mbps > 0 ? static_cast<std::uint64_t>(mbps) * 1000000 : 0;
    const auto index = FileText("/sys/class/net/" + ifname + "/ifindex");
    // systemd-networkd names its lease files by interface index, not by name: an interface with
    // index 3 has DHCP here when /run/systemd/netif/leases/3 exists.
    facts.dhcpEnabled = index && Exists(("/run/systemd/netif/leases/" + *index).c_str());
    return facts;
  }
};

}  // namespace

std::unique_ptr<SystemFacts> MakeSystemFacts() { return std::make_unique<LinuxSystemFacts>(); }
