// The diagnostics' facts on Windows, from the system's own services. The
// thread joins the multithreaded apartment for the block when it can and uses
// the host's apartment as it finds it otherwise; the process's COM security is
// the host's to set and is never set here. Management queries wait a bounded
// time: a service that does not answer gives a failure line, not a hang.

#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on
#include <intrin.h>
#include <iphlpapi.h>
#include <netfw.h>
#include <objbase.h>
#include <powrprof.h>
#include <shlobj.h>
#include <wbemcli.h>
#include <wlanapi.h>

#include <string>
#include <vector>

#include "SystemDiagnostics.h"

namespace {

// One management query's rows wait at most this long, each.
constexpr LONG WMI_ROW_WAIT_MS = 3000;
// First guess in bytes at the room the adapter list needs. NetworkAdapters asks again with the
// size the system names when this is too small.
constexpr ULONG ADAPTER_FIRST_BLOCK = 15000;

// Converts UTF-16 to UTF-8 in two calls, the first only measuring. With length -1 the text must
// end in a zero; otherwise length is its count of wchar_t. Null text or a failed measurement gives
// an empty string.
std::string Narrow(const wchar_t* text, int length = -1) {
  if (text == nullptr) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), size, nullptr, nullptr);
  // With length -1 the count includes the ending zero: L"abc" measures 4 bytes, and dropping the
  // last leaves "abc". With a given length no zero is written, so nothing may be dropped.
  if (length < 0) narrow.pop_back();
  return narrow;
}

// Holds one COM reference and releases it when the scope ends, so early returns need no cleanup.
// The address of p is handed to calls that fill it in. Holders must not be copied, as each copy
// would release the same reference.
template <typename T>
struct ComRelease {
  T* p = nullptr;
  ~ComRelease() {
    if (p != nullptr) p->Release();
  }
};

// A value that is not a string, such as the null of an unset property, gives an empty text. The
// variant stays the caller's to clear.
std::string VariantText(VARIANT& value) {
  return value.vt == VT_BSTR && value.bstrVal != nullptr ? Narrow(value.bstrVal) : std::string();
}

// Runs one query in namespace; fills the property of each row that rowText
// reads. The outcome says how far it came.
template <typename RowFunction>
QueryOutcome RunWmiQuery(const wchar_t* space, const wchar_t* query, std::uint32_t* error, RowFunction row) {
  // The holders are declared in the order they are obtained, so on any return the rows go first,
  // then the services, then the locator.
  ComRelease<IWbemLocator> locator;
  HRESULT result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                    reinterpret_cast<void**>(&locator.p));
  if (FAILED(result)) {
    *error = static_cast<std::uint32_t>(result);
    return QueryOutcome::LocatorFailed;
  }
  ComRelease<IWbemServices> services;
  BSTR spaceText = SysAllocString(space);
  // The flag puts an upper limit on the connection attempt, which could otherwise wait without end
  // on a service that is broken.
  result = locator.p->ConnectServer(spaceText, nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT,
                                    nullptr, nullptr, &services.p);
  // The string is freed before the result is looked at, so the failure return does not leak it.
  // The two query strings below follow the same order.
  SysFreeString(spaceText);
  if (FAILED(result)) return QueryOutcome::ConnectFailed;
  // This sets the security of this one proxy only, which leaves the settings of the host process
  // alone. Impersonation lets the service answer with the caller's own rights.
  if (FAILED(CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
    return QueryOutcome::SecurityFailed;
  }
  ComRelease<IEnumWbemClassObject> rows;
  BSTR language = SysAllocString(L"WQL");
  BSTR queryText = SysAllocString(query);
  // ExecQuery comes back without waiting for the rows, so the waiting is done in Next, where it
  // can be limited. Forward-only means the rows can be walked just once.
  result = services.p->ExecQuery(language, queryText, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                 nullptr, &rows.p);
  SysFreeString(language);
  SysFreeString(queryText);
  if (FAILED(result) || rows.p == nullptr) return QueryOutcome::QueryFailed;
  for (;;) {
    ComRelease<IWbemClassObject> object;
    ULONG returned = 0;
    // One row is asked for at a time and the limit starts anew with each, so the total grows with
    // the rows: two rows and the final call that finds the end may take up to 9 seconds.
    result = rows.p->Next(WMI_ROW_WAIT_MS, 1, &object.p, &returned);
    // WBEM_S_TIMEDOUT is a success code that comes with no row, so the test below would take it
    // for the end of the rows. It has to be checked first. Rows already handed over stay with the
    // caller.
    if (result == WBEM_S_TIMEDOUT) return QueryOutcome::TimedOut;
    if (FAILED(result) || returned == 0) return QueryOutcome::Answered;
    // The row is released at the end of this pass, so the callback must copy what it needs and
    // keep no reference.
    row(*object.p);
  }
}

