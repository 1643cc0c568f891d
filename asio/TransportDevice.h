#pragma once
// The ASIO driver's only path to the kernel transport driver. Every control
// request goes to the open file of the own slot of SharedDriverState, one
// request at a time across both processes (the request mutex), and the state
// bytes that both processes share are read and written here. A process without
// a slot sends nothing: every request fails, and the state bytes are read and
// written without a lock. The layer writes no log line; callers log failures.

#include <cstdint>
#include <memory>

#include "SharedDriverStateView.h"
#include "WendrixRecords.h"
#include "platform/Handle.h"

inline constexpr std::uint32_t BINDING_BUFFER_SIZE = 512;
// IOCTL_OPEN_DEVICE names are counted in one byte; a longer one is refused, never cut.
inline constexpr std::uint32_t MAX_OPEN_DEVICE_NAME_LENGTH = 255;

// The driver's StreamStatus as last read, and 4 bytes more that stay zero.
struct StreamStatusTable {
  wendrix::StreamStatus Status;
  std::uint8_t Tail[4];
};
static_assert(sizeof(StreamStatusTable) == 1744);
static_assert(offsetof(StreamStatusTable, Status) == 0);

class TransportDevice {
 public:
  explicit TransportDevice(SharedDriverStateView& state);
  ~TransportDevice();
  TransportDevice(const TransportDevice&) = delete;
  TransportDevice& operator=(const TransportDevice&) = delete;

  // Control requests: true when the kernel transport driver did it.

  // Opens the binding of that device name (UTF-16, length in bytes, 1 to 255)
  // on the shared file; records the geometry its rings will get.
  bool OpenDevice(const char16_t* name, std::uint32_t length);
  bool CloseDevice();
  // Describes the index-th binding into the binding buffer, then sends the
  // shared PacketConfig again (its result ignored). False past the last binding.
  bool QueryBinding(std::uint32_t index);
  // Sends the shared PacketConfig; marks it Valid once taken.
  bool SetPacketConfig();
  // Sends nothing when the cached byte already equals value.
  bool SetTxEnable(std::uint8_t value);
  // The driver's transmit-enable byte; 0 also when the request fails.
  std::uint8_t GetTxEnable();
  bool SetMulticastEnable(std::uint8_t value);
  // Sends nothing when the cached byte already equals value; false when the
  // driver already held value (it reports no byte then), cached all the same.
  bool SetAuxFlag(std::uint8_t value);
  // Refreshes the stream status table (all zeros when the request fails).
  bool ReadStreamStatus();
  // The ring's header in this process, its slot size and slot count; left
  // unchanged unless the driver mapped a ring whose size adds up.
  bool MapRxRing(wendrix::RingHeader*& address, std::uint32_t& slotSize, std::uint32_t& slotCount);
  bool MapTxRing(wendrix::RingHeader*& address, std::uint32_t& slotSize, std::uint32_t& slotCount);
  // Hands the driver the receive event (made by platform::CreateReceiveEvent).
  bool RegisterRxEvent(platform::Handle event);

  // Accessors.

  // The device name of the last binding described, null (and length 0) when
  // the reply did not hold it inside the bytes that came back.
  const char16_t* BindingName() const;
  std::uint32_t BindingNameLength() const;
  // Made with the object (null only when that allocation failed), so the
  // audio thread's reads allocate nothing. Read by the audio thread only.
  const StreamStatusTable* StreamStatus() const { return streamStatus_.get(); }

  // The own slot's device handle reaches a device that went away: a request
  // came back with DEVICE_STATUS_DEVICE_REMOVED, or the receive wait said so
  // (MarkDeviceLost, lock-free for the audio thread). ReopenDevice replaces
  // the handle (SharedDriverStateView::ReopenDevice); the binding is then gone.
  void MarkDeviceLost();
  bool DeviceLost();
  bool ReopenDevice();

  // Shared state bytes; the setters return true.
  bool SetRunning(bool value);
  bool IsRunning();
  bool SetBound(bool value);
  bool IsBound();
  bool SetBoundIndex(std::uint8_t value);
  std::uint8_t BoundIndex();
  std::uint8_t AuxFlagCache();
  // Whether the open binding's rings were made for the geometry of the shared
  // PacketConfig; false when not known (opened before any accepted configuration).
  bool RingsMatchConfig();

 private:
  bool MapRing(std::uint32_t code, wendrix::RingHeader*& address, std::uint32_t& slotSize,
               std::uint32_t& slotCount);
  bool DescribedName(wendrix::BindingInfo& head) const;
  std::uint8_t ReadByte(std::uint8_t SharedDriverState::*field, platform::Handle mutex);
  void WriteByte(std::uint8_t SharedDriverState::*field, std::uint8_t value, platform::Handle mutex);

  SharedDriverStateView& state_;
  std::unique_ptr<std::uint8_t[]> bindingBuffer;
  std::uint32_t bindingReplyLength_ = 0;
  std::uint8_t describedIndex_ = BOUND_INDEX_NONE;  // the binding in bindingBuffer
  std::unique_ptr<StreamStatusTable> streamStatus_;
};
