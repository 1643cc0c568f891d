// The AF_PACKET adapter: one packet socket on the interface with the kernel's
// mapped receive ring, a receive thread that plays the adapter's receive
// interrupt and indicates frames in place, batched sends, and the interface's
// multicast membership kept to the protocol's list.

#include "kplat/model/PacketAdapter.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "Fail.h"
#include "Model.h"
#include "Ndis.h"
#include "PacketRing.h"
#include "PacketSends.h"
#include "kplat/model/RealTime.h"

namespace kplat::model {

namespace {

using detail::MAX_MULTICAST_ADDRESSES;
using detail::RingFrame;

constexpr ULONG kChainLength = 64;         // frames per indication at most
constexpr std::size_t kRecordCount = 256;  // frames lent to the protocol at once at most

enum RecordState : std::uint8_t { kFree, kTaken, kLent };

// One received frame as the protocol sees it: a list with one buffer whose
// MDL describes the frame where it lies in the ring.
struct ReceiveRecord {
  NET_BUFFER_LIST nbl{};  // first member: a list's address is its record's
  NET_BUFFER nb{};
  MDL* mdl = nullptr;
  std::uint32_t slot = 0;  // of the ring, where the frame lies
  std::atomic<std::uint8_t> state{kFree};
};

struct FilterSnapshot {
  ULONG packetFilter = 0;
  std::size_t count = 0;
  MacAddress multicast[MAX_MULTICAST_ADDRESSES]{};
};

// The adapter whose receive thread the calling thread is: its sends wait for
// the end of the indication and go out as one batch.
thread_local const void* tReceivingAdapter = nullptr;

struct MembershipBit {
  ULONG filterBit;
  unsigned short membership;
};
constexpr MembershipBit kFilterMemberships[] = {
    {NDIS_PACKET_TYPE_ALL_MULTICAST, PACKET_MR_ALLMULTI},
    {NDIS_PACKET_TYPE_PROMISCUOUS, PACKET_MR_PROMISC},
};

}  // namespace

bool PassesFilter(std::span<const std::uint8_t> frame, const MacAddress& own, ULONG packetFilter,
                  std::span<const MacAddress> multicast) {
  if (frame.size() < 14) return false;
  if ((packetFilter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0) return true;
  MacAddress destination;
  std::copy_n(frame.begin(), 6, destination.begin());
  if (std::all_of(destination.begin(), destination.end(), [](std::uint8_t b) { return b == 0xFF; })) {
    return (packetFilter & NDIS_PACKET_TYPE_BROADCAST) != 0;
  }
  if ((destination[0] & 0x01) != 0) {
    if ((packetFilter & NDIS_PACKET_TYPE_ALL_MULTICAST) != 0) return true;
    return (packetFilter & NDIS_PACKET_TYPE_MULTICAST) != 0 &&
           std::find(multicast.begin(), multicast.end(), destination) != multicast.end();
  }
  return (packetFilter & NDIS_PACKET_TYPE_DIRECTED) != 0 && destination == own;
}

struct PacketAdapter::Impl final : detail::AdapterPort {
  ~Impl() override {
    const std::uint64_t one = 1;
    if (receiver.joinable()) {
      (void)!write(stop, &one, sizeof(one));
      receiver.join();
    }
    adapter.reset();
    if (records) {
      for (std::size_t i = 0; i < kRecordCount; ++i) detail::FreeModelMdl(records[i].mdl);
    }
    if (socket >= 0) close(socket);
    if (stop >= 0) close(stop);
  }

  void MakeRecords() {
    records = std::make_unique<ReceiveRecord[]>(kRecordCount);
    for (std::size_t i = 0; i < kRecordCount; ++i) {
      ReceiveRecord& record = records[i];
      record.mdl = detail::ModelMdl(ring.Base(), detail::PacketRing::FRAME_SIZE);
      record.nb.CurrentMdl = record.nb.MdlChain = record.mdl;
      record.nbl.FirstNetBuffer = &record.nb;
      record.nbl.SourceHandle = core;
    }
  }

  // The receive thread: the frames the kernel has handed over are taken in
  // order and indicated as one chain; it waits only when none is left.
  void Receive() {
    tReceivingAdapter = this;
    RunThreadAs(KernelContext::ReceiveInterrupt);
    while (ring.WaitFrame(socket, stop)) {
      RefreshFilter();
      for (ULONG taken = 0; taken < kChainLength && ring.Ready(); ++taken, ring.Advance())
        TakeFrame(ring.Current());
      IndicateTaken();
    }
  }

  void TakeFrame(std::uint32_t slot) {
    const RingFrame frame = ring.FrameAt(slot);
    const std::span<const MacAddress> multicast(active.multicast, active.count);
    ReceiveRecord* record = nullptr;
    if (!frame.outgoing && frame.whole &&
        PassesFilter({frame.data, frame.length}, mac, active.packetFilter, multicast)) {
      record = FreeRecord();  // none: every receive buffer is lent out, dropped as by a NIC out of buffers
    }
    if (record == nullptr) {
      ring.GiveBack(slot);
      return;
    }
    record->slot = slot;
    ring.Lend(slot);
    detail::RedescribeModelMdl(record->mdl, const_cast<std::uint8_t*>(frame.data), frame.length);
    record->nb.CurrentMdlOffset = 0;
    record->nb.DataOffset = 0;
    record->nb.DataLength = frame.length;
    record->nbl.Next = nullptr;
    if (chainLength == 0) {
      chainHead = &record->nbl;
    } else {
      chainTail->Next = &record->nbl;
    }
    chainTail = &record->nbl;
    ++chainLength;
  }

  // Indicates the frames taken so far, then writes the sends they caused.
  void IndicateTaken() {
    if (chainLength != 0) {
      NET_BUFFER_LIST* first = std::exchange(chainHead, nullptr);
      const ULONG count = std::exchange(chainLength, 0);
      if (!core->IndicatePortChain(first, count)) {
        for (NET_BUFFER_LIST* nbl = first; nbl != nullptr;) {
          NET_BUFFER_LIST* next = nbl->Next;
          Settle(RecordOf(nbl));
          nbl = next;
        }
      }
    }
    detail::AtDispatchAsSystem([&] { sends->Flush(); });
  }

  ReceiveRecord* FreeRecord() {
    for (std::size_t i = 0; i < kRecordCount; ++i) {
      ReceiveRecord& record = records[(nextRecord + i) % kRecordCount];
      if (record.state.load(std::memory_order_acquire) != kFree) continue;
      record.state.store(kTaken, std::memory_order_relaxed);
      nextRecord = (nextRecord + i + 1) % kRecordCount;
      return &record;
    }
    return nullptr;
  }

  ReceiveRecord& RecordOf(NET_BUFFER_LIST* nbl) { return *reinterpret_cast<ReceiveRecord*>(nbl); }

  void Settle(ReceiveRecord& record) {
    const std::uint32_t slot = record.slot;
    record.state.store(kFree, std::memory_order_release);
    ring.Return(slot);
  }

  bool Owns(const NET_BUFFER_LIST* nbl) const override {
    const auto address = reinterpret_cast<std::uintptr_t>(nbl);
    const auto first = reinterpret_cast<std::uintptr_t>(records.get());
    return address >= first && address < first + kRecordCount * sizeof(ReceiveRecord) &&
           (address - first) % sizeof(ReceiveRecord) == 0;
  }

  void Lend(NET_BUFFER_LIST* chain) override {
    for (NET_BUFFER_LIST* nbl = chain; nbl != nullptr; nbl = nbl->Next)
      RecordOf(nbl).state.store(kLent, std::memory_order_relaxed);
  }

  void Return(NET_BUFFER_LIST* nbl) override {
    ReceiveRecord& record = RecordOf(nbl);
    if (record.state.load(std::memory_order_acquire) != kLent) {
      detail::Fail("returning net buffer list %p, which was not indicated or was returned already",
                   static_cast<void*>(nbl));
    }
    Settle(record);
  }

  std::size_t ReceivesOutstanding() const override {
    std::size_t lent = 0;
    for (std::size_t i = 0; i < kRecordCount; ++i)
      lent += records[i].state.load(std::memory_order_acquire) == kLent ? 1 : 0;
    return lent;
  }

  void Transmit(NET_BUFFER_LIST* lists) override {
    sends->Queue(lists);
    if (tReceivingAdapter != this) sends->Flush();
  }

  // Under the adapter's lock, after the protocol set a filter or a list.
  void FilterChanged(ULONG packetFilter, const std::vector<MacAddress>& multicast) {
    ProgramMembership(packetFilter, multicast);
    {
      std::lock_guard lock(filterMutex);
      published.packetFilter = packetFilter;
      published.count = std::min(multicast.size(), MAX_MULTICAST_ADDRESSES);
      std::copy_n(multicast.begin(), published.count, published.multicast);
    }
    filterVersion.fetch_add(1, std::memory_order_release);
  }

  // The receive thread takes a changed filter between indications, without ever
  // waiting for the writer: while it writes, the next indication takes it.
  void RefreshFilter() {
    const std::uint64_t version = filterVersion.load(std::memory_order_acquire);
    if (version == activeVersion) return;
    std::unique_lock lock(filterMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    active = published;
    activeVersion = version;
  }

  // A membership the interface refuses leaves only the software filter: the
  // frames it would have let in are then missed, as by a NIC whose list is full.
  void ProgramMembership(ULONG packetFilter, const std::vector<MacAddress>& multicast) {
    for (const MacAddress& group : programmed) {
      if (std::find(multicast.begin(), multicast.end(), group) == multicast.end())
        Membership(PACKET_DROP_MEMBERSHIP, PACKET_MR_MULTICAST, &group);
    }
    for (const MacAddress& group : multicast) {
      if (std::find(programmed.begin(), programmed.end(), group) == programmed.end())
        Membership(PACKET_ADD_MEMBERSHIP, PACKET_MR_MULTICAST, &group);
    }
    programmed = multicast;
    for (const MembershipBit& bit : kFilterMemberships) {
      const bool wanted = (packetFilter & bit.filterBit) != 0;
      if (wanted != ((programmedFilter & bit.filterBit) != 0))
        Membership(wanted ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, bit.membership, nullptr);
    }
    programmedFilter = packetFilter;
  }

  void Membership(int operation, unsigned short type, const MacAddress* address) {
    packet_mreq request{};
    request.mr_ifindex = ifIndex;
    request.mr_type = type;
    if (address != nullptr) {
      request.mr_alen = static_cast<unsigned short>(address->size());
      std::copy(address->begin(), address->end(), request.mr_address);
    }
    (void)setsockopt(socket, SOL_PACKET, operation, &request, sizeof(request));
  }

  int socket = -1;
  int stop = -1;
  int ifIndex = 0;
  MacAddress mac{};
  detail::PacketRing ring;
  std::unique_ptr<MemoryAdapter> adapter;
  MemoryAdapter::Impl* core = nullptr;
  std::unique_ptr<detail::PacketSends> sends;

  // Receive thread only.
  std::unique_ptr<ReceiveRecord[]> records;
  std::size_t nextRecord = 0;
  NET_BUFFER_LIST* chainHead = nullptr;
  NET_BUFFER_LIST* chainTail = nullptr;
  ULONG chainLength = 0;
  FilterSnapshot active;
  std::uint64_t activeVersion = 0;

  std::mutex filterMutex;
  FilterSnapshot published;  // under filterMutex
  std::atomic<std::uint64_t> filterVersion{0};

  // Under the adapter's lock.
  std::vector<MacAddress> programmed;
  ULONG programmedFilter = 0;

  std::thread receiver;
};

std::unique_ptr<PacketAdapter> PacketAdapter::Open(const std::string& ifName, std::string* error) {
  auto impl = std::make_unique<Impl>();
  auto fail = [&](const std::string& what) {
    *error = what + " (" + ifName + "): " + std::strerror(errno);
    return nullptr;
  };
  const unsigned index = if_nametoindex(ifName.c_str());
  if (index == 0) return fail("no such interface");
  impl->ifIndex = static_cast<int>(index);
  // Protocol 0 takes in nothing: frames flow only once the ring is in place and the socket bound.
  impl->socket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (impl->socket < 0) return fail("cannot open a packet socket");
  if (!impl->ring.Map(impl->socket)) return fail("cannot map a receive ring");
  // Kernels before 4.20 lack it; the ring marks outgoing frames as well.
  const int ignoreOutgoing = 1;
  (void)setsockopt(impl->socket, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignoreOutgoing, sizeof(ignoreOutgoing));
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = impl->ifIndex;
  if (bind(impl->socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    return fail("cannot bind");
  ifreq request{};
  std::strncpy(request.ifr_name, ifName.c_str(), IFNAMSIZ - 1);
  if (ioctl(impl->socket, SIOCGIFHWADDR, &request) != 0) return fail("cannot read the hardware address");
  std::copy_n(reinterpret_cast<const std::uint8_t*>(request.ifr_hwaddr.sa_data), 6, impl->mac.begin());
  AdapterConfig config;
  config.ifName = ifName;
  config.friendlyName = std::u16string(ifName.begin(), ifName.end());
  config.mac = impl->mac;
  if (ioctl(impl->socket, SIOCGIFMTU, &request) == 0) config.mtu = static_cast<ULONG>(request.ifr_mtu);
  if (ioctl(impl->socket, SIOCGIFFLAGS, &request) == 0) {
    config.connectState =
        (request.ifr_flags & IFF_RUNNING) != 0 ? MediaConnectStateConnected : MediaConnectStateDisconnected;
  }
  impl->stop = eventfd(0, EFD_CLOEXEC);
  if (impl->stop < 0) return fail("cannot make the stop event");
  impl->adapter = std::make_unique<MemoryAdapter>(config);
  impl->core = impl->adapter->impl_.get();
  impl->sends = std::make_unique<detail::PacketSends>(impl->socket, *impl->core);
  impl->MakeRecords();
  Impl* raw = impl.get();
  impl->core->port = raw;
  impl->core->filterChanged = [raw](ULONG packetFilter, const std::vector<MacAddress>& multicast) {
    raw->FilterChanged(packetFilter, multicast);
  };
  impl->receiver = std::thread([raw] { raw->Receive(); });
  return std::unique_ptr<PacketAdapter>(new PacketAdapter(std::move(impl)));
}

PacketAdapter::PacketAdapter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PacketAdapter::~PacketAdapter() = default;

MemoryAdapter& PacketAdapter::Adapter() { return *impl_->adapter; }

}  // namespace kplat::model
