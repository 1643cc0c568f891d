#pragma once
// Passive-level writers of the state that the receive path reads: each takes
// the binding's data-path lock, so a frame sees either the old or the new
// state, never a mix.

#include "BindingContext.h"
#include "PacketConfigPlan.h"
#include "WendrixRecords.h"

namespace wendrix {

// Stores a configuration that PlanPacketConfig accepted and applies its plan:
// the output streams (stream k to the base group + k; RTP counters from 0 for
// a stream that is new or changed its group or rate, else running on),
// the driver-wide samples per packet and stream count, the send backlog
// target, the IPv4 source and the header template; receive streams of another
// rate leave the table. The rings keep their sizes until the next open.
void ApplyPacketConfig(BindingContext* binding, const PacketConfig& config, const PacketConfigPlan& plan);

// Puts a referenced event (or nullptr) in place of the registered receive
// event and drops the reference on the one it replaces, after no frame can
// set it any more.
void ReplaceUserEvent(BindingContext* binding, kplat::KEVENT* event);

// Changes the adapter run state; once it is RUN_STATE_PAUSING or
// RUN_STATE_PAUSED no frame is processed and no packet is sent.
void SetAdapterRunState(BindingContext* binding, AdapterRunState state);

// TxEnable, read under its own lock and written under that and the data-path
// lock, which the receive path holds when it reads it.
kplat::UCHAR GetTxEnable(BindingContext* binding);
void SetTxEnable(BindingContext* binding, kplat::UCHAR enable);

}  // namespace wendrix
