/*
 * Declares NT and NDIS status codes as typed constants, with tests for their severity and a
 * translation from the NDIS set to the NT set. An internal result passes through
 * NdisStatusToNtStatus once, on its way out as the completion status of a control request. Both
 * status types are the same 32-bit signed integer, so the compiler does not notice when one is
 * used for the other. A new name that the SDK also defines as a macro needs its push, undef and
 * pop lines added together.
 */
#pragma once
// NTSTATUS and NDIS status values used by Wendrix and its clients, and the
// mapping of NDIS results to the NTSTATUS that a control request completes with.
// Plain C++: included by the driver, the kernel model and the ASIO driver.

#include <cstdint>

// <windows.h> and <ntstatus.h> define some of these names as macros with the
// same values. The macros are set aside while the names are declared here and
// restored afterwards, so a file that includes both keeps the SDK's macros.
#pragma push_macro("STATUS_SUCCESS")
#pragma push_macro("STATUS_TIMEOUT")
#pragma push_macro("STATUS_PENDING")
#pragma push_macro("STATUS_BUFFER_OVERFLOW")
#pragma push_macro("STATUS_DEVICE_BUSY")
#pragma push_macro("STATUS_NO_MORE_ENTRIES")
#pragma push_macro("STATUS_UNSUCCESSFUL")
#pragma push_macro("STATUS_INVALID_PARAMETER")
#pragma push_macro("STATUS_ACCESS_DENIED")
#pragma push_macro("STATUS_BUFFER_TOO_SMALL")
#pragma push_macro("STATUS_INSUFFICIENT_RESOURCES")
#pragma push_macro("STATUS_DEVICE_NOT_CONNECTED")
#pragma push_macro("STATUS_DEVICE_NOT_READY")
#pragma push_macro("STATUS_NOT_SUPPORTED")
#pragma push_macro("STATUS_CANCELLED")
#pragma push_macro("STATUS_INVALID_DEVICE_STATE")
#pragma push_macro("STATUS_INVALID_BUFFER_SIZE")
#pragma push_macro("STATUS_FAILED_DRIVER_ENTRY")
#pragma push_macro("STATUS_ACCESS_VIOLATION")
#pragma push_macro("STATUS_INVALID_HANDLE")
#pragma push_macro("STATUS_INVALID_DEVICE_REQUEST")
#pragma push_macro("STATUS_OBJECT_TYPE_MISMATCH")
#pragma push_macro("STATUS_OBJECT_NAME_NOT_FOUND")
#pragma push_macro("NT_SUCCESS")
#pragma push_macro("NT_ERROR")
#undef STATUS_SUCCESS
#undef STATUS_TIMEOUT
#undef STATUS_PENDING
#undef STATUS_BUFFER_OVERFLOW
#undef STATUS_DEVICE_BUSY
#undef STATUS_NO_MORE_ENTRIES
#undef STATUS_UNSUCCESSFUL
#undef STATUS_INVALID_PARAMETER
#undef STATUS_ACCESS_DENIED
#undef STATUS_BUFFER_TOO_SMALL
#undef STATUS_INSUFFICIENT_RESOURCES
#undef STATUS_DEVICE_NOT_CONNECTED
#undef STATUS_DEVICE_NOT_READY
#undef STATUS_NOT_SUPPORTED
#undef STATUS_CANCELLED
#undef STATUS_INVALID_DEVICE_STATE
#undef STATUS_INVALID_BUFFER_SIZE
#undef STATUS_FAILED_DRIVER_ENTRY
#undef STATUS_ACCESS_VIOLATION
#undef STATUS_INVALID_HANDLE
#undef STATUS_INVALID_DEVICE_REQUEST
#undef STATUS_OBJECT_TYPE_MISMATCH
#undef STATUS_OBJECT_NAME_NOT_FOUND
#undef NT_SUCCESS
#undef NT_ERROR

