#pragma once
// NDIS OID requests: queries and sets of an adapter's objects. A request may
// complete inside NdisOidRequest or later (NDIS_STATUS_PENDING) through the
// protocol's OID-request-complete handler, possibly on another processor.

#include "kplat/NdisObject.h"

namespace kplat {

using NDIS_OID = ULONG;

constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr NDIS_OID OID_802_3_MULTICAST_LIST = 0x01010103;
constexpr NDIS_OID OID_GEN_INTERRUPT_MODERATION = 0x00010209;

constexpr ULONG NDIS_PACKET_TYPE_DIRECTED = 0x1;
constexpr ULONG NDIS_PACKET_TYPE_MULTICAST = 0x2;
constexpr ULONG NDIS_PACKET_TYPE_ALL_MULTICAST = 0x4;
constexpr ULONG NDIS_PACKET_TYPE_BROADCAST = 0x8;
constexpr ULONG NDIS_PACKET_TYPE_PROMISCUOUS = 0x20;

enum NDIS_REQUEST_TYPE : ULONG {
  NdisRequestQueryInformation = 0,
  NdisRequestSetInformation = 1,
};

constexpr UCHAR NDIS_OID_REQUEST_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_OID_REQUEST_REVISION_1 = 248;

struct NDIS_OID_REQUEST {
  NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_OID_REQUEST, revision 1, size 248
  NDIS_REQUEST_TYPE RequestType;
  NDIS_PORT_NUMBER PortNumber;
  ULONG Timeout;
  void* RequestId;
  NDIS_HANDLE RequestHandle;
  union {
    struct {
      NDIS_OID Oid;
      void* InformationBuffer;
      ULONG InformationBufferLength;
      ULONG BytesWritten;
      ULONG BytesNeeded;
    } QUERY_INFORMATION;
    struct {
      NDIS_OID Oid;
      void* InformationBuffer;
      ULONG InformationBufferLength;
      ULONG BytesRead;
      ULONG BytesNeeded;
    } SET_INFORMATION;
  } DATA;
};

// NDIS_STATUS_PENDING: the protocol's OidRequestCompleteHandler reports the result.
NDIS_STATUS NdisOidRequest(NDIS_HANDLE bindingHandle, NDIS_OID_REQUEST* request);

}  // namespace kplat
