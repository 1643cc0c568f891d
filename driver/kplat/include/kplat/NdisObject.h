#pragma once
// The header that versions every NDIS structure, and the NDIS port number.

#include "kplat/Base.h"

namespace kplat {

struct NDIS_OBJECT_HEADER {
  UCHAR Type;
  UCHAR Revision;
  USHORT Size;
};

enum NdisObjectType : UCHAR {
  NDIS_OBJECT_TYPE_DEFAULT = 0x80,
  NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS = 0x95,
  NDIS_OBJECT_TYPE_OID_REQUEST = 0x96,
  NDIS_OBJECT_TYPE_STATUS_INDICATION = 0x98,
};

using NDIS_PORT_NUMBER = ULONG;
constexpr NDIS_PORT_NUMBER NDIS_DEFAULT_PORT_NUMBER = 0;

}  // namespace kplat
