#pragma once
// The kernel transport driver's receive-stream table as text, one line per
// active stream (a non-zero group), for people watching a run.

#include <string>
#include <vector>

#include "WendrixRecords.h"

namespace kemvo::peers {

// "stream <entry>: <group>, <n> channels, \"<session name>\"" for each active
// entry in entry order. The session name comes from the network: it is read
// no further than its field, a carriage return that ends it (the SDP line's
// end) is left out, and other bytes that are not printable ASCII show as '?'.
std::vector<std::string> ActiveStreamLines(const wendrix::StreamStatus& table);

}  // namespace kemvo::peers
