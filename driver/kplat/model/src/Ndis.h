#pragma once
// NDIS internals shared by the protocol side and the in-memory adapter.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kplat/model/Adapter.h"

namespace kplat::model::detail {

// Entries of an adapter's multicast list.
constexpr std::size_t MAX_MULTICAST_ADDRESSES = 32;

struct ProtocolState {
  bool registered = false;
  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS characteristics{};
  std::u16string name;
  NDIS_HANDLE context = nullptr;
};
// A copy of the registered protocol (handlers are called outside every lock).
ProtocolState Protocol();

// An adapter's own receive buffers and transmit path, for an adapter fed from
// a real interface: the lists it indicates come back through Return, and the
// lists that the protocol sends go to Transmit, which completes them once
// their frames are written.
class AdapterPort {
 public:
  virtual ~AdapterPort() = default;
  virtual bool Owns(const NET_BUFFER_LIST* nbl) const = 0;
  virtual void Return(NET_BUFFER_LIST* nbl) = 0;
  virtual std::size_t ReceivesOutstanding() const = 0;
  // The chain is being indicated: its lists are the protocol's until returned.
  virtual void Lend(NET_BUFFER_LIST* chain) = 0;
  virtual void Transmit(NET_BUFFER_LIST* lists) = 0;
};

}  // namespace kplat::model::detail

namespace kplat::model {

struct MemoryAdapter::Impl {
  struct Indicated {
    NET_BUFFER_LIST nbl{};
    NET_BUFFER nb{};
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<MDL*> mdls;
  };

  explicit Impl(AdapterConfig config);
  ~Impl();

  NDIS_STATUS Bind(bool restart);
  NDIS_STATUS Unbind();
  NDIS_STATUS PnP(NET_PNP_EVENT_CODE code, void* buffer, ULONG length);
  NDIS_STATUS ProcessOid(NDIS_OID_REQUEST* request);
  bool Indicate(const std::vector<Frame>& frames, const InjectOptions& options, bool whenRunning);
  // Indicates a chain of the port's lists while the binding runs; false, with
  // nothing indicated, otherwise.
  bool IndicatePortChain(NET_BUFFER_LIST* first, ULONG count);
  void CompleteSendChain(std::vector<NET_BUFFER_LIST*> lists);
  // Completes `count` linked lists in one call of the protocol's handler.
  void CompleteSendList(NET_BUFFER_LIST* first, std::size_t count);
  std::size_t ReceivesOutstanding();
  void SendThreadLoop();
  void JoinHelpers();
  void CheckIndicated(NET_BUFFER_LIST* nbl);
  void FreeIndicated(NET_BUFFER_LIST* nbl);

  AdapterConfig config;
  std::u16string deviceName;
  UNICODE_STRING deviceNameString{};

  mutable std::mutex mutex;
  bool open = false;
  bool running = false;
  NDIS_HANDLE bindingContext = nullptr;
  Completion sendMode = Completion::Inline;
  Completion oidMode = Completion::Inline;
  Completion openMode = Completion::Inline;
  NDIS_STATUS sendStatus = 0;
  NDIS_STATUS openFailure = 0;
  std::vector<NET_BUFFER_LIST*> pendingSends;
  std::size_t sendsInFlight = 0;
  std::vector<Frame> sent;
  std::function<void(const Frame&)> transmitSink;
  bool keepSent = true;
  std::mutex receiveMutex;
  std::vector<NDIS_OID_REQUEST*> pendingOids;
  ULONG packetFilter = 0;
  std::vector<MacAddress> multicast;
  std::map<NDIS_OID, Frame> values;
  std::map<NDIS_OID, NDIS_STATUS> failures;
  std::vector<OidRecord> oidLog;
  std::unordered_map<NET_BUFFER_LIST*, std::unique_ptr<Indicated>> outstanding;
  std::vector<std::thread> helpers;
  std::thread sendThread;
  std::condition_variable sendWake;
  bool stopSendThread = false;
  // Set before the first bind and kept for the adapter's life.
  detail::AdapterPort* port = nullptr;
  // Runs under `mutex` after every accepted packet filter or multicast list.
  std::function<void(ULONG packetFilter, const std::vector<MacAddress>& multicast)> filterChanged;
};

}  // namespace kplat::model
