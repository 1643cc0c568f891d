/*
 * Changes the binding state that the data paths read, each change made whole under spin locks.
 * DataPathLock is the outer lock; StreamTableLock, Lock and TxEnableLock are taken inside it and
 * released first, and reversing that order could deadlock. The outer acquire raises the IRQL to
 * dispatch level and saves the old one, which is why the inner locks use the AtDpcLevel forms. A
 * field written under two locks can be read under either.
 */
#include "DataPathControl.h"

#include "DriverGlobals.h"
#include "PacketBuilders.h"
#include "RxStreamDiscovery.h"

namespace wendrix {

using namespace kplat;

void ApplyPacketConfig(BindingContext* binding, const PacketConfig& config, const PacketConfigPlan& plan) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
  binding->Config = config;
  for (LONG k = 0; k < static_cast<LONG>(MAX_TX_STREAMS); ++k) {
    TxStreamSlot& stream = binding->TxStreams[k];
    if (k >= plan.TxStreamCount) {
      // Only Active is cleared. Going from 4 streams to 2 stops slots 2 and 3, and if they return
      // later the zero makes them count as changed, so their RTP counters restart.
      stream.Active = 0;
      continue;
    }
    const ULONG destination = plan.MulticastBase + static_cast<ULONG>(k);
    // Every host session configures again: a stream that stays as it was keeps
    // its RTP clock, or receivers would see its sequence numbers go back over
    // packets they still hold.
    const bool unchanged = stream.Active != 0 && stream.SampleRate == config.SampleRate &&
                           stream.Channels == CHANNELS_PER_STREAM && stream.Destination == destination;
    // These stores overwrite what the comparison above reads, so they must follow it.
    stream.SampleRate = config.SampleRate;
    stream.Channels = CHANNELS_PER_STREAM;
    stream.Active = 1;
    stream.Destination = destination;
    if (!unchanged) {
      stream.RtpSequence = 0;
      stream.RtpTimestamp = 0;
    }
  }
  // Other bindings' data paths read these without this binding's lock: one store.
  WriteStreamValues(DriverStreamValues{plan.TxStreamCount, plan.SamplesPerPacket});
  binding->TxBacklogTarget = plan.TxBacklogTarget;
  binding->TxReserve = plan.TxReserve;
  binding->SourceAddress = plan.SourceAddress;
  BuildTxTemplate(binding->TxTemplate, plan.MulticastBase, plan.SamplesPerPacket);
  // Nested in the data-path lock, so whoever holds that lock never finds the new rate beside
  // receive streams of the old one.
  KeAcquireSpinLockAtDpcLevel(&binding->StreamTableLock);
  RemoveRxStreamsOfOtherRates(binding, config.SampleRate);
  KeReleaseSpinLockFromDpcLevel(&binding->StreamTableLock);
  KeReleaseSpinLock(&binding->DataPathLock, oldIrql);
}

void ReplaceUserEvent(BindingContext* binding, KEVENT* event) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
  // The binding takes over the caller's reference to the new event and gives up the one it held. A
  // null event just unregisters.
  KEVENT* previous = binding->UserEvent;
  binding->UserEvent = event;
  KeReleaseSpinLock(&binding->DataPathLock, oldIrql);
  if (previous != nullptr) ObDereferenceObject(previous);
}

void SetAdapterRunState(BindingContext* binding, AdapterRunState state) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
  KeAcquireSpinLockAtDpcLevel(&binding->Lock);
  binding->RunState = state;
  KeReleaseSpinLockFromDpcLevel(&binding->Lock);
  KeReleaseSpinLock(&binding->DataPathLock, oldIrql);
}

UCHAR GetTxEnable(BindingContext* binding) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&binding->TxEnableLock, &oldIrql);
  const UCHAR enable = binding->TxEnable;
  KeReleaseSpinLock(&binding->TxEnableLock, oldIrql);
  return enable;
}

void SetTxEnable(BindingContext* binding, UCHAR enable) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
  // Writers hold both locks, so GetTxEnable can read under the inner one without waiting for the
  // data path.
  KeAcquireSpinLockAtDpcLevel(&binding->TxEnableLock);
  binding->TxEnable = enable;
  KeReleaseSpinLockFromDpcLevel(&binding->TxEnableLock);
  KeReleaseSpinLock(&binding->DataPathLock, oldIrql);
}

}  // namespace wendrix
