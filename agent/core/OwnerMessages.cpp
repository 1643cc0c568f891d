/*
 * Builds buffer messages from a configuration snapshot and sends each as one JSON line: the buffer
 * size to every listed open connection, the status request and resets only to the owner's, and
 * only when HasStreamOwner accepts the snapshot.
 */
#include "JsonLine.h"
#include "NetworkManager.h"

void NetworkManager::BroadcastBufferAdjust() {
  const AppConfig cfg = GetConfig();
  SendToConnections(SerializeLine(BufferAdjustMessage(cfg.RemoteBufferSize)), nullptr);
}

void NetworkManager::RequestBufferStatus() {
  const AppConfig cfg = GetConfig();
  if (!HasStreamOwner(cfg)) return;
  const std::string owner = cfg.Owner;
  SendToConnections(SerializeLine({{"bufferStatus", OwnerStreamId(cfg)}}), &owner);
}

void NetworkManager::SendBufferReset() {
  const AppConfig cfg = GetConfig();
  ownerStreams.ResetAll([&] {
    // Leaves only the lambda: without an owner nothing is sent, but ResetAll has still been
    // called.
    if (!HasStreamOwner(cfg)) return;
    const std::string owner = cfg.Owner;
    SendToConnections(SerializeLine({{"bufferReset", OwnerStreamId(cfg)}}), &owner);
  });
}

void NetworkManager::SendBufferStatusReset() {
  const AppConfig cfg = GetConfig();
  ownerStreams.ResetReports([&] {
    if (!HasStreamOwner(cfg)) return;
    const std::string owner = cfg.Owner;
    SendToConnections(SerializeLine({{"bufferStatusReset", OwnerStreamId(cfg)}}), &owner);
  });
}
