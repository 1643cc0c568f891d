// The driver's byte copies and fills as the model counts them: per thread, so
// that a test measures exactly the steps it runs itself.

#include "kplat/Memory.h"

#include <utility>

#include "kplat/model/Session.h"

namespace kplat {
namespace {

struct ThreadTraffic {
  model::MemoryTraffic counts;
  std::function<void(void*, std::size_t)> zeroHook;
  bool inHook = false;
};

ThreadTraffic& Traffic() {
  thread_local ThreadTraffic traffic;
  return traffic;
}

}  // namespace

#if KPLAT_CHECKS
void detail::NoteMemoryTraffic(void* destination, SIZE_T copied, SIZE_T zeroed) {
  ThreadTraffic& traffic = Traffic();
  traffic.counts.copied += copied;
  traffic.counts.zeroed += zeroed;
  if (zeroed == 0 || !traffic.zeroHook || traffic.inHook) return;
  traffic.inHook = true;
  traffic.zeroHook(destination, zeroed);
  traffic.inHook = false;
}
#endif

}  // namespace kplat

namespace kplat::model {

MemoryTraffic ThreadMemoryTraffic() { return Traffic().counts; }

void OnThreadZeroMemory(std::function<void(void* destination, std::size_t bytes)> hook) {
  Traffic().zeroHook = std::move(hook);
}

}  // namespace kplat::model
