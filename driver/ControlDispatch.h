#pragma once
// The control-request callback of the control device's default queue.

#include "kplat/Kernel.h"

namespace wendrix {

void OnDeviceControl(kplat::WDFQUEUE queue, kplat::WDFREQUEST request, kplat::SIZE_T outputBufferLength,
                     kplat::SIZE_T inputBufferLength, kplat::ULONG ioControlCode);

}  // namespace wendrix
