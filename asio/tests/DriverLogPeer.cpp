// Writes numbered lines to the driver log: driver_log_peer <tag> <lines>.

#include <cstdlib>

#include "DriverLog.h"
#include "ScopedTestRoot.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  platform::testing::AdoptParentRoot();
  const int lines = std::atoi(argv[2]);
  for (int i = 0; i < lines; ++i) WriteLog("%s line %d %s", argv[1], i, "................................");
  return 0;
}
