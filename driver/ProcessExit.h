#pragma once
// Ring mappings of a process that exits while another process keeps the
// file open (two audio hosts share one file) are undone in the exiting
// process. Every binding is tracked from its creation to its last reference,
// listed or not, so an unbound binding that a file keeps alive is found too.

#include "kplat/Kernel.h"

namespace wendrix {

struct BindingContext;

void TrackBinding(BindingContext* binding);
// Called with the last reference gone, before the memory is freed.
void UntrackBinding(BindingContext* binding);

void OnProcessNotify(kplat::PEPROCESS process, kplat::HANDLE processId,
                     kplat::PS_CREATE_NOTIFY_INFO* createInfo);

}  // namespace wendrix
