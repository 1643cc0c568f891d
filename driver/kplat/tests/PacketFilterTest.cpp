/*
 * Runs a table of filter bits, destination address and expected verdict through
 * model::PassesFilter. The frames are zero apart from their destination, so the verdict rests on
 * that address, the adapter's own address, the filter and the multicast list. A last check covers
 * a frame that is too short.
 */
#include <gtest/gtest.h>

#include "kplat/model/PacketAdapter.h"

namespace kplat {
namespace {

using model::Frame;
using model::MacAddress;

Frame To(const MacAddress& destination) {
  Frame frame(60, 0);
  std::copy(destination.begin(), destination.end(), frame.begin());
  return frame;
}

TEST(PacketFilter, AppliesFilterBitsAndTheMulticastList) {
  const MacAddress own{0x02, 0, 0, 0, 0, 1};
  const MacAddress listed{0x01, 0x00, 0x5E, 0x45, 0x01, 0x14};
  // Differs from the listed address in the last byte alone, so a comparison that stops early would
  // show.
  const MacAddress unlisted{0x01, 0x00, 0x5E, 0x45, 0x01, 0x15};
  const MacAddress broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const MacAddress stranger{0x02, 0, 0, 0, 0, 9};
  struct Case {
    ULONG filter;
    MacAddress destination;
    bool passes;
  };
  const Case cases[] = {
      {0, own, false},
      {NDIS_PACKET_TYPE_DIRECTED, own, true},
      {NDIS_PACKET_TYPE_DIRECTED, stranger, false},
      {NDIS_PACKET_TYPE_DIRECTED, listed, false},
      {NDIS_PACKET_TYPE_MULTICAST, listed, true},
      {NDIS_PACKET_TYPE_MULTICAST, unlisted, false},
      {NDIS_PACKET_TYPE_ALL_MULTICAST, unlisted, true},
      {NDIS_PACKET_TYPE_MULTICAST, broadcast, false},
      {NDIS_PACKET_TYPE_BROADCAST, broadcast, true},
      {NDIS_PACKET_TYPE_PROMISCUOUS, stranger, true},
  };
  const std::vector<MacAddress> list = {listed};
  for (const Case& c : cases) {
    EXPECT_EQ(model::PassesFilter(To(c.destination), own, c.filter, list), c.passes)
        << "filter " << c.filter << " destination " << int(c.destination[5]);
  }
  // 13 bytes is one short of an Ethernet header, so even promiscuous mode refuses the frame.
  EXPECT_FALSE(model::PassesFilter(Frame(13, 0xFF), own, NDIS_PACKET_TYPE_PROMISCUOUS, {}));
}

}  // namespace
}  // namespace kplat
