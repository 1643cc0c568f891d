#pragma once
// A remote AES67 device for tests: sends RTP packets to a receive group and SAP
// announcements naming it, out of a chosen local interface address.

#include <string>

namespace kemvo::testing {

class FakeDevice {
 public:
  explicit FakeDevice(std::string interfaceAddress);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  bool Ok() const { return fd >= 0; }

  // `count` RTP packets (L24, 8 channels, 24 samples) to group:5004.
  bool SendRtp(const std::string& group, int count = 1);
  // One SAP announcement whose SDP names group in its c= line.
  bool SendSap(const std::string& group);
  // One datagram to the SAP group and port, its bytes as given.
  bool SendSapDatagram(const std::string& payload);

 private:
  bool SendTo(const std::string& group, int port, const std::string& payload);

  std::string interfaceAddress;
  int fd = -1;
  unsigned short sequence = 0;
};

}  // namespace kemvo::testing
