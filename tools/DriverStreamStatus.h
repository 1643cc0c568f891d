#pragma once
// Reads the kernel transport driver's receive-stream table from outside the
// host process that streams. A file of its own would have no binding (and a
// binding is attached to one file only), so the table is read on the host's
// open file: its handle is duplicated from the shared driver state, used for
// the one request and closed again. Nothing in the shared state is written,
// no slot is taken, and the request mutex is left alone so that the host's
// audio thread never waits for this process.

#include <string>

#include "WendrixRecords.h"

namespace kemvo::peers {

struct StreamStatusReading {
  bool read = false;
  std::string problem;  // why not, when not read
  wendrix::StreamStatus table{};
};

StreamStatusReading ReadDriverStreamStatus();

}  // namespace kemvo::peers
