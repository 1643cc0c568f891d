#pragma once
// The order of the driver's spin locks: a thread that holds one takes only
// locks of a higher rank. The kernel model checks it on every acquisition.

#include "kplat/SpinLock.h"

namespace wendrix {

enum LockRank : kplat::ULONG {
  LOCK_RANK_BINDING_LIST = 10,  // DriverGlobals::BindingListLock
  LOCK_RANK_DATA_PATH = 20,     // BindingContext::DataPathLock
  LOCK_RANK_STREAM_TABLE = 30,  // BindingContext::StreamTableLock
  LOCK_RANK_RING = 40,          // RingState::Lock of either ring (never both at once)
  LOCK_RANK_TX_ENABLE = 50,     // BindingContext::TxEnableLock
  LOCK_RANK_BINDING = 60,       // BindingContext::Lock
};

}  // namespace wendrix
