/*
 * Checks that ParseSdp carries the scanned fields over and keeps the session name in a tagged pool
 * block of its own, which the caller gives back through FreeSessionName.
 */
#include <gtest/gtest.h>

#include "SdpStreamInfo.h"
#include "kplat/model/Session.h"

namespace wendrix {
namespace {

const kplat::ULONG kNameTag = kplat::PoolTag("NAHC");

TEST(ParseSdp, CopiesTheSessionNameIntoThePool) {
  kplat::model::Session session;
  SdpStreamInfo info =
      ParseSdp("=0\r\ns=old\r\ns=Stagebox 1\r\nc=IN IP4 239.69.1.21/32\r\na=rtpmap:98 L24/48000/8\r\n");
  ASSERT_NE(info.SessionName, nullptr);
  EXPECT_STREQ(info.SessionName, "Stagebox 1\r");
  EXPECT_EQ(info.ConnectionAddress, 0xEF450115u);
  EXPECT_EQ(info.SampleRate, 48000);
  // One live block although the text has two s= lines: only the later name is held.
  EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), 1u);
  FreeSessionName(info.SessionName);
  EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), 0u);
}

TEST(ParseSdp, NoNameWithoutAnSLineOrWithoutMemory) {
  kplat::model::Session session;
  EXPECT_EQ(ParseSdp("c=IN IP4 239.69.1.21\n").SessionName, nullptr);
  // A failed name allocation costs only the name; the address still comes through.
  kplat::model::FailAllocation(kNameTag);
  const SdpStreamInfo info = ParseSdp("s=Stagebox 1\nc=IN IP4 239.69.1.21\n");
  EXPECT_EQ(info.SessionName, nullptr);
  EXPECT_EQ(info.ConnectionAddress, 0xEF450115u);
}

}  // namespace
}  // namespace wendrix
