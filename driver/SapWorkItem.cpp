#include "SapHandOff.h"

namespace wendrix {

// Without stream discovery in the driver the record is released unparsed.
void SapWorkItem(kplat::PDEVICE_OBJECT, void* context) {
  ReleaseSapWorkItemRecord(static_cast<SapWorkItemRecord*>(context));
}

}  // namespace wendrix
