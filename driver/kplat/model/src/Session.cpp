// Start and end of a model run, with the teardown checks.

#include "Fail.h"
#include "Model.h"

namespace kplat::model::detail {

GlobalState& Global() {
  static GlobalState state;
  return state;
}

}  // namespace kplat::model::detail

namespace kplat::model {

Session::Session(Options options) {
  auto& global = detail::Global();
  {
    // Test and set happen under one lock, so of two sessions starting together one sees active
    // already set and fails.
    std::lock_guard lock(global.mutex);
    if (global.active) detail::Fail("a model session is already active");
    global.active = true;
    global.options = options;
    global.timerResolution = 0;
  }
  detail::ResetClock(options.clock);
  detail::StartWork(options.work, options.workerThreads);
}

Session::~Session() {
  OnThreadZeroMemory(nullptr);
  // Work stops before the checks read the state. The checks in turn come before the resets,
  // because ResetWdf, for instance, clears the request table that CheckWdfAtTeardown walks.
  detail::StopWork();
  detail::CheckWdfAtTeardown();
  detail::CheckNdisAtTeardown();
  detail::CheckObjectsAtTeardown();
  detail::CheckPoolAtTeardown();
  detail::ResetWdf();
  detail::ResetNdis();
  detail::ResetNbls();
  detail::ResetMdls();
  detail::ResetProcesses();
  detail::ResetPool();
  auto& global = detail::Global();
  std::lock_guard lock(global.mutex);
  // Cleared last, so a new session cannot start while the resets are still running.
  global.active = false;
}

}  // namespace kplat::model
