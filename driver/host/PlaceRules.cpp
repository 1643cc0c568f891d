/*
 * Decides whether one more place may be taken, first finding a reason to refuse and then choosing
 * the status that goes with it.
 */
#include "PlaceRules.h"

#include <utility>

namespace wendrix::host {
namespace {

constexpr std::int32_t kStatusQuotaExceeded = static_cast<std::int32_t>(0xC0000044);
constexpr std::int32_t kStatusInsufficientResources = static_cast<std::int32_t>(0xC000009A);

std::string Reason(const PlaceBound& bound, uid_t uid, int ofUser, int all) {
  if (all >= bound.total) return std::to_string(all) + " " + bound.what + " at the device";
  if (uid == 0) return {};
  if (ofUser >= bound.perUser)
    return "user " + std::to_string(uid) + " has " + std::to_string(ofUser) + " " + bound.what;
  // With a total of 10 and 2 kept, users are refused from 8 taken on, root only from 10.
  if (all >= bound.total - bound.keptForRoot)
    return "the last " + std::string(bound.what) + " are kept for root";
  return {};
}

}  // namespace

PlaceRefusal RefusePlace(const PlaceBound& bound, std::optional<uid_t> user, int ofUser, int all) {
  if (!user) return {"its sender's credentials cannot be read", 0};
  std::string reason = Reason(bound, *user, ofUser, all);
  if (reason.empty()) return {};
  // Tested apart from the reason: a user at his share on a full device gets the device's text but
  // the quota status.
  const bool overShare = *user != 0 && ofUser >= bound.perUser;
  return {std::move(reason), overShare ? kStatusQuotaExceeded : kStatusInsufficientResources};
}

}  // namespace wendrix::host
