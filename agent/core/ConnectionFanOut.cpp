/*
 * Spreads the writes of one line over the calling thread and waiting helper threads. WriteToAll
 * puts the targets into a Job, publishes it under the mutex when the list is long enough, works on
 * it itself and returns once every write has ended. Workers share a Job through an atomic index,
 * so no target is written twice.
 */
#include "ConnectionFanOut.h"

#include <atomic>

namespace {

// Below this many targets a helper's wake-up costs more than the writes it would take.
constexpr std::size_t HELPED_FROM_TARGETS = 8;

}  // namespace

struct ConnectionFanOut::Job {
  // The vector written is sized from the member targets, which must therefore stay declared before
  // it.
  Job(std::vector<ConnectionPtr> targets_, const std::string& line_, std::chrono::milliseconds bound_)
      : targets(std::move(targets_)), line(line_), bound(bound_), written(targets.size(), 0) {}

  // Takes targets in order until none is left; the last worker to finish wakes the caller.
  void Work() {
    std::size_t finished = 0;
    // fetch_add gives each index to one worker. The index may run past the end, which just tells
    // late workers that nothing is left.
    for (std::size_t i; (i = next.fetch_add(1)) < targets.size(); ++finished) {
      boost::system::error_code ignored;
      written[i] = targets[i]->WriteAll(line, ignored, bound) ? 1 : 0;
    }
    if (finished == 0) return;
    std::lock_guard lock(doneMutex);
    // Counting under the lock also makes the written slots visible to the caller that waits for
    // done.
    done += finished;
    if (done == targets.size()) doneWake.notify_all();
  }

  void WaitUntilDone() {
    std::unique_lock lock(doneMutex);
    doneWake.wait(lock, [this] { return done == targets.size(); });
  }

  const std::vector<ConnectionPtr> targets;
  const std::string line;
  const std::chrono::milliseconds bound;
  // Elements are char because neighbouring vector<bool> entries share storage, and workers set
  // theirs at the same time.
  std::vector<char> written;  // each slot set by the worker that took its target
  std::atomic<std::size_t> next{0};
  std::mutex doneMutex;
  std::condition_variable doneWake;
  std::size_t done = 0;  // doneMutex
};

ConnectionFanOut::~ConnectionFanOut() { Stop(); }

void ConnectionFanOut::Start(int helperCount) {
  if (!helpers.empty()) return;
  {
    std::lock_guard lock(mutex);
    // Set before the threads start, or a new helper would find it false and return at once.
    helping = true;
  }
  for (int i = 0; i < helperCount; ++i) helpers.emplace_back([this] { HelperLoop(); });
}

void ConnectionFanOut::Stop() {
  if (helpers.empty()) return;
  {
    std::lock_guard lock(mutex);
    helping = false;
    current.reset();
  }
  wake.notify_all();
  // Joined without holding the mutex, which the helpers need in order to wake up and see that
  // helping is false.
  for (auto& helper : helpers) helper.join();
  helpers.clear();
}

std::vector<ConnectionFanOut::ConnectionPtr> ConnectionFanOut::WriteToAll(std::vector<ConnectionPtr> targets,
                                                                          const std::string& line,
                                                                          std::chrono::milliseconds bound) {
  const auto job = std::make_shared<Job>(std::move(targets), line, bound);
  const bool helped = job->targets.size() >= HELPED_FROM_TARGETS;
  if (helped) {
    std::lock_guard lock(mutex);
    if (helping) {
      // A concurrent call may replace this job before a helper sees it. Its caller still finishes
      // it, since it takes targets itself until none is left.
      current = job;
      ++generation;
      wake.notify_all();
    }
  }
  job->Work();
  job->WaitUntilDone();
  if (helped) {
    // The connections are not kept alive by a job that is over.
    std::lock_guard lock(mutex);
    // Another call may have published its own job meanwhile; that one must stay.
    if (current == job) current.reset();
  }
  std::vector<ConnectionPtr> failed;
  for (std::size_t i = 0; i < job->targets.size(); ++i) {
    if (!job->written[i]) failed.push_back(job->targets[i]);
  }
  return failed;
}

void ConnectionFanOut::HelperLoop() {
  std::uint64_t seen = 0;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex);
      // Comparing generations ignores spurious wake-ups and keeps a helper from taking the same
      // job twice. A helper that was busy during several jobs picks up only the latest.
      wake.wait(lock, [&] { return !helping || generation != seen; });
      if (!helping) return;
      seen = generation;
      job = current;
    }
    // Empty when the job was over before this helper woke.
    if (job) job->Work();
  }
}
