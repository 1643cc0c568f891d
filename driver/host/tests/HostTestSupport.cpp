/*
 * Starts, finds and waits for wendrix-host as a separate process, and issues the first device
 * requests a client makes. A test runs the start command, asks the device socket which process
 * answers, and after signalling that process collects its exit code. On the client side a binding
 * name feeds the open request, and the packet configuration is sent on the opened device.
 */
#include "HostTestSupport.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "ChildProcess.h"
#include "DeviceSocketWire.h"
#include "HostLog.h"
#include "WendrixIoctl.h"
#include "platform/KnownFolders.h"
#include "platform/StandInPaths.h"

namespace wendrix::host::test {

std::string DeviceSocketPath() {
  return platform::DeviceFolder() + "/" + platform::posix::wire::DEVICE_SOCKET_NAME;
}

int ConnectToDevice() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = DeviceSocketPath();
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

pid_t ServingProcess() {
  const int fd = ConnectToDevice();
  if (fd < 0) return 0;
  ucred peer{};
  socklen_t length = sizeof(peer);
  // For a connecting socket the kernel reports the credentials recorded when the peer called
  // listen, so this is the pid that listened.
  getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
  close(fd);
  return peer.pid;
}

// waitpid sees only children, so a host left running by its starter must first be reparented here,
// as PR_SET_CHILD_SUBREAPER arranges. Success reaps the process: a second call for the same pid
// polls through all 2000 rounds of 10 ms and returns -1.
int WaitExit(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int RunHostCommand(const std::vector<std::string>& arguments) {
  platform::testing::ChildProcess host("wendrix-host", arguments);
  return host.Wait(30000).value_or(-1);
}

std::string HostLogText() {
  std::ifstream file(*platform::AllUsersDocumentsFolder() + "/" + HOST_LOG_FILE_NAME);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::u16string FirstBindingName(platform::Handle device) {
  std::vector<std::uint8_t> buffer(512, 0);
  const platform::DeviceReply reply =
      platform::DeviceControl(device, IOCTL_QUERY_BINDING, buffer.data(), 4, buffer.data(), 512);
  if (!reply.Succeeded()) return {};
  BindingInfo info;
  std::memcpy(&info, buffer.data(), sizeof(info));
  // NameLength counts bytes and NameOffset starts at the beginning of the buffer: 32 bytes give 16
  // UTF-16 units.
  std::u16string name(info.NameLength / 2, u'\0');
  std::memcpy(name.data(), buffer.data() + info.NameOffset, info.NameLength);
  return name;
}

platform::DeviceReply OpenAdapter(platform::Handle device, const std::u16string& name) {
  std::uint8_t done = 0;
  // The length is in bytes without a terminator, so the 16 units of \DEVICE\{wtraf0} go as 32.
  return platform::DeviceControl(device, IOCTL_OPEN_DEVICE, name.data(),
                                 static_cast<std::uint32_t>(name.size() * 2), &done, 1);
}

PacketConfig Config96k(std::uint32_t interfaceAddress) {
  PacketConfig config{};
  config.SampleRate = 96000;
  // 48 samples of 3 bytes; with 8 channels a packet carries 1152 bytes of audio.
  config.BytesPerChannelPerPacket = 144;
  config.InputChannels = 8;
  config.OutputChannels = 8;
  config.SamplesPerPacket = 48;
  config.BytesPerSample = 3;
  // In samples, so two packets of 48.
  config.BufferSize = 96;
  config.MulticastBase = htonl(0xEF450100);
  config.InterfaceAddress = htonl(interfaceAddress);
  return config;
}

}  // namespace wendrix::host::test
