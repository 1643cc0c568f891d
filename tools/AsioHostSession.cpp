/*
 * Plays the host's side of an ASIO session and counts what the driver does. RunHostSession works
 * on the calling thread: it queries the driver, creates buffers, publishes its Session through
 * g_session, starts, waits and tears down. The driver's callbacks carry no user pointer, so they
 * find that Session through g_session, fill the output halves and raise the two atomic counters
 * that the waiting thread polls. RunHostSessionsWithResets repeats this with new driver objects
 * while resets are requested, sharing one switch goal and one deadline among the sessions.
 */
#include "AsioHostSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

namespace {

constexpr int MAX_CHANNELS = 64;
constexpr double TONE_HZ = 1000.0;

// What the driver's audio thread reaches through the callbacks.
struct Session {
  std::vector<ASIOBufferInfo> inputs;
  std::vector<ASIOBufferInfo> outputs;
  std::int32_t bufferSize = 0;
  double sampleRate = 48000.0;
  HostOutput output = HostOutput::Loopback;
  // Angle of the tone's next sample in radians, kept between switches so that the sine runs on
  // without a click at the buffer edges.
  double phase = 0.0;
  std::atomic<std::uint32_t> switches{0};
  std::atomic<std::uint32_t> resetRequests{0};
};

// Null outside a session's streaming part, which makes BufferSwitch do nothing. It points to a
// local of RunHostSession, so it must be cleared before that returns.
std::atomic<Session*> g_session{nullptr};

// At 48000 Hz the step is 2 pi / 48, so one period takes 48 samples. Wrapping the phase keeps it
// small, so its precision does not fall in a long run.
void WriteTone(Session& s, std::int32_t half) {
  const double step = 2.0 * std::numbers::pi * TONE_HZ / s.sampleRate;
  for (std::int32_t i = 0; i < s.bufferSize; ++i) {
    const auto sample24 = static_cast<std::int32_t>(std::lround(std::sin(s.phase) * 0x3FFFFF));
    s.phase = std::fmod(s.phase + step, 2.0 * std::numbers::pi);
    for (const ASIOBufferInfo& out : s.outputs) {
      // The 24-bit value sits in the upper bits of the 32-bit sample: the peak 0x3FFFFF becomes
      // 0x3FFFFF00, about half of full scale.
      static_cast<std::int32_t*>(out.buffers[half])[i] =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(sample24) << 8);
    }
  }
}

void CopyInputToOutput(Session& s, std::int32_t half) {
  for (const ASIOBufferInfo& out : s.outputs) {
    const auto in = std::find_if(s.inputs.begin(), s.inputs.end(),
                                 [&](const ASIOBufferInfo& i) { return i.channelNum == out.channelNum; });
    const std::size_t bytes = static_cast<std::size_t>(s.bufferSize) * sizeof(std::int32_t);
    if (in != s.inputs.end()) {
      std::memcpy(out.buffers[half], in->buffers[half], bytes);
    } else {
      // With 2 inputs and 4 outputs, outputs 2 and 3 have no partner; uncleared, they would repeat
      // whatever the half held before.
      std::memset(out.buffers[half], 0, bytes);
    }
  }
}

void BufferSwitch(std::int32_t half, ASIOBool) {
  Session* s = g_session.load();
  if (s == nullptr || half < 0 || half > 1) return;
  if (s->output == HostOutput::Tone) {
    WriteTone(*s, half);
  } else {
    CopyInputToOutput(*s, half);
  }
  // Counted after the half is filled, so a switch the waiting thread sees is a finished one.
  ++s->switches;
}

void SampleRateDidChange(ASIOSampleRate) {}

std::int32_t AsioMessage(std::int32_t selector, std::int32_t value, void*, double*) {
  Session* s = g_session.load();
  if (selector == kAsioSelectorSupported) return value == kAsioResetRequest ? 1 : 0;
  if (selector == kAsioResetRequest && s != nullptr) ++s->resetRequests;
  return selector == kAsioResetRequest ? 1 : 0;
}

ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, std::int32_t half, ASIOBool direct) {
  BufferSwitch(half, direct);
  return params;
}

const char* ResultText(ASIOError result) {
  switch (result) {
    case ASE_OK:
      return "ASE_OK";
    case ASE_NotPresent:
      return "ASE_NotPresent";
    case ASE_InvalidParameter:
      return "ASE_InvalidParameter";
    case ASE_InvalidMode:
      return "ASE_InvalidMode";
    case ASE_NoClock:
      return "ASE_NoClock";
    case ASE_NoMemory:
      return "ASE_NoMemory";
    default:
      return "other";
  }
}

// The reset request arrives on a driver thread; the host answers it from its
// own thread, never inside the callback. Progress lines are flushed, so that a
// live log shows them as they come.
void WaitForSwitchesOrReset(const Session& s, const HostSessionOptions& options, std::ostream& report) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  const auto interval = std::chrono::milliseconds(options.progressEveryMs);
  auto nextProgress = Clock::now() + interval;
  while (s.switches < options.switches && s.resetRequests == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (options.progressEveryMs == 0 || Clock::now() < nextProgress) continue;
    // Advanced from the planned time, not from now, so a late wake-up does not shift the later
    // lines: at 500 ms they stay due at 1000, 1500 and so on.
    nextProgress += interval;
    report << "progress: buffer switches " << options.switchesBefore + s.switches << std::endl;
  }
}

}  // namespace

