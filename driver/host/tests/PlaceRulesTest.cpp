/*
 * Runs RefusePlace over a table of occupancy counts and checks both the refusal and the status
 * that comes with it.
 */
#include <gtest/gtest.h>

#include "PlaceRules.h"

namespace wendrix::host {
namespace {

constexpr std::int32_t kQuota = static_cast<std::int32_t>(0xC0000044);
// The same value as STATUS_INSUFFICIENT_RESOURCES in WendrixStatus.h.
constexpr std::int32_t kNoResources = static_cast<std::int32_t>(0xC000009A);

// Ten places, four a user, the last two kept for root.
constexpr PlaceBound kBound = {"places", 10, 4, 2};

TEST(PlaceRules, SharesKeepRootsPlacesAndTellTheRefused) {
  struct Case {
    const char* what;
    std::optional<uid_t> user;
    int ofUser;
    int all;
    bool refused;
    std::int32_t status;
  };
  // With 10 places and 2 kept, ordinary users stop at 8 in all: a user is let in at 7 and refused
  // at 8, even holding none. When share and device are both used up (4 and 10), the share decides
  // the status.
  const Case cases[] = {
      {"a user within his share", 1000, 3, 7, false, 0},
      {"a user at his share", 1000, 4, 5, true, kQuota},
      {"a user where only root's places are left", 1000, 0, 8, true, kNoResources},
      {"a user at a full device", 1000, 0, 10, true, kNoResources},
      {"a user over his share at a full device", 1000, 4, 10, true, kQuota},
      {"root beyond a user's share, in its kept places", 0, 9, 9, false, 0},
      {"root at a full device", 0, 9, 10, true, kNoResources},
      {"a peer of no known user where root would get a place", std::nullopt, 0, 9, true, 0},
      {"a peer of no known user at an empty device", std::nullopt, 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlaceRefusal refusal = RefusePlace(kBound, c.user, c.ofUser, c.all);
    // Status alone cannot show a refusal: a peer of no known user is refused with status 0.
    EXPECT_EQ(refusal.Refused(), c.refused) << refusal.reason;
    EXPECT_EQ(refusal.status, c.status);
  }
}

}  // namespace
}  // namespace wendrix::host
