#pragma once
// The control device of Wendrix: its names, its security descriptor and its
// control codes. Plain C++: included by the driver, its kernel model and the
// ASIO driver, so no name here may collide with a Windows SDK macro.

#include <cstdint>

namespace wendrix {

// Kernel names are UTF-16, as the kernel's counted strings are.
inline constexpr char16_t CONTROL_DEVICE_NAME[] = u"\\Device\\Wendrix";
inline constexpr char16_t CONTROL_DEVICE_LINK[] = u"\\??\\Wendrix";
// Everything after the device name is ignored by the driver.
inline constexpr char CONTROL_DEVICE_USER_PATH[] = "\\\\.\\Wendrix\\FileContext";
// All access for the system account, read, write and execute for administrators,
// read and write for everyone, read for restricted code.
inline constexpr char16_t CONTROL_DEVICE_SDDL[] =
    u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";

// Fields of a control code, laid out as the Windows CTL_CODE macro does.
inline constexpr std::uint32_t DEVICE_TYPE_NETWORK = 0x12;
inline constexpr std::uint32_t DEVICE_TYPE_UNKNOWN = 0x22;
inline constexpr std::uint32_t REQUIRED_ACCESS_ANY = 0;
inline constexpr std::uint32_t REQUIRED_ACCESS_READ_WRITE = 3;
inline constexpr std::uint32_t TRANSFER_METHOD_BUFFERED = 0;

constexpr std::uint32_t ControlCode(std::uint32_t deviceType, std::uint32_t access, std::uint32_t function,
                                    std::uint32_t method) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

constexpr std::uint32_t ControlCodeDeviceType(std::uint32_t code) { return code >> 16; }
constexpr std::uint32_t ControlCodeAccess(std::uint32_t code) { return (code >> 14) & 0x3; }
constexpr std::uint32_t ControlCodeFunction(std::uint32_t code) { return (code >> 2) & 0xFFF; }
constexpr std::uint32_t ControlCodeMethod(std::uint32_t code) { return code & 0x3; }

namespace detail {
// Every code but IOCTL_REGISTER_RX_EVENT: network device, read and write access, buffered.
constexpr std::uint32_t NetworkControlCode(std::uint32_t function) {
  return ControlCode(DEVICE_TYPE_NETWORK, REQUIRED_ACCESS_READ_WRITE, function, TRANSFER_METHOD_BUFFERED);
}
}  // namespace detail

inline constexpr std::uint32_t IOCTL_OPEN_DEVICE = detail::NetworkControlCode(0x200);
inline constexpr std::uint32_t IOCTL_QUERY_OID_VALUE = detail::NetworkControlCode(0x201);
inline constexpr std::uint32_t IOCTL_QUERY_BINDING = detail::NetworkControlCode(0x203);
inline constexpr std::uint32_t IOCTL_BIND_WAIT = detail::NetworkControlCode(0x204);
inline constexpr std::uint32_t IOCTL_SET_OID_VALUE = detail::NetworkControlCode(0x205);
inline constexpr std::uint32_t IOCTL_WAIT_STATUS_INDICATION = detail::NetworkControlCode(0x206);
inline constexpr std::uint32_t IOCTL_PROBE_BULK_BUFFER = detail::NetworkControlCode(0x800);
inline constexpr std::uint32_t IOCTL_SET_PACKET_CONFIG = detail::NetworkControlCode(0x801);
inline constexpr std::uint32_t IOCTL_GET_TX_ENABLE = detail::NetworkControlCode(0x802);
inline constexpr std::uint32_t IOCTL_SET_TX_ENABLE = detail::NetworkControlCode(0x803);
inline constexpr std::uint32_t IOCTL_RESET_RINGS = detail::NetworkControlCode(0x804);
inline constexpr std::uint32_t IOCTL_READ_STREAM_STATUS = detail::NetworkControlCode(0x806);
inline constexpr std::uint32_t IOCTL_SET_AUX_FLAG = detail::NetworkControlCode(0x807);
inline constexpr std::uint32_t IOCTL_GET_LATCHED_FLAG = detail::NetworkControlCode(0x808);
inline constexpr std::uint32_t IOCTL_SET_MULTICAST_ENABLE = detail::NetworkControlCode(0x809);
inline constexpr std::uint32_t IOCTL_GET_MULTICAST_ENABLE = detail::NetworkControlCode(0x80A);
inline constexpr std::uint32_t IOCTL_GET_ADAPTER_PAUSED = detail::NetworkControlCode(0x80B);
inline constexpr std::uint32_t IOCTL_MAP_RX_RING = detail::NetworkControlCode(0x810);
inline constexpr std::uint32_t IOCTL_MAP_TX_RING = detail::NetworkControlCode(0x812);
inline constexpr std::uint32_t IOCTL_KICK_TX = detail::NetworkControlCode(0x813);
inline constexpr std::uint32_t IOCTL_CLOSE_DEVICE = detail::NetworkControlCode(0x900);
// The one code that any handle may send: unknown device type, no access check.
inline constexpr std::uint32_t IOCTL_REGISTER_RX_EVENT =
    ControlCode(DEVICE_TYPE_UNKNOWN, REQUIRED_ACCESS_ANY, 0x805, TRANSFER_METHOD_BUFFERED);

// Fixed request sizes that both sides rely on.
inline constexpr std::uint32_t PROBE_BULK_BUFFER_SIZE = 2400000;
inline constexpr std::uint32_t RX_EVENT_HANDLE_SIZE = 8;
inline constexpr std::uint32_t BIND_WAIT_TIMEOUT_MS = 5000;

}  // namespace wendrix
