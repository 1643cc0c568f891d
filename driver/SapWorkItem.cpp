#include "SapHandOff.h"

namespace wendrix {

// Stream discovery is not part of this library yet: the record is released
// unparsed.
void SapWorkItem(kplat::PDEVICE_OBJECT, void* context) {
  ReleaseSapWorkItemRecord(static_cast<SapWorkItemRecord*>(context));
}

}  // namespace wendrix
