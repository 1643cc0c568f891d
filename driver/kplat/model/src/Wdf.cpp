#include "Model.h"

namespace kplat::model::detail {
void CheckWdfAtTeardown() {}
void ResetWdf() {}
}  // namespace kplat::model::detail
