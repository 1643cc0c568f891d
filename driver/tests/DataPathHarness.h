#pragma once
// A binding of Wendrix's data path on the kernel model: a small test protocol
// binds to an in-memory adapter the way the binding layer does (context,
// locks, NBL pool, adapter open) and routes receives and send completions to
// the data path. Tests drive the data path's own entry points.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BindingContext.h"
#include "WendrixRecords.h"
#include "kplat/model/Adapter.h"
#include "kplat/model/Session.h"

namespace wendrix::test {

using kplat::model::Frame;

constexpr std::uint32_t kMulticastBase = 0xEF450100;  // 239.69.1.0
constexpr std::uint32_t kInterface = 0xC0A8010A;      // 192.168.1.10

std::uint32_t RxGroup(std::uint32_t k);

// A PacketConfig as the ASIO driver builds it.
PacketConfig MakeConfig(std::uint32_t rate, std::uint32_t inputChannels, std::uint32_t outputChannels,
                        std::uint32_t bufferSize);

// An RTP frame of the shape the receive path expects.
Frame RtpFrame(std::uint32_t group, std::uint16_t sequence, const std::vector<std::uint8_t>& payload,
               std::uint16_t port = 5004);

// A SAP frame (byte 42 = flags) of `length` bytes whose text is 'a', 'b', ...
Frame SapFrame(std::uint8_t flags, std::size_t length, std::uint32_t group = 0xEFFFFFFF);

class DataPathHarness {
 public:
  explicit DataPathHarness(kplat::model::Options options = {});
  ~DataPathHarness();

  BindingContext* Binding() const;
  kplat::model::MemoryAdapter& Adapter() { return *adapter_; }

  // The order of the control plane: configure, then (re)open the streaming resources.
  void Configure(const PacketConfig& config);
  bool Open();
  void Close();

  // Enters a receive stream as discovery does.
  void AddRxStream(std::uint32_t index, std::int32_t channels, std::int32_t samplesPerPacket);

  // Receive through the adapter (one frame as one list, at DISPATCH_LEVEL).
  void Receive(const Frame& frame, const kplat::model::InjectOptions& options = {});
  // Receive of a list whose MDL holds the whole frame but whose net buffer
  // covers only its first `dataLength` bytes.
  void ReceiveWithDataLength(const Frame& frame, std::uint32_t dataLength);

  // Runs before each send completion reaches the data path; with inline
  // completions that is inside the send call, between two packets of a step.
  void OnSendCompletion(std::function<void()> hook);

  RingHeader* RxHeader() const;
  RingHeader* TxHeader() const;
  std::uint8_t* RxSlot(std::uint64_t position) const;
  std::uint8_t* TxSlot(std::uint64_t position) const;
  void PublishTx(std::uint64_t produced);

 private:
  std::unique_ptr<kplat::model::Session> session_;
  std::unique_ptr<kplat::model::MemoryAdapter> adapter_;
};

}  // namespace wendrix::test
