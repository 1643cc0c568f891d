#pragma once
// The OIDs a client may set through the control device: the wireless
// settings, the multicast list and interrupt moderation, nothing else.

#include <cstdint>

namespace wendrix {

// The OIDs IOCTL_SET_OID_VALUE accepts, in the order they are searched.
inline constexpr std::uint32_t SET_OID_WHITELIST[] = {
    0x0D010108,  // OID_802_11_INFRASTRUCTURE_MODE
    0x0D010118,  // OID_802_11_AUTHENTICATION_MODE
    0x0D01011C,  // OID_802_11_RELOAD_DEFAULTS
    0x0D010114,  // OID_802_11_REMOVE_WEP
    0x0D01011B,  // OID_802_11_WEP_STATUS
    0x0D01011A,  // OID_802_11_BSSID_LIST_SCAN
    0x0D010113,  // OID_802_11_ADD_WEP
    0x0D010102,  // OID_802_11_SSID
    0x0D010101,  // OID_802_11_BSSID
    0x0D010217,  // OID_802_11_BSSID_LIST
    0x0D010115,  // OID_802_11_DISASSOCIATE
    0x0D020212,  // OID_802_11_STATISTICS
    0x0D010216,  // OID_802_11_POWER_MODE
    0x0D010204,  // OID_802_11_NETWORK_TYPE_IN_USE
    0x0D010206,  // OID_802_11_RSSI
    0x0D01020E,  // OID_802_11_SUPPORTED_RATES
    0x0D010211,  // OID_802_11_CONFIGURATION
    0x01010103,  // OID_802_3_MULTICAST_LIST
    0x00010209,  // OID_GEN_INTERRUPT_MODERATION
};
static_assert(sizeof(SET_OID_WHITELIST) / sizeof(SET_OID_WHITELIST[0]) == 19);

constexpr bool IsSettableOid(std::uint32_t oid) {
  for (std::uint32_t allowed : SET_OID_WHITELIST) {
    if (allowed == oid) return true;
  }
  return false;
}

}  // namespace wendrix
