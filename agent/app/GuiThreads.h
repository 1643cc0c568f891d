#pragma once
// The configuration window's threads: one detached thread per "Configure"
// request, running the window's body. The agent's exit may not wait for them
// without limit, yet must not let one touch the network manager after it has
// stopped: a shutdown flag that the body obeys, and waits with a bound.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace kemvo {

// The configuration window's thread body (GuiThreadMain). It looks at the flag
// before it first uses the network manager and at every turn of its loop, and
// ends, closing its window, once the flag is set.
using GuiThreadBody = std::function<void(const std::atomic<bool>& shuttingDown)>;

class GuiThreads {
 public:
  // An empty body: the agent has no configuration window, and requests only log.
  explicit GuiThreads(GuiThreadBody body);
  GuiThreads(const GuiThreads&) = delete;
  GuiThreads& operator=(const GuiThreads&) = delete;

  // Starts a detached thread running the body. False when there is no body or
  // the shutdown has begun.
  bool Spawn();
  // Sets the flag; no thread starts afterwards.
  void BeginShutdown();
  bool ShuttingDown() const;
  // Waits until no body runs, at most `bound`; false when one still runs.
  bool WaitForThreads(std::chrono::milliseconds bound);
  // Begins the shutdown and waits as WaitForThreads, but with the bound counted
  // from the shutdown's beginning: every such wait of one shutdown together
  // lasts at most `bound`.
  bool ShutDown(std::chrono::milliseconds bound);

 private:
  struct Shared;
  GuiThreadBody body;
  // Shared with the threads, which may outlive this object when a wait gives up.
  std::shared_ptr<Shared> shared;
};

}  // namespace kemvo
