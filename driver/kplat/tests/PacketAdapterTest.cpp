// The AF_PACKET adapter on a veth pair in a private network namespace.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "PacketRing.h"
#include "PrivateNetwork.h"
#include "TestProtocol.h"
#include "kplat/model/PacketAdapter.h"
#include "kplat/model/Session.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)
using model::Frame;

// A raw socket on the far end of the pair.
class Peer {
 public:
  explicit Peer(const std::string& ifName) {
    socket_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(ifName.c_str()));
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  ~Peer() { close(socket_); }
  void Send(const Frame& frame) {
    ASSERT_EQ(send(socket_, frame.data(), frame.size(), 0), ssize_t(frame.size()));
  }
  // The next frame that arrives with the given EtherType, or an empty frame after 5 s.
  Frame ReceiveType(std::uint16_t etherType) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Frame buffer(2048);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{socket_, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      const ssize_t length = recv(socket_, buffer.data(), buffer.size(), 0);
      if (length >= 14 && buffer[12] == (etherType >> 8) && buffer[13] == (etherType & 0xFF)) {
        return Frame(buffer.begin(), buffer.begin() + length);
      }
    }
    return {};
  }

 private:
  int socket_ = -1;
};

Frame FrameTo(const model::MacAddress& destination, std::uint8_t marker) {
  Frame frame(64, marker);
  std::copy(destination.begin(), destination.end(), frame.begin());
  const std::uint8_t source[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(source, source + 6, frame.begin() + 6);
  frame[12] = 0x88;  // a local experimental EtherType: nothing else on the link sends it
  frame[13] = 0xB5;
  return frame;
}

// A frame to the listed group 01-00-5E-45-01-16 that carries its number.
Frame NumberedFrame(int number) {
  Frame frame = FrameTo({0x01, 0x00, 0x5E, 0x45, 0x01, 0x16}, 0xC3);
  frame[20] = static_cast<std::uint8_t>(number >> 8);
  frame[21] = static_cast<std::uint8_t>(number & 0xFF);
  return frame;
}

int NumberOf(const Frame& frame) { return frame[20] << 8 | frame[21]; }

// What the protocol has received once it holds at least `count` frames, or after 10 s.
std::vector<Frame> ReceivedAtLeast(testing::TestProtocol& protocol, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<Frame> received = protocol.Received();
  while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    received = protocol.Received();
  }
  return received;
}

// What the protocol has received once 200 ms pass without a new frame (10 s at most).
std::vector<Frame> ReceivedOnceSettled(testing::TestProtocol& protocol) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<Frame> received = protocol.Received();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<Frame> now = protocol.Received();
    if (now.size() == received.size() || std::chrono::steady_clock::now() > deadline) return now;
    received = std::move(now);
  }
}

bool ArrivesWithin(testing::TestProtocol& protocol, std::uint8_t marker, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    for (const Frame& frame : protocol.Received()) {
      if (frame.size() == 64 && frame[63] == marker) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(PacketAdapter, RealFramesPassTheFilterBothWaysOnAVethPair) {
  KEMVO_REQUIRE_PRIVATE_NETWORK();
  kemvo::testing::VethPair veth("kpa0", "10.77.0.1", "kpa1", "10.77.0.2");
  ASSERT_TRUE(veth.Ok());
  model::Session session({model::ClockMode::Real, model::WorkMode::Thread, 1});
  testing::TestProtocol protocol;
  ASSERT_EQ(protocol.Register(), STATUS_SUCCESS);
  {
    std::string error;
    auto adapter = model::PacketAdapter::Open("kpa0", &error);
    ASSERT_NE(adapter, nullptr) << error;
    ASSERT_EQ(adapter->Adapter().Bind(), STATUS_SUCCESS);
    EXPECT_EQ(adapter->Adapter().DeviceName(), u"\\DEVICE\\{kpa0}");
    ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST;
    std::uint8_t group[6] = {0x01, 0x00, 0x5E, 0x45, 0x01, 0x14};
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4),
              STATUS_SUCCESS);
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, group, 6), STATUS_SUCCESS);

    Peer peer("kpa1");
    peer.Send(FrameTo({0x01, 0x00, 0x5E, 0x45, 0x01, 0x15}, 0xA1));  // a group not in the list
    peer.Send(FrameTo({0x01, 0x00, 0x5E, 0x45, 0x01, 0x14}, 0xA2));  // the listed group
    EXPECT_TRUE(ArrivesWithin(protocol, 0xA2, std::chrono::seconds(5)));
    EXPECT_FALSE(ArrivesWithin(protocol, 0xA1, std::chrono::milliseconds(200)));

    const Frame sent = FrameTo({0x01, 0x00, 0x5E, 0x45, 0x01, 0x14}, 0xB7);
    protocol.Send(sent, {14, 50});
    EXPECT_EQ(peer.ReceiveType(0x88B5), sent);
    EXPECT_FALSE(
        ArrivesWithin(protocol, 0xB7, std::chrono::milliseconds(200)));  // its own frame is not indicated
  }
  protocol.Deregister();
}

// The hardware addresses that the interface listens to, from /proc/net/dev_mcast.
std::vector<std::string> InterfaceGroups(const std::string& ifName) {
  std::ifstream table("/proc/net/dev_mcast");
  std::vector<std::string> groups;
  std::string index, name, users, global, address;
  while (table >> index >> name >> users >> global >> address) {
    if (name == ifName) groups.push_back(address);
  }
  return groups;
}

