#pragma once
// Everything the kernel layer offers to the driver.

#include "kplat/Base.h"
#include "kplat/Event.h"
#include "kplat/Interlocked.h"
#include "kplat/Mdl.h"
#include "kplat/Memory.h"
#include "kplat/Nbl.h"
#include "kplat/NdisOid.h"
#include "kplat/NdisProtocol.h"
#include "kplat/Pool.h"
#include "kplat/Process.h"
#include "kplat/SpinLock.h"
#include "kplat/WdfDevice.h"
#include "kplat/WdfQueue.h"
#include "kplat/WdfRequest.h"
#include "kplat/WorkItem.h"
