#pragma once
// An audio host's whole session with one ASIO driver object, as hosts run it:
// init, the queries, createBuffers for every channel, start, buffer switches
// (input copied to output, or a tone written to every output), stop,
// disposeBuffers. A reset request from the driver ends the session early, and
// the host answers it as hosts do: a new driver object and a new session.
// What it saw goes to the report, one line per step, and while it streams a
// progress line at the interval asked for.

#include <cstdint>
#include <functional>
#include <ostream>

#include "iasio/IASIO.h"

enum class HostOutput {
  Loopback,  // each output channel plays the input channel of the same number
  Tone,      // every output plays a 1 kHz sine at half scale
};

struct HostSessionOptions {
  HostOutput output = HostOutput::Loopback;
  std::uint32_t switches = 1000;    // buffer switches to wait for
  std::uint32_t timeoutMs = 10000;  // at most this long
  // A "progress: buffer switches N" line this often while streaming; 0: none.
  std::uint32_t progressEveryMs = 0;
  // Switches of earlier sessions, counted into the progress lines.
  std::uint32_t switchesBefore = 0;
  // Called between createBuffers and start of the first session (a test's
  // cue); none: start at once.
  std::function<void()> beforeStart = nullptr;
};

struct HostSessionResult {
  bool initialised = false;
  bool buffersCreated = false;
  bool started = false;
  std::uint32_t switches = 0;
  std::uint32_t samplePositionLow = 0;
  bool resetRequested = false;  // the session stopped for the driver's reset request
  std::uint32_t resets = 0;     // sessions begun again after a reset request
};

// Runs the session on driver (which stays the caller's to release). One
// session at a time per process: the driver calls back through plain functions.
HostSessionResult RunHostSession(IASIO& driver, const HostSessionOptions& options, std::ostream& report);

// The caller's driver objects: create makes a new one (none when it cannot),
// release ends the one it made last.
struct DriverObjects {
  std::function<IASIO*()> create;
  std::function<void()> release;
};

// Sessions one after another as a host answers reset requests: stop and
// disposeBuffers (in the session), release of the object, then a new object
// and its whole session. Ends when the switches arrived over all sessions, the
// time ran out, a session ended without a reset request or no new object came.
// The result is the last session's, with the switches of all of them.
HostSessionResult RunHostSessionsWithResets(const DriverObjects& objects, const HostSessionOptions& options,
                                            std::ostream& report);
