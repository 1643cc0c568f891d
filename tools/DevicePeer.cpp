// kemvo-device-peer: a remote AES67 device on the network. It announces its
// streams with SAP, sends the test signal as RTP to base + 20 + k and, when
// asked, receives the output groups base + k, checks them sample by sample
// against the signal and writes them to a WAV file. Ends after --seconds or on
// SIGINT/SIGTERM with a summary of key=value lines; exit 0 when the run took
// place (the numbers say how it went), 2 for bad arguments, 1 when the
// sockets could not be set up.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DevicePeerOptions.h"
#include "StreamReceiver.h"
#include "StreamSender.h"

namespace {

using kemvo::peers::StreamReceiver;
using kemvo::peers::StreamSender;

// Ends the sender's run and, through it, the whole program: main stops the other threads once
// sender.Run returns.
std::atomic<bool> g_stop{false};

// Runs in signal context, where little is allowed; setting the flag is all it does, and the
// shutdown happens in main.
void OnSignal(int) { g_stop = true; }

void PrintCounts(const char* prefix, const StreamSender::Counts& sent,
                 const StreamReceiver::Counts* received) {
  std::printf(
      "%ssent packets=%llu dropped=%llu reordered=%llu sap=%llu", prefix,
      static_cast<unsigned long long>(sent.packetsSent), static_cast<unsigned long long>(sent.packetsDropped),
      static_cast<unsigned long long>(sent.packetsReordered), static_cast<unsigned long long>(sent.sapSent));
  // Without a receiver the line ends after the sent counts; the line break and flush below happen
  // either way.
  if (received != nullptr) {
    const auto t = received->Total();
    std::printf(
        " | received packets=%llu lost=%llu samples=%llu errors=%llu skips=%llu repeats=%llu silent=%llu "
        "latency_p50_us=%llu",
        static_cast<unsigned long long>(t.packets), static_cast<unsigned long long>(t.lostPackets),
        static_cast<unsigned long long>(t.signal.samplesCompared),
        static_cast<unsigned long long>(t.signal.sampleErrors),
        static_cast<unsigned long long>(t.signal.skips), static_cast<unsigned long long>(t.signal.repeats),
        static_cast<unsigned long long>(t.signal.silentFrames),
        static_cast<unsigned long long>(received->latencyP50Us));
  }
  std::printf("\n");
  // Standard output to a file or pipe is buffered in blocks; without this a reader would see the
  // progress lines late.
  std::fflush(stdout);
}

void PrintSummary(const StreamSender::Counts& sent, const std::optional<StreamReceiver::Counts>& received) {
  // std::uint64_t may be unsigned long, while %llu needs unsigned long long in a variable argument
  // list.
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("sent: packets=%llu dropped=%llu reordered=%llu sap=%llu\n", u(sent.packetsSent),
              u(sent.packetsDropped), u(sent.packetsReordered), u(sent.sapSent));
  if (!received) return;
  for (std::size_t k = 0; k < received->streams.size(); ++k) {
    const auto& s = received->streams[k];
    std::printf(
        "stream %zu: packets=%llu lost=%llu out_of_order=%llu late=%llu bad=%llu samples=%llu errors=%llu "
        "skips=%llu repeats=%llu "
        "silent_frames=%llu leading_silent_frames=%llu\n",
        k, u(s.packets), u(s.lostPackets), u(s.outOfOrder), u(s.late), u(s.badPackets),
        u(s.signal.samplesCompared), u(s.signal.sampleErrors), u(s.signal.skips), u(s.signal.repeats),
        u(s.signal.silentFrames), u(s.signal.leadingSilentFrames));
  }
  const auto t = received->Total();
  std::printf(
      "received: packets=%llu lost=%llu out_of_order=%llu late=%llu bad=%llu samples=%llu errors=%llu "
      "skips=%llu repeats=%llu "
      "silent_frames=%llu leading_silent_frames=%llu wav_frames=%llu\n",
      u(t.packets), u(t.lostPackets), u(t.outOfOrder), u(t.late), u(t.badPackets),
      u(t.signal.samplesCompared), u(t.signal.sampleErrors), u(t.signal.skips), u(t.signal.repeats),
      u(t.signal.silentFrames), u(t.signal.leadingSilentFrames), u(received->wavFrames));
  std::printf("latency: count=%llu p50_us=%llu p99_us=%llu\n", u(received->latencyCount),
              u(received->latencyP50Us), u(received->latencyP99Us));
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options =
      kemvo::peers::ParseDevicePeerOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) {
    std::fprintf(stderr, "kemvo-device-peer: %s\n%s", error.c_str(), kemvo::peers::DEVICE_PEER_USAGE);
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  // Declared before receiver, so it is destroyed after it: the sentAt function given to the
  // receiver holds a reference to sender.
  StreamSender sender(*options);
  std::optional<StreamReceiver> receiver;
  if (options->receive > 0) {
    // Round trips are measured only against this peer's own signal.
    StreamReceiver::SentAt sentAt;
    if (options->streams > 0) sentAt = [&sender](std::uint32_t index) { return sender.SentAt(index); };
    receiver.emplace(options->address, options->multicastBase, options->receive, options->sampleRate,
                     options->wavPath, sentAt);
  }
  // Set-up failures are read from Error(), with a null entry when there is no receiver. This comes
  // before any thread starts, because leaving main with a joinable thread would end the program
  // through std::terminate.
  for (const std::string* failure : {&sender.Error(), receiver ? &receiver->Error() : nullptr}) {
    if (failure != nullptr && !failure->empty()) {
      std::fprintf(stderr, "kemvo-device-peer: %s\n", failure->c_str());
      return 1;
    }
  }

  // The threads get their own flags, since they stop in turn and not together: progress when the
  // sender is done, the receiver only after the last packets had time to arrive.
  std::atomic<bool> senderDone{false};
  std::atomic<bool> receiverStop{false};
  std::thread receiving;
  if (receiver) receiving = std::thread([&] { receiver->Run(receiverStop); });
  std::thread progress([&] {
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Wakes after 50 ms rather than once a second, so the join after the sender's end is not held
    // up by a long sleep.
    while (!senderDone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!options->progress || std::chrono::steady_clock::now() < next) continue;
      next += std::chrono::seconds(1);
      // Both snapshots are taken while Run works on other threads, so Snapshot must remain
      // callable at the same time as Run.
      const auto received = receiver ? std::optional(receiver->Snapshot()) : std::nullopt;
      PrintCounts("progress: ", sender.Snapshot(), received ? &*received : nullptr);
    }
  });

  // Runs on the main thread and blocks until the sender is finished or told to stop; the shutdown
  // steps below hang on its return.
  sender.Run(g_stop);
  senderDone = true;
  progress.join();
  if (receiver) {
    // Packets still on their way back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiverStop = true;
    receiving.join();
  }
  // Both helper threads have been joined, so these are the final counts and no progress line can
  // land in the middle of the summary.
  PrintSummary(sender.Snapshot(), receiver ? std::optional(receiver->Snapshot()) : std::nullopt);
  return 0;
}