TEST(PacketAdapter, MembershipFollowsTheListAndABurstArrivesWholeInOrder) {
  KEMVO_REQUIRE_PRIVATE_NETWORK();
  kemvo::testing::VethPair veth("kpb0", "10.78.0.1", "kpb1", "10.78.0.2");
  ASSERT_TRUE(veth.Ok());
  model::Session session({model::ClockMode::Real, model::WorkMode::Thread, 1});
  testing::TestProtocol protocol;
  ASSERT_EQ(protocol.Register(), STATUS_SUCCESS);
  {
    std::string error;
    auto adapter = model::PacketAdapter::Open("kpb0", &error);
    ASSERT_NE(adapter, nullptr) << error;
    ASSERT_EQ(adapter->Adapter().Bind(), STATUS_SUCCESS);
    const auto groupsBefore = InterfaceGroups("kpb0");
    ULONG filter = NDIS_PACKET_TYPE_MULTICAST;
    std::uint8_t list[12] = {0x01, 0x00, 0x5E, 0x45, 0x01, 0x14, 0x01, 0x00, 0x5E, 0x45, 0x01, 0x16};
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4),
              STATUS_SUCCESS);
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, list, 12), STATUS_SUCCESS);
    auto groups = InterfaceGroups("kpb0");
    EXPECT_EQ(std::count(groups.begin(), groups.end(), "01005e450114"), 1);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), "01005e450116"), 1);
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, list + 6, 6), STATUS_SUCCESS);
    groups = InterfaceGroups("kpb0");
    EXPECT_EQ(std::count(groups.begin(), groups.end(), "01005e450114"), 0) << "dropped with the list";
    EXPECT_EQ(std::count(groups.begin(), groups.end(), "01005e450116"), 1);

    // More frames than one indication, one block and the receive buffers hold.
    constexpr int kBurst = 700;
    Peer peer("kpb1");
    for (int i = 0; i < kBurst; ++i) peer.Send(NumberedFrame(i));
    const std::vector<Frame> received = ReceivedAtLeast(protocol, kBurst);
    ASSERT_EQ(received.size(), std::size_t{kBurst});
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_EQ(NumberOf(received[i]), i) << "in order, none lost";
      ASSERT_EQ(received[i][63], 0xC3);
    }
    EXPECT_EQ(adapter->Adapter().ReceivesOutstanding(), 0u);
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(InterfaceGroups("kpb0"), groupsBefore);
  }
  protocol.Deregister();
}

// A frame the protocol keeps holds its place in the receive ring: when the ring
// comes round to it, neither the reader indicates the kept frame again nor the
// kernel writes over it; frames that arrive meanwhile are dropped, and once it
// is returned frames flow again.
TEST(PacketAdapter, AKeptFrameHoldsItsPlaceInTheRingUntilReturned) {
  KEMVO_REQUIRE_PRIVATE_NETWORK();
  kemvo::testing::VethPair veth("kpc0", "10.76.0.1", "kpc1", "10.76.0.2");
  ASSERT_TRUE(veth.Ok());
  model::Session session({model::ClockMode::Real, model::WorkMode::Thread, 1});
  testing::TestProtocol protocol;
  ASSERT_EQ(protocol.Register(), STATUS_SUCCESS);
  {
    std::string error;
    auto adapter = model::PacketAdapter::Open("kpc0", &error);
    ASSERT_NE(adapter, nullptr) << error;
    ASSERT_EQ(adapter->Adapter().Bind(), STATUS_SUCCESS);
    ULONG filter = NDIS_PACKET_TYPE_MULTICAST;
    std::uint8_t group[6] = {0x01, 0x00, 0x5E, 0x45, 0x01, 0x16};
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4),
              STATUS_SUCCESS);
    ASSERT_EQ(protocol.Oid(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, group, 6), STATUS_SUCCESS);

    Peer peer("kpc1");
    protocol.keepReceived = true;
    peer.Send(NumberedFrame(0));
    ASSERT_EQ(ReceivedAtLeast(protocol, 1).size(), 1u);
    protocol.keepReceived = false;
    // More than one round of the ring; other frames on the link (IPv6 set-up)
    // take places too, so only the order and an upper bound are known.
    constexpr int kRound = model::detail::PacketRing::FRAME_COUNT;
    constexpr int kSent = kRound + 64;
    for (int i = 1; i < kSent; ++i) peer.Send(NumberedFrame(i));
    std::vector<Frame> received = ReceivedOnceSettled(protocol);
    ASSERT_LE(received.size(), std::size_t{kRound}) << "the kept frame's place was not written over";
    ASSERT_GT(received.size(), std::size_t{kRound - 64});
    for (std::size_t i = 0; i < received.size(); ++i)
      ASSERT_EQ(NumberOf(received[i]), int(i)) << "in order, none indicated twice";
    EXPECT_EQ(adapter->Adapter().ReceivesOutstanding(), 1u);

    NdisReturnNetBufferLists(protocol.bindingHandle, protocol.kept[0], 0);
    peer.Send(NumberedFrame(kSent));
    const std::size_t before = received.size();
    received = ReceivedAtLeast(protocol, before + 1);
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(NumberOf(received.back()), kSent);
    EXPECT_EQ(adapter->Adapter().ReceivesOutstanding(), 0u);
  }
  protocol.Deregister();
}

}  // namespace
}  // namespace kplat
