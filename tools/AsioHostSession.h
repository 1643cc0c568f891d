#pragma once
// An audio host's whole session with one ASIO driver object, as hosts run it:
// init, the queries, createBuffers for every channel, start, buffer switches
// (input copied to output, or a tone written to every output), stop,
// disposeBuffers. What it saw goes to the report, one line per step.

#include <cstdint>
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
};

struct HostSessionResult {
  bool initialised = false;
  bool buffersCreated = false;
  bool started = false;
  std::uint32_t switches = 0;
  std::uint32_t samplePositionLow = 0;
};

// Runs the session on driver (which stays the caller's to release). One
// session at a time per process: the driver calls back through plain functions.
HostSessionResult RunHostSession(IASIO& driver, const HostSessionOptions& options, std::ostream& report);