namespace wendrix {

using NTSTATUS = std::int32_t;
using NDIS_STATUS = std::int32_t;

// Keeps the 32 bits and changes only the type: 0xC0000001 becomes -1073741823. The sign therefore
// carries the top severity bit, which NT_SUCCESS relies on.
constexpr NTSTATUS MakeStatus(std::uint32_t value) { return static_cast<NTSTATUS>(value); }

constexpr NTSTATUS STATUS_SUCCESS = MakeStatus(0x00000000);
// Not negative, so NT_SUCCESS accepts it; a caller that must notice a timeout has to compare with
// this value.
constexpr NTSTATUS STATUS_TIMEOUT = MakeStatus(0x00000102);
// Also passes NT_SUCCESS, although the request has not completed yet.
constexpr NTSTATUS STATUS_PENDING = MakeStatus(0x00000103);
// A warning: it fails NT_SUCCESS because it is negative, yet NT_ERROR is false for it too. It
// differs from STATUS_ACCESS_VIOLATION (0xC0000005) only in a severity bit.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005);
constexpr NTSTATUS STATUS_DEVICE_BUSY = MakeStatus(0x80000011);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = MakeStatus(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeStatus(0xC000000D);
constexpr NTSTATUS STATUS_ACCESS_DENIED = MakeStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = MakeStatus(0xC000009D);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = MakeStatus(0xC00000A3);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
constexpr NTSTATUS STATUS_CANCELLED = MakeStatus(0xC0000120);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = MakeStatus(0xC0000184);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = MakeStatus(0xC0000206);
constexpr NTSTATUS STATUS_FAILED_DRIVER_ENTRY = MakeStatus(0xC0000365);
// Object, handle and request failures reported by the kernel layer.
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = MakeStatus(0xC0000005);
constexpr NTSTATUS STATUS_INVALID_HANDLE = MakeStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = MakeStatus(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034);

// This value and the next five equal their NT counterparts bit for bit, so NdisStatusToNtStatus
// hands them on as they are.
constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = MakeStatus(0x00000000);
constexpr NDIS_STATUS NDIS_STATUS_PENDING = MakeStatus(0x00000103);
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005);
constexpr NDIS_STATUS NDIS_STATUS_FAILURE = MakeStatus(0xC0000001);
constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = MakeStatus(0xC000009A);
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
// The reset and link codes are informational events, not results of a call. They are positive, so
// NT_SUCCESS is true for them.
constexpr NDIS_STATUS NDIS_STATUS_RESET_START = MakeStatus(0x40010004);
constexpr NDIS_STATUS NDIS_STATUS_RESET_END = MakeStatus(0x40010005);
constexpr NDIS_STATUS NDIS_STATUS_LINK_STATE = MakeStatus(0x40010017);
// From here on the values are specific to NDIS and need a case in NdisStatusToNtStatus to keep
// their meaning.
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = MakeStatus(0xC0010006);
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_READY = MakeStatus(0xC0010011);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = MakeStatus(0xC0010014);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = MakeStatus(0xC0010015);
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = MakeStatus(0xC0010016);
// Has no case in NdisStatusToNtStatus, so a request that fails with it completes with
// STATUS_UNSUCCESSFUL.
constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = MakeStatus(0xC0010017);
// Registration and adapter failures reported by the kernel layer.
constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = MakeStatus(0xC0010004);
constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = MakeStatus(0xC0010005);
constexpr NDIS_STATUS NDIS_STATUS_MULTICAST_FULL = MakeStatus(0xC0010009);
constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = MakeStatus(0xC0010019);

// Errors have both top bits set; warnings only the top one.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// The unsigned cast makes the shift bring in zeros: 0xC0000001 gives 3 and 0x80000005 gives 2.
// Shifting the signed value would copy the sign bit, and an error would give -1, never 3.
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<std::uint32_t>(status) >> 30) == 3; }

// The result that IOCTL_OPEN_DEVICE, IOCTL_QUERY_OID_VALUE, IOCTL_QUERY_BINDING
// and IOCTL_SET_OID_VALUE complete with, for an internal NDIS or NT result.
constexpr NTSTATUS NdisStatusToNtStatus(NDIS_STATUS status) {
  // The switch works on the unsigned value because labels such as 0xC0000001 do not fit a signed
  // 32-bit integer.
  switch (static_cast<std::uint32_t>(status)) {
    case 0x00000000:
    case 0x00000103:
    case 0x80000005:
    case 0xC0000001:
    case 0xC000009A:
    case 0xC00000BB:
      return status;
    // Translate only once: 0xC0010016 becomes 0xC0000023 here, and a second pass would turn that
    // into STATUS_UNSUCCESSFUL, as it has no case of its own.
    case 0xC0010016:
      return STATUS_BUFFER_TOO_SMALL;
    case 0xC0010014:
      return STATUS_INVALID_BUFFER_SIZE;
    case 0xC0010015:
      return STATUS_INVALID_PARAMETER;
    // An error turns into a warning here: NT_ERROR holds for the NDIS value but not for
    // STATUS_NO_MORE_ENTRIES. NT_SUCCESS is false for both.
    case 0xC0010006:
      return STATUS_NO_MORE_ENTRIES;
    case 0xC0010011:
      return STATUS_DEVICE_NOT_READY;
    // NT codes without a case above also end here, so STATUS_INVALID_PARAMETER passed in comes out
    // as STATUS_UNSUCCESSFUL. The same goes for codes that pass NT_SUCCESS, such as
    // STATUS_TIMEOUT.
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace wendrix

#pragma pop_macro("STATUS_SUCCESS")
#pragma pop_macro("STATUS_TIMEOUT")
#pragma pop_macro("STATUS_PENDING")
#pragma pop_macro("STATUS_BUFFER_OVERFLOW")
#pragma pop_macro("STATUS_DEVICE_BUSY")
#pragma pop_macro("STATUS_NO_MORE_ENTRIES")
#pragma pop_macro("STATUS_UNSUCCESSFUL")
#pragma pop_macro("STATUS_INVALID_PARAMETER")
#pragma pop_macro("STATUS_ACCESS_DENIED")
#pragma pop_macro("STATUS_BUFFER_TOO_SMALL")
#pragma pop_macro("STATUS_INSUFFICIENT_RESOURCES")
#pragma pop_macro("STATUS_DEVICE_NOT_CONNECTED")
#pragma pop_macro("STATUS_DEVICE_NOT_READY")
#pragma pop_macro("STATUS_NOT_SUPPORTED")
#pragma pop_macro("STATUS_CANCELLED")
#pragma pop_macro("STATUS_INVALID_DEVICE_STATE")
#pragma pop_macro("STATUS_INVALID_BUFFER_SIZE")
#pragma pop_macro("STATUS_FAILED_DRIVER_ENTRY")
#pragma pop_macro("STATUS_ACCESS_VIOLATION")
#pragma pop_macro("STATUS_INVALID_HANDLE")
#pragma pop_macro("STATUS_INVALID_DEVICE_REQUEST")
#pragma pop_macro("STATUS_OBJECT_TYPE_MISMATCH")
#pragma pop_macro("STATUS_OBJECT_NAME_NOT_FOUND")
#pragma pop_macro("NT_SUCCESS")
#pragma pop_macro("NT_ERROR")
