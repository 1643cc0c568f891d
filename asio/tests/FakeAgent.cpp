// Stands in for the agent program: leaves "<its own path>.started" with one
// line per start, so a test can count the starts.
#include <fstream>

#include "platform/Process.h"

int main() {
  const auto self = platform::ExecutablePath();
  if (!self) return 1;
  std::ofstream(*self + ".started", std::ios::app) << "started\n";
  return 0;
}
