#pragma once
// The NDIS 6.80 protocol-driver interface: registration and handlers, bind
// and unbind, adapter open and close, adapter instance names, PnP events,
// status indications, sends with their completion and received lists with
// their return.

#include "kplat/Nbl.h"
#include "kplat/NdisOid.h"

namespace kplat {

enum NDIS_MEDIUM : ULONG { NdisMedium802_3 = 0 };

enum NDIS_MEDIA_CONNECT_STATE : ULONG {
  MediaConnectStateUnknown = 0,
  MediaConnectStateConnected = 1,
  MediaConnectStateDisconnected = 2,
};

enum NDIS_DEVICE_POWER_STATE : ULONG {
  NdisDeviceStateUnspecified = 0,
  NdisDeviceStateD0 = 1,
  NdisDeviceStateD1 = 2,
  NdisDeviceStateD2 = 3,
  NdisDeviceStateD3 = 4,
};

constexpr ULONG NDIS_MAX_PHYS_ADDRESS_LENGTH = 32;

struct NDIS_BIND_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  NDIS_STRING* AdapterName;  // "\DEVICE\{...}"
  NDIS_MEDIUM MediaType;
  ULONG MtuSize;
  USHORT MacAddressLength;
  UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
  ULONG64 XmitLinkSpeed;
  ULONG64 RcvLinkSpeed;
  NDIS_MEDIA_CONNECT_STATE MediaConnectState;
};

struct NDIS_OPEN_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  NDIS_STRING* AdapterName;
  NDIS_MEDIUM* MediumArray;
  ULONG MediumArraySize;
  ULONG* SelectedMediumIndex;
  USHORT* FrameTypeArray;
  ULONG FrameTypeArraySize;
};

// Net PnP events.
enum NET_PNP_EVENT_CODE : ULONG {
  NetEventSetPower = 0,
  NetEventQueryPower = 1,
  NetEventQueryRemoveDevice = 2,
  NetEventCancelRemoveDevice = 3,
  NetEventReconfigure = 4,
  NetEventBindList = 5,
  NetEventBindsComplete = 6,
  NetEventPnPCapabilities = 7,
  NetEventPause = 8,
  NetEventRestart = 9,
  NetEventPortActivation = 10,
};

struct NET_PNP_EVENT {
  NET_PNP_EVENT_CODE NetEvent;
  void* Buffer;  // set power: NDIS_DEVICE_POWER_STATE; restart: NDIS_PROTOCOL_RESTART_PARAMETERS or nullptr
  ULONG BufferLength;
};

struct NET_PNP_EVENT_NOTIFICATION {
  NDIS_OBJECT_HEADER Header;
  NDIS_PORT_NUMBER PortNumber;
  NET_PNP_EVENT NetPnPEvent;
};

struct NDIS_PROTOCOL_RESTART_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG MtuSize;
  ULONG MacOptions;
};

// Status indications.
constexpr USHORT NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 = 112;

struct NDIS_STATUS_INDICATION {
  NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_STATUS_INDICATION, revision 1, size 112
  NDIS_HANDLE SourceHandle;
  NDIS_PORT_NUMBER PortNumber;
  NDIS_STATUS StatusCode;
  ULONG Flags;
  NDIS_HANDLE DestinationHandle;
  void* RequestId;
  void* StatusBuffer;
  ULONG StatusBufferSize;
};

struct NDIS_LINK_STATE {
  NDIS_OBJECT_HEADER Header;
  NDIS_MEDIA_CONNECT_STATE MediaConnectState;
  ULONG MediaDuplexState;
  ULONG64 XmitLinkSpeed;
  ULONG64 RcvLinkSpeed;
  ULONG PauseFunctions;
  ULONG AutoNegotiationFlags;
};

// Handlers the protocol registers.
using BIND_HANDLER_EX = NDIS_STATUS (*)(NDIS_HANDLE protocolDriverContext, NDIS_HANDLE bindContext,
                                        NDIS_BIND_PARAMETERS* bindParameters);
using UNBIND_HANDLER_EX = NDIS_STATUS (*)(NDIS_HANDLE unbindContext, NDIS_HANDLE protocolBindingContext);
using OPEN_ADAPTER_COMPLETE_HANDLER_EX = void (*)(NDIS_HANDLE protocolBindingContext, NDIS_STATUS status);
using CLOSE_ADAPTER_COMPLETE_HANDLER_EX = void (*)(NDIS_HANDLE protocolBindingContext);
using NET_PNP_EVENT_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE protocolBindingContext,
                                              NET_PNP_EVENT_NOTIFICATION* netPnPEvent);
using UNINSTALL_PROTOCOL_HANDLER = void (*)();
using OID_REQUEST_COMPLETE_HANDLER = void (*)(NDIS_HANDLE protocolBindingContext, NDIS_OID_REQUEST* request,
                                              NDIS_STATUS status);
