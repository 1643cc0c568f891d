#pragma once
// The host side of the whole road on a veth link inside the test's private
// network: the stored configuration, wendrix-host on the host end, the agent,
// the ASIO test host, and the peers of the remote end (device and manager).
// Every program it starts ends with the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PrivateNetwork.h"
#include "RunningProgram.h"
#include "ScopedTestRoot.h"

namespace kemvo::e2e {

inline constexpr const char* DEVICE_ADDRESS = "10.78.0.1";
inline constexpr const char* HOST_ADDRESS = "10.78.0.2";
inline constexpr const char* HOST_INTERFACE = "roadb";
inline constexpr const char* MCAST_BASE = "239.69.1.0";

struct RoadCase {
  std::uint32_t sampleRate;
  std::uint32_t channels;
};

class RoadFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the agent stores once an owner set the multicast base on this link.
  static void StoreConfiguration(const RoadCase& c, std::uint32_t bufferSize);
  // Starts wendrix-host on the host end and waits for its control device.
  void StartWendrixHost();
  // Ends wendrix-host with SIGTERM, as its service stop does.
  void StopWendrixHost();
  // Starts the agent and waits until it listens for managers.
  void StartAgent();

  std::unique_ptr<RunningProgram> StartAsioHost(std::uint32_t switches, std::chrono::seconds timeout,
                                                const std::string& logName,
                                                const std::vector<std::string>& extra = {});
  // The device peer sending and receiving streams × 8 channels for seconds.
  std::unique_ptr<RunningProgram> StartDevicePeer(const RoadCase& c, double seconds,
                                                  const std::vector<std::string>& extra = {});
  // The manager peer on the remote end taking steps (its command line).
  std::unique_ptr<RunningProgram> StartManager(const std::vector<std::string>& steps,
                                               const std::string& logName);

  // Waits (bounded, to catch a hang only) until the program's output holds text count times.
  static bool WaitForOutput(const RunningProgram& program, const std::string& text, int count,
                            std::chrono::seconds timeout);
  // Waits (bounded) until the device peer's progress shows more than samples
  // compared; false when the bound passed first.
  static bool WaitForReceivedSamples(const RunningProgram& device, long long samples,
                                     std::chrono::seconds timeout);
  static long long ReceivedSamples(const RunningProgram& device);
  // Every program's output, for a failure's message.
  std::string Report() const;
  // Ends the device peer now and expects that nothing it got back was wrong:
  // samples came back, none in error or from a bad packet and, with
  // noRepeats, no audio came back twice.
  void ExpectNoWrongSample(RunningProgram& device, bool noRepeats);

  TestFolder folder;
  std::unique_ptr<platform::testing::ScopedTestRoot> root;
  std::unique_ptr<kemvo::testing::VethPair> link;
  std::unique_ptr<RunningProgram> wendrixHost;
  std::unique_ptr<RunningProgram> agent;

 private:
  std::unique_ptr<RunningProgram> Start(const std::vector<std::string>& argv, const std::string& logName);
  std::vector<std::string> logNames;
};

// Occurrences of text in output.
int Count(const std::string& output, const std::string& text);

}  // namespace kemvo::e2e
