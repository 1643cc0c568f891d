/*
 * Builds the packets and configurations that tests send, loads the driver on the kernel model and
 * wraps its control device for one user process. A test creates a LoadedDriver, adds adapters and
 * then opens a DeviceFile, whose helpers all go through Ioctl. LoadedDriver owns the session and
 * the adapters, so it has to outlive the files and processes that use them.
 */
#include "DriverFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "DriverEntry.h"
#include "DriverGlobals.h"
#include "PacketBuilders.h"

namespace wendrix::test {

PacketConfig MakePacketConfig(std::uint32_t rate, std::uint32_t inputChannels, std::uint32_t outputChannels,
                              std::uint32_t bufferSize) {
  PacketConfig config{};
  // Half a millisecond of samples: 48 at 96000, and 24 at any other rate, which is right for
  // 48000.
  const std::uint8_t samples = rate == 96000 ? 48 : 24;
  config.SampleRate = rate;
  config.BytesPerChannelPerPacket = static_cast<std::uint8_t>(samples * 3);
  config.InputChannels = inputChannels;
  config.OutputChannels = outputChannels;
  config.SamplesPerPacket = samples;
  config.BytesPerSample = 3;
  config.BufferSize = bufferSize;
  // Swapped so that a little-endian machine stores the address bytes in network order.
  config.MulticastBase = __builtin_bswap32(kMulticastBase);
  config.InterfaceAddress = __builtin_bswap32(kInterfaceAddress);
  return config;
}

Frame RtpFrame(std::uint32_t group, std::uint16_t sequence, const std::vector<std::uint8_t>& payload) {
  Frame frame(RTP_FRAME_HEADER_SIZE + payload.size(), 0);
  std::uint8_t mac[6];
  MulticastMac(group, mac);
  const std::uint8_t source[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  BuildEthernetHeader(frame.data(), mac, source);
  // 40 is the IPv4, UDP and RTP headers (20 + 8 + 12), and the UDP length below leaves out the
  // first 20. A payload of 576 bytes gives 616 and 596 in a frame of 630.
  BuildIpv4Header(frame.data() + IPV4_OFFSET, 0xC0A80132, group,
                  static_cast<std::uint16_t>(payload.size() + 40));
  BuildUdpHeader(frame.data() + UDP_OFFSET, 5004, 5004, static_cast<std::uint16_t>(payload.size() + 20));
  BuildRtpHeader(frame.data() + RTP_OFFSET, 98, sequence, sequence * 24u, 0x4711);
  std::copy(payload.begin(), payload.end(), frame.begin() + RTP_FRAME_HEADER_SIZE);
  return frame;
}

Frame SapFrame(std::uint8_t flags, const std::string& sdp) {
  static const char kPayloadType[] = "application/sdp";
  std::vector<std::uint8_t> sap = {flags, 0, 0x56, 0x78, 0xC0, 0xA8, 0x01, 0x32};
  // sizeof counts the terminator, so 16 bytes are added and the SDP text starts at byte 42 + 8 +
  // 16 = 66.
  sap.insert(sap.end(), kPayloadType, kPayloadType + sizeof(kPayloadType));  // with its NUL
  sap.insert(sap.end(), sdp.begin(), sdp.end());
  Frame frame(42 + sap.size(), 0);
  std::uint8_t mac[6];
  MulticastMac(0xEFFFFFFF, mac);
  const std::uint8_t source[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  BuildEthernetHeader(frame.data(), mac, source);
  BuildIpv4Header(frame.data() + IPV4_OFFSET, 0xC0A80132, 0xEFFFFFFF,
                  static_cast<std::uint16_t>(sap.size() + 28));
  BuildUdpHeader(frame.data() + UDP_OFFSET, 9875, 9875, static_cast<std::uint16_t>(sap.size() + 8));
  std::copy(sap.begin(), sap.end(), frame.begin() + 42);
  return frame;
}

std::string RemoteSdp(std::uint32_t group, const std::string& name, int rate) {
  const std::string address = std::to_string(group >> 24) + "." + std::to_string((group >> 16) & 0xFF) + "." +
                              std::to_string((group >> 8) & 0xFF) + "." + std::to_string(group & 0xFF);
  // Only name, group and rate vary. The end-to-end test searches for the exact text
  // "a=ptime:0.500" to replace it, so its spelling matters.
  return "v=0\r\no=- 1 1 IN IP4 192.168.1.50\r\ns=" + name + "\r\nc=IN IP4 " + address +
         "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/" + std::to_string(rate) +
         "/8\r\na=ptime:0.500\r\n";
}

LoadedDriver::LoadedDriver(kplat::model::Options options)
    : session_(std::make_unique<kplat::model::Session>(options)) {
  Globals = DriverGlobals{};
  EXPECT_EQ(kplat::model::LoadDriver(DriverEntry), STATUS_SUCCESS);
}

LoadedDriver::~LoadedDriver() {
  // Adapters go while the driver is still loaded to handle their removal. A test may have unloaded
  // the driver itself, hence the check, and the session goes last.
  adapters_.clear();
  if (kplat::model::DriverLoaded()) kplat::model::UnloadDriver();
  session_.reset();
}

MemoryAdapter& LoadedDriver::AddAdapter(const kplat::model::AdapterConfig& config) {
  // Each adapter is allocated on its own, so the returned reference stays valid as the vector
  // grows, until RemoveAdapters or the destructor.
  adapters_.push_back(std::make_unique<MemoryAdapter>(config));
  EXPECT_EQ(adapters_.back()->Bind(), NDIS_STATUS_SUCCESS);
  return *adapters_.back();
}

// Keeps a pointer to the process, which must therefore outlive this object.
DeviceFile::DeviceFile(UserProcess& process) : process_(&process) {
  EXPECT_EQ(process.Open(u"\\\\.\\Wendrix\\FileContext", &handle_), STATUS_SUCCESS);
}

DeviceFile::~DeviceFile() { Close(); }

void DeviceFile::Close() {
  // An exited process has no handle left to close. Zeroing the handle makes a second Close, such
  // as the destructor's, do nothing.
  if (handle_ != 0 && !process_->Exited()) process_->Close(handle_);
  handle_ = 0;
}

IoResult DeviceFile::Ioctl(std::uint32_t code, const void* input, std::size_t inputLength, void* output,
                           std::size_t outputLength) {
  return process_->DeviceIoControl(handle_, code, input, inputLength, output, outputLength);
}

std::uint8_t DeviceFile::GetByte(std::uint32_t code, IoResult* result) {
  // 0xEE is neither 0 nor 1, so a request that writes no answer is not mistaken for a flag.
  std::uint8_t value = 0xEE;
  const IoResult r = Ioctl(code, nullptr, 0, &value, 1);
  if (result != nullptr) *result = r;
  return value;
}

std::u16string DeviceFile::BindingName(std::uint32_t index) {
  std::vector<std::uint8_t> buffer(1024, 0);
  std::memcpy(buffer.data(), &index, 4);
  const IoResult r = Ioctl(IOCTL_QUERY_BINDING, &index, 4, buffer.data(), buffer.size());
  // An empty name stands for a failed query.
  if (r.status != STATUS_SUCCESS) return {};
  BindingInfo info;
  std::memcpy(&info, buffer.data(), sizeof(info));
  // NameOffset counts bytes from the start of the reply and NameLength is in bytes, so it is
  // halved for UTF-16 units.
  return std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + info.NameOffset),
                        info.NameLength / 2);
}

IoResult DeviceFile::OpenBinding(const std::u16string& name) {
  // The name travels as bare UTF-16 without a terminator; its length comes from the input size.
  std::vector<std::uint8_t> buffer(name.size() * 2);
  std::memcpy(buffer.data(), name.data(), buffer.size());
  std::uint8_t reply = 0;
  const IoResult r = Ioctl(IOCTL_OPEN_DEVICE, buffer.data(), buffer.size(), &reply, 1);
  if (r.status == STATUS_SUCCESS) {
    EXPECT_EQ(reply, 1);
  }
  return r;
}

IoResult DeviceFile::Configure(const PacketConfig& config) {
  return Ioctl(IOCTL_SET_PACKET_CONFIG, &config, sizeof(config), nullptr, 0);
}

RingMapping DeviceFile::Map(std::uint32_t code, IoResult* result) {
  // Stays all zero, Status included, if the request writes nothing; pass `result` to tell that
  // from a successful mapping.
  RingMapping mapping{};
  const IoResult r = Ioctl(code, nullptr, 0, &mapping, sizeof(mapping));
  if (result != nullptr) *result = r;
  return mapping;
}

}  // namespace wendrix::test
