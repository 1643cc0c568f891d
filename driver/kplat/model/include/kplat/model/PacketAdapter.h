#pragma once
// An adapter over a real network interface (an AF_PACKET socket, veth pairs
// in tests). Frames arrive through the kernel's mapped receive ring and are
// indicated to the protocol, in place, from the adapter's own thread at
// DISPATCH_LEVEL while its binding runs, after the packet filter and multicast
// list that the protocol set are applied in software (a veth filters
// nothing); the interface's multicast membership follows that list. Frames
// the protocol sends go out in batches and complete once written. The
// adapter's own outgoing frames are never indicated back. It needs CAP_NET_RAW
// in the interface's network namespace and asks for nothing more.

#include <memory>
#include <span>
#include <string>

#include "kplat/model/Adapter.h"

namespace kplat::model {

class PacketAdapter {
 public:
  // nullptr, with the reason in *error, when the interface or the socket cannot be had.
  static std::unique_ptr<PacketAdapter> Open(const std::string& ifName, std::string* error);
  ~PacketAdapter();
  PacketAdapter(const PacketAdapter&) = delete;
  PacketAdapter& operator=(const PacketAdapter&) = delete;

  // Bind, unbind, OID requests, status and PnP as for the in-memory adapter.
  MemoryAdapter& Adapter();

  struct Impl;

 private:
  explicit PacketAdapter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the adapter takes a frame with this destination, for a packet filter
// and multicast list as the protocol set them.
bool PassesFilter(std::span<const std::uint8_t> frame, const MacAddress& own, ULONG packetFilter,
                  std::span<const MacAddress> multicast);

}  // namespace kplat::model