// Reads one property as text. A missing property, a null one and one of another type all give an
// empty string, so a row is kept even when some of its values are absent.
std::string Property(IWbemClassObject& object, const wchar_t* name) {
  VARIANT value;
  VariantInit(&value);
  std::string text;
  if (SUCCEEDED(object.Get(name, 0, &value, nullptr, nullptr))) text = VariantText(value);
  // Clearing frees the string that Get allocated. It is done on failure too, which VariantInit
  // above makes valid.
  VariantClear(&value);
  return text;
}

// Looks up an ntdll function by name. ntdll is loaded in every Windows process and GetModuleHandle
// takes no reference, so there is nothing to free. The result is null when the name is not
// exported, and nothing checks that Function matches the real signature.
template <typename Function>
Function NtdllProcedure(const char* name) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll == nullptr ? nullptr
                          : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

// Any address that is missing or not IPv4 gives an empty string, as the cast to sockaddr_in holds
// only for AF_INET.
std::string Ipv4Text(const SOCKADDR* address) {
  if (address == nullptr || address->sa_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  return text;
}

// COM apartments belong to a thread, so an object must be created, used and destroyed on the same
// one. Bios, Antivirus and Firewall rely on the apartment the constructor joined or found.
class WindowsSystemFacts final : public SystemFacts {
 public:
  WindowsSystemFacts() : com_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~WindowsSystemFacts() override {
    // Each successful CoInitializeEx, including one that finds the apartment already joined, needs
    // its own CoUninitialize. When the host chose another apartment kind the call failed, and
    // undoing it here would take away the host's own initialization.
    if (SUCCEEDED(com_)) CoUninitialize();
  }

  HostProcessFacts HostProcess() override {
    HostProcessFacts host;
    host.processId = GetCurrentProcessId();
    char path[MAX_PATH] = {};
    // The null module means the program that started the process, not the library this code is in.
    // On failure the path stays empty, which stands for unknown.
    if (GetModuleFileNameA(nullptr, path, MAX_PATH) != 0) host.executablePath = path;
    switch (GetPriorityClass(GetCurrentProcess())) {
      case REALTIME_PRIORITY_CLASS:
        host.priority = PriorityClass::Realtime;
        break;
      case HIGH_PRIORITY_CLASS:
        host.priority = PriorityClass::High;
        break;
      case ABOVE_NORMAL_PRIORITY_CLASS:
        host.priority = PriorityClass::AboveNormal;
        break;
      case BELOW_NORMAL_PRIORITY_CLASS:
        host.priority = PriorityClass::BelowNormal;
        break;
      case IDLE_PRIORITY_CLASS:
        host.priority = PriorityClass::Idle;
        break;
      // GetPriorityClass returns 0 on failure, so that case is reported as Normal as well.
      default:
        host.priority = PriorityClass::Normal;
    }
    return host;
  }

  // This looks at the rights in force: an administrator whose process was not elevated gets false.
  bool IsAdministrator() override { return IsUserAnAdmin() != FALSE; }

  std::optional<OsVersionFacts> OsVersion() override {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion gives the real version, while the documented GetVersionEx answers according to
    // the host program's manifest. The size has to be set before the call, and 0 is its success
    // status.
    const auto getVersion = NtdllProcedure<RtlGetVersionFunction>("RtlGetVersion");
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (getVersion == nullptr || getVersion(&info) != 0) return std::nullopt;
    return OsVersionFacts{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
  }

  BiosQuery Bios() override {
    BiosQuery bios;
    std::uint32_t error = 0;
    bios.outcome = RunWmiQuery(
        L"ROOT\\CIMV2", L"SELECT Manufacturer, SMBIOSBIOSVersion, ReleaseDate FROM Win32_BIOS", &error,
        [&](IWbemClassObject& row) {
          // The three values must stand in the order of the BiosFacts members. ReleaseDate arrives
          // as text beginning yyyymmdd, so it needs no conversion.
          bios.rows.push_back({Property(row, L"Manufacturer"), Property(row, L"SMBIOSBIOSVersion"),
                               Property(row, L"ReleaseDate")});
        });
    // BiosQuery has a place for the outcome but none for the error code, so error ends here. Rows
    // read before a timeout are returned along with it.
    return bios;
  }

  CpuFacts Cpu() override {
    CpuFacts cpu;
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    cpu.logicalCores = system.dwNumberOfProcessors;
    char name[256] = {};
    // One byte less than the array is offered, and the array starts as zeros, so the name always
    // ends within it. If the value cannot be read, the name stays none rather than empty.
    DWORD size = sizeof name - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     "ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &size) == ERROR_SUCCESS) {
      cpu.name = name;
    }
    return cpu;
  }

  VirtualizationFacts Virtualization() override {
    int registers[4] = {};
    __cpuidex(registers, 1, 0);
    // Leaf 1 of CPUID returns ECX in registers[2], and its top bit is set when running under a
    // hypervisor. The cast to unsigned keeps the test of that bit free of the sign.
    return {IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED) != FALSE,
            (static_cast<unsigned>(registers[2]) & 0x80000000u) != 0};
  }

  std::optional<MemoryFacts> Memory() override {
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in first.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return MemoryFacts{status.ullAvailPhys, status.ullTotalPhys, status.dwMemoryLoad};
  }

  std::optional<double> TimerResolutionMs() override {
    using QueryTimerResolutionFunction = LONG(WINAPI*)(ULONG*, ULONG*, ULONG*);
    const auto query = NtdllProcedure<QueryTimerResolutionFunction>("NtQueryTimerResolution");
    if (query == nullptr) return std::nullopt;
    ULONG maximum = 0, minimum = 0, current = 0;
    query(&maximum, &minimum, &current);
    // The resolution comes in units of 100 ns, 10000 to the millisecond: 156250 gives 15.625 ms
    // and 5000 gives 0.5 ms.
    return current / 10000.0;
  }

  // The 64-bit counter does not start again from zero after about 49.7 days as the 32-bit one
  // does.
  std::uint64_t UptimeMs() override { return GetTickCount64(); }

  bool PendingReboot() override {
    HKEY key = nullptr;
    // The mere existence of this key means that servicing waits for a restart, so it is opened and
    // closed without reading anything.
    if (RegOpenKeyExA(
            HKEY_LOCAL_MACHINE,
            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending", 0,
            KEY_READ, &key) == ERROR_SUCCESS) {
      RegCloseKey(key);
      return true;
    }
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
      return false;
    }
    // Here the key is always there and the value is the sign: it lists files to be replaced at the
    // next start. With null for every output the call just tells whether the value exists.
    const bool pending = RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, nullptr,
                                          nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return pending;
  }

  PowerPlanFacts PowerPlan() override {
    PowerPlanFacts plan;
    GUID* scheme = nullptr;
    const DWORD got = PowerGetActiveScheme(nullptr, &scheme);
    if (got != ERROR_SUCCESS || scheme == nullptr) {
      plan.outcome = PowerPlanFacts::Outcome::SchemeFailed;
      plan.error = got;
      return plan;
    }
    DWORD size = 0;
    // The first call has no buffer and only stores the needed size in bytes. Its result is not
    // used; a size still at 0 is what marks an empty name.
    PowerReadFriendlyName(nullptr, scheme, nullptr, nullptr, nullptr, &size);
    if (size == 0) {
      plan.outcome = PowerPlanFacts::Outcome::EmptyName;
    } else {
      // The extra wchar_t of zeros makes sure Narrow finds an end even if the stored name has
      // none. "Balanced" with its zero takes 18 bytes, so the buffer gets 20.
      std::vector<UCHAR> name(size + sizeof(wchar_t), 0);
      if (PowerReadFriendlyName(nullptr, scheme, nullptr, nullptr, name.data(), &size) == ERROR_SUCCESS) {
        plan.name = Narrow(reinterpret_cast<const wchar_t*>(name.data()));
      } else {
        plan.outcome = PowerPlanFacts::Outcome::NameReadFailed;
      }
    }
    // PowerGetActiveScheme allocates the GUID and leaves freeing it to the caller, so it must
    // outlive both name reads above.
    LocalFree(scheme);
    return plan;
  }

  std::optional<DiskFacts> DiskSpace() override {
    ULARGE_INTEGER freeToCaller{}, total{}, free{};
    // The null path means the disk of the current directory. The first figure respects the user's
    // quota and is the one reported; the third, the free space of the whole disk, is only
    // received.
    if (!GetDiskFreeSpaceExA(nullptr, &freeToCaller, &total, &free)) return std::nullopt;
    return DiskFacts{freeToCaller.QuadPart, total.QuadPart};
  }

  FirewallFacts Firewall() override {
    FirewallFacts firewall;
    ComRelease<INetFwMgr> manager;
    const HRESULT created = CoCreateInstance(__uuidof(NetFwMgr), nullptr, CLSCTX_INPROC_SERVER,
                                             __uuidof(INetFwMgr), reinterpret_cast<void**>(&manager.p));
    if (FAILED(created)) {
      firewall.outcome = FirewallFacts::Outcome::ManagerFailed;
      firewall.error = static_cast<std::uint32_t>(created);
      return firewall;
    }
    ComRelease<INetFwPolicy> policy;
    ComRelease<INetFwProfile> profile;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    // Each step uses the pointer the one before it obtained, so the order and the stop at the
    // first failure matter. If any step fails, the outcome keeps its initial Unknown.
    if (SUCCEEDED(manager.p->get_LocalPolicy(&policy.p)) &&
        SUCCEEDED(policy.p->get_CurrentProfile(&profile.p)) &&
        SUCCEEDED(profile.p->get_FirewallEnabled(&enabled))) {
      firewall.outcome =
          enabled != VARIANT_FALSE ? FirewallFacts::Outcome::Enabled : FirewallFacts::Outcome::Disabled;
    }
    return firewall;
  }

  AntivirusQuery Antivirus() override {
    AntivirusQuery antivirus;
    // Editions of Windows without the security centre lack this namespace, which shows as
    // ConnectFailed. The error field is filled only when the locator fails.
    antivirus.outcome = RunWmiQuery(L"ROOT\\SecurityCenter2", L"SELECT * FROM AntivirusProduct",
                                    &antivirus.error, [&](IWbemClassObject& row) {
                                      VARIANT value;
                                      VariantInit(&value);
                                      if (SUCCEEDED(row.Get(L"displayName", 0, &value, nullptr, nullptr))) {
                                        // A product whose name is not a string is still listed,
                                        // with empty text, so the count of products holds. One
                                        // whose property cannot be read adds nothing.
                                        antivirus.products.push_back(VariantText(value));
                                      }
                                      VariantClear(&value);
                                    });
    return antivirus;
  }

  WifiFacts Wifi() override {
    WifiFacts wifi;
    HANDLE client = nullptr;
    DWORD version = 0;
    // 2 is the client version for Windows Vista and later. From here on each return must close the
    // handle.
    const DWORD opened = WlanOpenHandle(2, nullptr, &version, &client);
    if (opened != ERROR_SUCCESS) {
      wifi.outcome = WifiFacts::Outcome::ServiceInactive;
      wifi.code = opened;
      return wifi;
    }
    WLAN_INTERFACE_INFO_LIST* list = nullptr;
    const DWORD listed = WlanEnumInterfaces(client, nullptr, &list);
    if (listed != ERROR_SUCCESS) {
      wifi.outcome = WifiFacts::Outcome::EnumFailed;
      wifi.code = listed;
      WlanCloseHandle(client, nullptr);
      return wifi;
    }
    for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
      const WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
      WifiInterfaceFacts wlan;
      wlan.connected = info.isState == wlan_interface_state_connected;
      // Only a connected interface has a current network to ask about; the others keep the name
      // Unknown.
      if (wlan.connected) Connection(client, info.InterfaceGuid, wlan);
      wifi.interfaces.push_back(std::move(wlan));
    }
    // The list is memory of the WLAN API and must go back through its own free function, after the
    // loop has copied what it needs.
    WlanFreeMemory(list);
    WlanCloseHandle(client, nullptr);
    return wifi;
  }

  AdaptersFacts NetworkAdapters() override {
    AdaptersFacts facts;
    ULONG size = ADAPTER_FIRST_BLOCK;
    std::vector<unsigned char> block(size);
    // Without the gateway flag the system leaves FirstGatewayAddress null, and Describe would find
    // no gateway on any adapter.
    constexpr ULONG flags = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS;
    ULONG result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(block.data()), &size);
    // On overflow the call has written the needed size into size, so the block grows to it and the
    // call is repeated once. Should the list have grown again in between, the second overflow
    // counts as failed.
    if (result == ERROR_BUFFER_OVERFLOW) {
      block.assign(size, 0);
      result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(block.data()), &size);
    }
    if (result != ERROR_SUCCESS) {
      facts.failed = true;
      return facts;
    }
    // The entries are linked through Next and lie inside block, as do the strings and addresses
    // they point to. Describe copies all it keeps, so the facts outlast the block.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(block.data()); adapter != nullptr;
         adapter = adapter->Next) {
      facts.adapters.push_back(Describe(*adapter));
    }
    return facts;
  }

 private:
  // Fills in the network name of a connected interface. When the query fails, wlan is left as it
  // is, so it stays connected with the name Unknown.
  static void Connection(HANDLE client, const GUID& id, WifiInterfaceFacts& wlan) {
    DWORD size = 0;
    void* answer = nullptr;
    if (WlanQueryInterface(client, &id, wlan_intf_opcode_current_connection, nullptr, &size, &answer,
                           nullptr) != ERROR_SUCCESS) {
      return;
    }
    const auto* connection = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(answer);
    const DOT11_SSID& ssid = connection->wlanAssociationAttributes.dot11Ssid;
    // A network name is at most 32 bytes, the size of ucSSID, and the limit keeps the copy inside
    // it. The name is raw bytes with no ending zero, so the length and not a terminator decides
    // where it stops.
    const std::size_t length = ssid.uSSIDLength < 32 ? ssid.uSSIDLength : 32;
    wlan.ssid = length == 0 ? WifiInterfaceFacts::Ssid::Hidden : WifiInterfaceFacts::Ssid::Named;
    wlan.ssidText.assign(reinterpret_cast<const char*>(ssid.ucSSID), length);
    // connection and ssid point into answer, so it can be freed only after the name has been
    // copied.
    WlanFreeMemory(answer);
  }

  static AdapterFacts Describe(const IP_ADAPTER_ADDRESSES& adapter) {
    AdapterFacts facts;
    facts.up = adapter.OperStatus == IfOperStatusUp;
    facts.interfaceType = adapter.IfType;
    facts.description = Narrow(adapter.Description);
    if (adapter.FirstUnicastAddress != nullptr) {
      // The first address in the list stands for the adapter, and likewise the first gateway
      // below. With an empty list the field stays none.
      facts.ipv4 = Ipv4Text(adapter.FirstUnicastAddress->Address.lpSockaddr);
    }
    if (adapter.FirstGatewayAddress != nullptr) {
      facts.gateway = Ipv4Text(adapter.FirstGatewayAddress->Address.lpSockaddr);
    }
    // Interfaces such as loopback have no hardware address and others have longer ones; both leave
    // mac as none.
    if (adapter.PhysicalAddressLength == 6) {
      std::array<std::uint8_t, 6> mac{};
      for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = adapter.PhysicalAddress[i];
      facts.mac = mac;
    }
    // The system already gives this in bits per second, so it needs no scaling.
    facts.transmitBitsPerSecond = adapter.TransmitLinkSpeed;
    facts.mtu = adapter.Mtu;
    facts.dhcpEnabled = (adapter.Flags & IP_ADAPTER_DHCP_ENABLED) != 0;
    facts.multicastDisabled = (adapter.Flags & IP_ADAPTER_NO_MULTICAST) != 0;
    return facts;
  }

  // The result of CoInitializeEx, kept so that the destructor knows whether there is a call to
  // balance.
  HRESULT com_;
};

}  // namespace

// Building the object already joins the COM apartment, so it should be made on the thread that
// will run the checks and dropped there when the block is done.
std::unique_ptr<SystemFacts> MakeSystemFacts() { return std::make_unique<WindowsSystemFacts>(); }