using STATUS_HANDLER_EX = void (*)(NDIS_HANDLE protocolBindingContext,
                                   NDIS_STATUS_INDICATION* statusIndication);
using RECEIVE_NET_BUFFER_LISTS_HANDLER = void (*)(NDIS_HANDLE protocolBindingContext,
                                                  NET_BUFFER_LIST* netBufferLists,
                                                  NDIS_PORT_NUMBER portNumber, ULONG numberOfNetBufferLists,
                                                  ULONG receiveFlags);
using SEND_NET_BUFFER_LISTS_COMPLETE_HANDLER = void (*)(NDIS_HANDLE protocolBindingContext,
                                                        NET_BUFFER_LIST* netBufferLists,
                                                        ULONG sendCompleteFlags);
using SET_OPTIONS_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
using DIRECT_OID_REQUEST_COMPLETE_HANDLER = void (*)(NDIS_HANDLE protocolBindingContext,
                                                     NDIS_OID_REQUEST* request, NDIS_STATUS status);

constexpr UCHAR NDIS_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2 = 2;
constexpr USHORT NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2 = 128;

struct NDIS_PROTOCOL_DRIVER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;  // type 0x95, revision 2, size 128
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UCHAR MajorDriverVersion;
  UCHAR MinorDriverVersion;
  ULONG Flags;
  NDIS_STRING Name;
  SET_OPTIONS_HANDLER SetOptionsHandler;
  BIND_HANDLER_EX BindAdapterHandlerEx;
  UNBIND_HANDLER_EX UnbindAdapterHandlerEx;
  OPEN_ADAPTER_COMPLETE_HANDLER_EX OpenAdapterCompleteHandlerEx;
  CLOSE_ADAPTER_COMPLETE_HANDLER_EX CloseAdapterCompleteHandlerEx;
  NET_PNP_EVENT_HANDLER NetPnPEventHandler;
  UNINSTALL_PROTOCOL_HANDLER UninstallHandler;
  OID_REQUEST_COMPLETE_HANDLER OidRequestCompleteHandler;
  STATUS_HANDLER_EX StatusHandlerEx;
  RECEIVE_NET_BUFFER_LISTS_HANDLER ReceiveNetBufferListsHandler;
  SEND_NET_BUFFER_LISTS_COMPLETE_HANDLER SendNetBufferListsCompleteHandler;
  DIRECT_OID_REQUEST_COMPLETE_HANDLER DirectOidRequestCompleteHandler;
};

NDIS_STATUS NdisRegisterProtocolDriver(NDIS_HANDLE protocolDriverContext,
                                       const NDIS_PROTOCOL_DRIVER_CHARACTERISTICS* characteristics,
                                       NDIS_HANDLE* ndisProtocolHandle);
// Unbinds every open binding of the protocol (through its unbind handler) first.
void NdisDeregisterProtocolDriver(NDIS_HANDLE ndisProtocolHandle);

// May return NDIS_STATUS_PENDING: the open-complete handler reports the result.
// *ndisBindingHandle is valid from the return on.
NDIS_STATUS NdisOpenAdapterEx(NDIS_HANDLE ndisProtocolHandle, NDIS_HANDLE protocolBindingContext,
                              NDIS_OPEN_PARAMETERS* openParameters, NDIS_HANDLE bindContext,
                              NDIS_HANDLE* ndisBindingHandle);
// May return NDIS_STATUS_PENDING: the close-complete handler reports the end.
// Every sent list must have completed and every received list been returned.
NDIS_STATUS NdisCloseAdapterEx(NDIS_HANDLE ndisBindingHandle);

// Allocates adapterInstanceName->Buffer; the caller frees it with NdisFreeMemory.
NDIS_STATUS NdisQueryAdapterInstanceName(NDIS_STRING* adapterInstanceName, NDIS_HANDLE ndisBindingHandle);
void NdisFreeMemory(void* virtualAddress, ULONG length, ULONG memoryFlags);

constexpr ULONG NDIS_SEND_FLAGS_DISPATCH_LEVEL = 0x1;
constexpr ULONG NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL = 0x1;
constexpr ULONG NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL = 0x1;
constexpr ULONG NDIS_RECEIVE_FLAGS_RESOURCES = 0x2;
constexpr ULONG NDIS_RETURN_FLAGS_DISPATCH_LEVEL = 0x1;

// Sends a chain of lists; each one comes back through the send-complete
// handler, possibly before this call returns. The DISPATCH_LEVEL flag must
// tell the truth about the caller's IRQL.
void NdisSendNetBufferLists(NDIS_HANDLE ndisBindingHandle, NET_BUFFER_LIST* netBufferLists,
                            NDIS_PORT_NUMBER portNumber, ULONG sendFlags);

// Returns received lists that were indicated without NDIS_RECEIVE_FLAGS_RESOURCES.
void NdisReturnNetBufferLists(NDIS_HANDLE ndisBindingHandle, NET_BUFFER_LIST* netBufferLists,
                              ULONG returnFlags);

}  // namespace kplat
