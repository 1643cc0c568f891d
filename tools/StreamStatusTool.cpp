// kemvo-stream-status: prints the kernel transport driver's receive-stream
// table as the streaming host's driver sees it, one line per active stream,
// without disturbing that host.
//   kemvo-stream-status
// Exit code 0 when the table was read (also with no active stream), 1 when
// there was no host to read it through or the driver refused, 64 for bad usage.

#include <iostream>

#include "DriverStreamStatus.h"
#include "StreamStatusText.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::cerr << "usage: kemvo-stream-status\n";
    return 64;
  }
  const kemvo::peers::StreamStatusReading reading = kemvo::peers::ReadDriverStreamStatus();
  if (!reading.read) {
    std::cout << "streams: " << reading.problem << "\n";
    return 1;
  }
  const auto lines = kemvo::peers::ActiveStreamLines(reading.table);
  if (lines.empty()) std::cout << "streams: none active\n";
  for (const std::string& line : lines) std::cout << line << "\n";
  return 0;
}
