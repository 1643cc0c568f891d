#pragma once
// Wendrix loaded on the kernel model with in-memory adapters, and a client
// that reaches it through the model's user side as the ASIO driver does.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WendrixIoctl.h"
#include "WendrixRecords.h"
#include "kplat/model/Adapter.h"
#include "kplat/model/Driver.h"
#include "kplat/model/Session.h"
#include "kplat/model/User.h"

namespace wendrix::test {

using kplat::model::Frame;
using kplat::model::Handle;
using kplat::model::IoResult;
using kplat::model::MemoryAdapter;
using kplat::model::UserProcess;

constexpr std::uint32_t kMulticastBase = 0xEF450100;     // 239.69.1.0
constexpr std::uint32_t kInterfaceAddress = 0xC0A80114;  // 192.168.1.20

// A PacketConfig as the ASIO driver builds it.
PacketConfig MakePacketConfig(std::uint32_t rate, std::uint32_t inputChannels, std::uint32_t outputChannels,
                              std::uint32_t bufferSize = 144);

// A SAP packet (announcement 0x20 or deletion 0x24) as remote devices send
// it: 8-byte header, "application/sdp" and its NUL, then the SDP body.
Frame SapFrame(std::uint8_t flags, const std::string& sdp);
// The SDP body of a remote stream of 8 channels on `group` (host order).
std::string RemoteSdp(std::uint32_t group, const std::string& name, int rate = 48000);
// An RTP packet to `group` with a payload of `payloadBytes` bytes of `fill`.
Frame RtpFrame(std::uint32_t group, std::uint16_t sequence, const std::vector<std::uint8_t>& payload);

class LoadedDriver {
 public:
  explicit LoadedDriver(kplat::model::Options options = {});
  ~LoadedDriver();
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  // A new adapter offered to the driver (bound and restarted).
  MemoryAdapter& AddAdapter(const kplat::model::AdapterConfig& config = {});
  MemoryAdapter& Adapter(std::size_t i = 0) { return *adapters_.at(i); }
  void RemoveAdapters() { adapters_.clear(); }

 private:
  std::unique_ptr<kplat::model::Session> session_;
  std::vector<std::unique_ptr<MemoryAdapter>> adapters_;
};

// One open file of the control device in one process.
class DeviceFile {
 public:
  explicit DeviceFile(UserProcess& process);
  DeviceFile(UserProcess& process, Handle handle) : process_(&process), handle_(handle) {}
  ~DeviceFile();
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  Handle Raw() const { return handle_; }
  UserProcess& Process() { return *process_; }
  void Close();

  IoResult Ioctl(std::uint32_t code, const void* input, std::size_t inputLength, void* output,
                 std::size_t outputLength);
  IoResult Ioctl(std::uint32_t code) { return Ioctl(code, nullptr, 0, nullptr, 0); }
  IoResult SetByte(std::uint32_t code, std::uint8_t value) { return Ioctl(code, &value, 1, nullptr, 0); }
  std::uint8_t GetByte(std::uint32_t code, IoResult* result = nullptr);

  // The ASIO driver's steps.
  std::u16string BindingName(std::uint32_t index);
  IoResult OpenBinding(const std::u16string& name);
  IoResult Configure(const PacketConfig& config);
  RingMapping Map(std::uint32_t code, IoResult* result = nullptr);

 private:
  UserProcess* process_;
  Handle handle_ = 0;
};

}  // namespace wendrix::test
