#pragma once
// How the device's places of one kind (connections, followed processes) are
// shared among local users: each user has a share, the last places are kept
// for root, and a refused peer is told in its reply's status which bound it met.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace wendrix::host {

struct PlaceBound {
  const char* what;
  int total;
  int perUser;
  int keptForRoot;
};

// Why a place is refused, empty when it is given, and the status the peer is
// answered with: 0xC0000044 over the user's own share, whatever else holds (it
// is his to free), 0xC000009A over what the device has; 0 for no answer.
struct PlaceRefusal {
  std::string reason;
  std::int32_t status = 0;
  bool Refused() const { return !reason.empty(); }
};

// Whether one more place goes to the user who holds `ofUser` of the `all`
// taken; root is bounded by the total only. A peer of no known user (its
// credentials could not be read) gets none and no answer: counted as root's,
// it would take the places kept for root.
PlaceRefusal RefusePlace(const PlaceBound& bound, std::optional<uid_t> user, int ofUser, int all);

}  // namespace wendrix::host
