#pragma once
// The control codes of the control device, one handler each. The dispatcher
// has already taken the code's buffer and checked the file's binding as the
// code's rule asks; a handler returns the completion status and sets the
// information length, or returns STATUS_PENDING when it keeps the request.

#include "kplat/Kernel.h"

namespace wendrix {

struct BindingContext;

struct ControlCall {
  kplat::WDFREQUEST Request;
  kplat::WDFFILEOBJECT File;
  BindingContext* Binding;  // referenced for the call; NULL when the file has none
  void* Buffer;             // the buffer of the code's rule, else NULL
  kplat::SIZE_T Length;     // its length
  kplat::SIZE_T OutputLength;
  kplat::ULONG_PTR Information;
};

kplat::NTSTATUS HandleOpenDevice(ControlCall* call);
kplat::NTSTATUS HandleCloseDevice(ControlCall* call);
kplat::NTSTATUS HandleQueryOidValue(ControlCall* call);
kplat::NTSTATUS HandleSetOidValue(ControlCall* call);
kplat::NTSTATUS HandleQueryBinding(ControlCall* call);
kplat::NTSTATUS HandleBindWait(ControlCall* call);
kplat::NTSTATUS HandleWaitStatusIndication(ControlCall* call);
kplat::NTSTATUS HandleSetPacketConfig(ControlCall* call);
kplat::NTSTATUS HandleMapRing(ControlCall* call, bool sendRing);
kplat::NTSTATUS HandleResetRings(ControlCall* call);
kplat::NTSTATUS HandleReadStreamStatus(ControlCall* call);
kplat::NTSTATUS HandleRegisterRxEvent(ControlCall* call);
kplat::NTSTATUS HandleSmallCode(ControlCall* call, kplat::ULONG code);

bool HasSendRing(BindingContext* binding);
bool HasStatusQueue(BindingContext* binding);

// Turns NDIS_PACKET_TYPE_MULTICAST off in the adapter's filter; failures are
// ignored (the binding may no longer be bound).
void SwitchMulticastOff(BindingContext* binding);

}  // namespace wendrix