HostSessionResult RunHostSession(IASIO& driver, const HostSessionOptions& options, std::ostream& report) {
  HostSessionResult result;
  char text[128] = {};
  driver.getDriverName(text);
  report << "driver: " << text << ", version " << driver.getDriverVersion() << "\n";
  result.initialised = driver.init(nullptr) == ASIOTrue;
  // The buffer still holds the driver's name, which would pass for the message if the driver wrote
  // none.
  std::memset(text, 0, sizeof text);
  driver.getErrorMessage(text);
  report << "init: " << (result.initialised ? "ASIOTrue" : "ASIOFalse") << " \"" << text << "\"\n";
  if (!result.initialised) return result;

  std::int32_t inputs = 0, outputs = 0, minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
  std::int32_t inputLatency = 0, outputLatency = 0;
  ASIOSampleRate rate = 0;
  driver.getChannels(&inputs, &outputs);
  driver.getBufferSize(&minSize, &maxSize, &preferred, &granularity);
  driver.getLatencies(&inputLatency, &outputLatency);
  driver.getSampleRate(&rate);
  report << "channels: in " << inputs << ", out " << outputs << "\n";
  report << "buffer size: min " << minSize << ", max " << maxSize << ", preferred " << preferred
         << ", granularity " << granularity << "\n";
  report << "latencies: in " << inputLatency << ", out " << outputLatency << "\n";
  report << "sample rate: " << rate << "\n";
  ASIOClockSource clocks[4] = {};
  std::int32_t clockCount = 4;
  driver.getClockSources(clocks, &clockCount);
  for (std::int32_t i = 0; i < clockCount && i < 4; ++i)
    report << "clock source " << i << ": " << clocks[i].name << "\n";

  Session session;
  session.bufferSize = preferred;
  session.sampleRate = rate;
  session.output = options.output;
  // Inputs come first, so infos below is all inputs and then all outputs; the split after
  // createBuffers relies on it.
  for (int isInput = 1; isInput >= 0; --isInput) {
    const std::int32_t count = std::clamp(isInput != 0 ? inputs : outputs, 0, MAX_CHANNELS);
    for (std::int32_t c = 0; c < count; ++c) {
      ASIOChannelInfo info{};
      info.channel = c;
      info.isInput = isInput;
      driver.getChannelInfo(&info);
      report << "channel " << (isInput != 0 ? "in " : "out ") << c << ": \"" << info.name << "\" active "
             << info.isActive << " type " << info.type << "\n";
      (isInput != 0 ? session.inputs : session.outputs).push_back(ASIOBufferInfo{isInput, c, {}});
    }
  }
  std::vector<ASIOBufferInfo> infos = session.inputs;
  infos.insert(infos.end(), session.outputs.begin(), session.outputs.end());
  ASIOCallbacks callbacks{&BufferSwitch, &SampleRateDidChange, &AsioMessage, &BufferSwitchTimeInfo};
  const ASIOError created =
      driver.createBuffers(infos.data(), static_cast<std::int32_t>(infos.size()), preferred, &callbacks);
  report << "createBuffers: " << ResultText(created) << "\n";
  result.buffersCreated = created == ASE_OK;
  if (!result.buffersCreated) return result;
  // createBuffers put the buffer addresses into infos, while the callbacks read the session's
  // lists. With 2 inputs and 2 outputs, entries 0 and 1 go back to inputs, 2 and 3 to outputs.
  std::copy(infos.begin(), infos.begin() + static_cast<std::ptrdiff_t>(session.inputs.size()),
            session.inputs.begin());
  std::copy(infos.begin() + static_cast<std::ptrdiff_t>(session.inputs.size()), infos.end(),
            session.outputs.begin());

  if (options.beforeStart) options.beforeStart();
  // Set before start, since switches may come before start returns, and after the lists are
  // complete, since the callbacks read them without a lock.
  g_session = &session;
  const ASIOError started = driver.start();
  // Flushed: a live log shows the session running while it waits.
  report << "start: " << ResultText(started) << std::endl;
  result.started = started == ASE_OK;
  if (result.started) WaitForSwitchesOrReset(session, options, report);
  result.resetRequested = session.resetRequests > 0;
  report << "stop: " << ResultText(driver.stop()) << "\n";
  // Read after stop, so switches that came in after the wait ended count too; the number can
  // exceed the one asked for.
  result.switches = session.switches;
  ASIOSamples position{};
  ASIOTimeStamp stamp{};
  driver.getSamplePosition(&position, &stamp);
  result.samplePositionLow = position.lo;
  report << "buffer switches: " << result.switches << ", sample position " << position.lo
         << ", reset requests " << session.resetRequests << "\n";
  report << "disposeBuffers: " << ResultText(driver.disposeBuffers()) << "\n";
  g_session = nullptr;
  return result;
}

HostSessionResult RunHostSessionsWithResets(const DriverObjects& objects, const HostSessionOptions& options,
                                            std::ostream& report) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  std::uint32_t switches = 0;
  std::uint32_t resets = 0;
  HostSessionResult result;
  for (IASIO* driver = objects.create(); driver != nullptr; driver = objects.create()) {
    HostSessionOptions rest = options;
    // This cannot wrap below zero, as the loop ends once switches reaches the goal. Of 1000 asked
    // and 400 done, the next session waits for 600.
    rest.switches = options.switches - switches;
    rest.switchesBefore = options.switchesBefore + switches;
    // A deadline already past gives a negative rest, which as an unsigned number would become a
    // wait of weeks; 0 ends the wait at once.
    rest.timeoutMs = static_cast<std::uint32_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    if (resets > 0) rest.beforeStart = nullptr;
    result = RunHostSession(*driver, rest, report);
    switches += result.switches;
    objects.release();
    if (!result.resetRequested || switches >= options.switches || Clock::now() >= deadline) break;
    ++resets;
    report << "reset: a new driver object after " << switches << " buffer switches" << std::endl;
  }
  // result holds just the last session, so the total replaces its own count here.
  result.switches = switches;
  result.resets = resets;
  return result;
}
