// Compiled with -fno-exceptions -fno-rtti: what the driver includes must build there.
#include "kplat/Kernel.h"

namespace {
[[maybe_unused]] constexpr kplat::ULONG kTag = kplat::PoolTag("Chck");
}  // namespace
