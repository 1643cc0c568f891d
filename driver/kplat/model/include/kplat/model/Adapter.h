#pragma once
// An in-memory network adapter that NDIS offers to the registered protocol.
// Tests inject frames (split across MDLs, at an offset), read the frames sent
// byte-exact, choose how sends, OID requests and the open complete, and drive
// link, power and PnP changes. Its device name is "\DEVICE\{<ifname>}".

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kplat/Kernel.h"

namespace kplat::model {

class PacketAdapter;

enum class Completion {
  Inline,    // inside the call that started it
  Deferred,  // when the test calls CompleteSends / CompleteOids
  Threaded,  // on another thread (OID requests: before NdisOidRequest returns)
};

using Frame = std::vector<std::uint8_t>;
using MacAddress = std::array<std::uint8_t, 6>;

struct AdapterConfig {
  std::string ifName = "eth0";
  std::u16string friendlyName = u"Model Ethernet Adapter";
  MacAddress mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  NDIS_MEDIA_CONNECT_STATE connectState = MediaConnectStateConnected;
  ULONG mtu = 1500;
};

struct InjectOptions {
  std::vector<std::size_t> split;  // MDL sizes; the last MDL takes the rest
  ULONG offset = 0;                // bytes before the frame in the first MDL
  bool resources = false;          // indicate with NDIS_RECEIVE_FLAGS_RESOURCES
};

struct OidRecord {
  NDIS_REQUEST_TYPE type;
  NDIS_OID oid;
  NDIS_PORT_NUMBER port;
  std::uint64_t requestId;
  Frame data;  // bytes of a set
};

class MemoryAdapter {
 public:
  explicit MemoryAdapter(AdapterConfig config = {});
  ~MemoryAdapter();  // unbinds first when still bound
  MemoryAdapter(const MemoryAdapter&) = delete;
  MemoryAdapter& operator=(const MemoryAdapter&) = delete;

  std::u16string DeviceName() const;

  // Offers the adapter to the registered protocol (its bind handler runs in
  // this thread) and restarts the binding when the bind succeeded. Returns the
  // bind handler's status.
  NDIS_STATUS Bind(bool restart = true);
  // Pauses and unbinds the protocol from the adapter.
  NDIS_STATUS Unbind();
  bool IsOpen() const;

  // Receive: one frame as one list, or several as one chain; at DISPATCH_LEVEL.
  void Inject(const Frame& frame, const InjectOptions& options = {});
  void InjectChain(const std::vector<Frame>& frames, const InjectOptions& options = {});
  std::size_t ReceivesOutstanding() const;
  // For an adapter fed from outside (a real interface): indicates the frame
  // only while the binding runs (restarted, not paused); false otherwise.
  bool TryInject(const Frame& frame);

  // Send.
  void SetSendCompletion(Completion mode);
  void SetSendStatus(NDIS_STATUS status);
  std::size_t CompleteSends();
  std::size_t SendsInFlight() const;
  std::vector<Frame> SentFrames() const;
  std::vector<Frame> TakeSentFrames();
  // Every frame sent also goes to sink (in the sending thread); copies are kept
  // for SentFrames only when keepSent.
  void SetTransmitSink(std::function<void(const Frame&)> sink, bool keepSent);

  // OID requests. The adapter keeps the packet filter and the multicast list;
  // other OIDs answer with what SetOidValue stored, else NDIS_STATUS_NOT_SUPPORTED.
  void SetOidCompletion(Completion mode);
  std::size_t CompleteOids();
  void SetOidValue(NDIS_OID oid, Frame value);
  void FailOid(NDIS_OID oid, NDIS_STATUS status);
  ULONG PacketFilter() const;
  std::vector<MacAddress> MulticastList() const;
  std::vector<OidRecord> OidLog() const;

  // Open and close: Inline completes in the call, Threaded pends and completes
  // from another thread.
  void SetOpenCompletion(Completion mode);
  void FailOpen(NDIS_STATUS status);

  // Status and PnP: status indications at PASSIVE_LEVEL or DISPATCH_LEVEL, as
  // a miniport may make them; PnP at PASSIVE_LEVEL.
  void SetLinkState(NDIS_MEDIA_CONNECT_STATE state, KIRQL irql = DISPATCH_LEVEL);
  void IndicateStatus(NDIS_STATUS code, const Frame& buffer, KIRQL irql = DISPATCH_LEVEL);
  NDIS_STATUS SetPower(NDIS_DEVICE_POWER_STATE state);
  NDIS_STATUS Pause();
  NDIS_STATUS Restart(bool withParameters = true);
  NDIS_STATUS PnPEvent(NET_PNP_EVENT_CODE code, void* buffer, ULONG length);

  struct Impl;

 private:
  friend class PacketAdapter;  // feeds the adapter from its own buffers
  std::shared_ptr<Impl> impl_;
};

// The registered protocol, as NDIS sees it.
bool ProtocolRegistered();
std::u16string ProtocolName();
void FailProtocolRegistration(NDIS_STATUS status);
// Tells the protocol that NDIS has offered every adapter (binds complete).
NDIS_STATUS IndicateBindsComplete();

}  // namespace kplat::model
