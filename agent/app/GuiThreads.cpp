/*
 * Runs each window body on a detached thread and keeps a count of the bodies still running. The
 * count, the shutdown flag and the shutdown's start time sit in one shared block, guarded by its
 * mutex; the flag is also atomic, so bodies can read it without the lock.
 */
#include "GuiThreads.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "Logger.h"

namespace kemvo {

struct GuiThreads::Shared {
  std::atomic<bool> shuttingDown{false};
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
  std::optional<std::chrono::steady_clock::time_point> shutdownBegan;
};

GuiThreads::GuiThreads(GuiThreadBody threadBody)
    : body(std::move(threadBody)), shared(std::make_shared<Shared>()) {}

bool GuiThreads::Spawn() {
  if (!body) return false;
  {
    // Counted under the lock that BeginShutdown's waiters read, so a thread is
    // either refused or waited for.
    std::lock_guard lock(shared->mutex);
    if (shared->shuttingDown.load()) return false;
    ++shared->running;
  }
  // The thread gets its own copies of the shared block and the body, and so touches nothing of
  // this object.
  std::thread([state = shared, run = body] {
    try {
      run(state->shuttingDown);
    } catch (const std::exception& e) {
      KEMVO_LOG(LOG_ERROR, std::string("Configuration window thread failed: ") + e.what());
    }
    std::lock_guard lock(state->mutex);
    // Reached after a caught exception too, so a failed body does not hold up the waiters.
    --state->running;
    state->ended.notify_all();
  }).detach();
  return true;
}

void GuiThreads::BeginShutdown() {
  std::lock_guard lock(shared->mutex);
  shared->shuttingDown.store(true);
  // Only the first call sets the start time; later calls must not extend the bound.
  if (!shared->shutdownBegan) shared->shutdownBegan = std::chrono::steady_clock::now();
}

bool GuiThreads::ShuttingDown() const { return shared->shuttingDown.load(); }

bool GuiThreads::WaitForThreads(std::chrono::milliseconds bound) {
  std::unique_lock lock(shared->mutex);
  return shared->ended.wait_for(lock, bound, [this] { return shared->running == 0; });
}

bool GuiThreads::ShutDown(std::chrono::milliseconds bound) {
  BeginShutdown();
  std::unique_lock lock(shared->mutex);
  // With a bound of 5 s, a second call 3 s after the beginning waits at most 2 s more.
  return shared->ended.wait_until(lock, *shared->shutdownBegan + bound,
                                  [this] { return shared->running == 0; });
}

}  // namespace kemvo
