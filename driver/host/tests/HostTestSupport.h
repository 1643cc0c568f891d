#pragma once
// What the tests of wendrix-host share: the host as a process of the test, a
// raw connection to its device socket, and the first steps of a client.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "WendrixRecords.h"
#include "platform/DeviceClient.h"
#include "platform/Handle.h"

namespace wendrix::host::test {

std::string DeviceSocketPath();
// A raw connection to the device socket (credentials passed), or -1.
int ConnectToDevice();
// The process at the other end of the device socket, or 0 when none answers.
pid_t ServingProcess();
// The exit code of a process of ours, or -1 after 20 s or for a signal.
int WaitExit(pid_t pid);
// Runs wendrix-host with the arguments and returns its exit code.
int RunHostCommand(const std::vector<std::string>& arguments);
// What the host wrote to its log file in the documents folder.
std::string HostLogText();

std::u16string FirstBindingName(platform::Handle device);
platform::DeviceReply OpenAdapter(platform::Handle device, const std::u16string& name);
// 8 channels each way at 96 kHz, 48 samples a packet, base group 239.69.1.0,
// from the interface address (host order).
PacketConfig Config96k(std::uint32_t interfaceAddress);

}  // namespace wendrix::host::test
