/*
 * Moves the calling thread to SCHED_FIFO, the receive-interrupt context at the top priority and
 * other contexts one step below it.
 */
#include "kplat/model/RealTime.h"

#include <pthread.h>
#include <sched.h>

namespace kplat::model {

bool RunThreadAs(KernelContext context) {
  const int highest = sched_get_priority_max(SCHED_FIFO);
  sched_param parameters{};
  parameters.sched_priority = context == KernelContext::ReceiveInterrupt ? highest : highest - 1;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

}  // namespace kplat::model
