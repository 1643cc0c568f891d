/*
 * Puts one TransportDevice behind both driver interfaces, so control requests and the audio
 * thread's requests act on the same binding state. Most calls are forwarded unchanged, while the
 * packet configuration comes from the shared state view. The receive event's creation, wait and
 * close go to platform functions, and a wait that finds the device gone marks the loss on the
 * TransportDevice.
 */
#pragma once
// The process's TransportDevice seen through the two seams of the driver
// object: the control requests of init, start, stop and the binding choice,
// and the audio thread's requests.

#include "AsioTavrelServices.h"
#include "TransportDevice.h"

class TransportDeviceAccess final : public ControlDeviceAccess, public AudioTransport {
 public:
  // Both references are borrowed and must outlive this object; CreateInstance passes the same
  // state view that the device was built on.
  TransportDeviceAccess(TransportDevice& device, SharedDriverStateView& state)
      : device_(device), state_(state) {}

  bool IsBound() override { return device_.IsBound(); }
  void SetBound(bool bound) override { device_.SetBound(bound); }
  std::uint8_t BoundIndex() override { return device_.BoundIndex(); }
  void SetBoundIndex(std::uint8_t index) override { device_.SetBoundIndex(index); }
  bool IsRunning() override { return device_.IsRunning(); }
  void SetRunning(bool running) override { device_.SetRunning(running); }
  bool QueryBinding(std::uint32_t index) override { return device_.QueryBinding(index); }
  const char16_t* BindingName() override { return device_.BindingName(); }
  std::uint32_t BindingNameLength() override { return device_.BindingNameLength(); }
  bool OpenDevice(const char16_t* name, std::uint32_t length) override {
    return device_.OpenDevice(name, length);
  }
  bool CloseDevice() override { return device_.CloseDevice(); }
  bool SetMulticastEnable(std::uint8_t value) override { return device_.SetMulticastEnable(value); }
  bool SetTxEnable(std::uint8_t value) override { return device_.SetTxEnable(value); }
  wendrix::PacketConfig* Config() override { return state_.Config(); }
  bool SetPacketConfig() override { return device_.SetPacketConfig(); }
  bool RingsMatchConfig() override { return device_.RingsMatchConfig(); }
  bool DeviceLost() override { return device_.DeviceLost(); }
  bool ReopenDevice() override { return device_.ReopenDevice(); }

  std::uint8_t GetTxEnable() override { return device_.GetTxEnable(); }
  bool SetAuxFlag(std::uint8_t value) override { return device_.SetAuxFlag(value); }
  platform::Handle CreateRxEvent() override;
  // Never returns DeviceGone: with a timeoutMs of 20, a lost device costs a 20 ms sleep and yields
  // TimedOut.
  platform::WaitStatus WaitRxEvent(platform::Handle event, std::uint32_t timeoutMs) override;
  void CloseRxEvent(platform::Handle event) override;
  bool RegisterRxEvent(platform::Handle event) override { return device_.RegisterRxEvent(event); }
  // Fills ring only on success; 8 slots of 256 bytes give a mappedSize of 2048 plus
  // RING_HEADER_SIZE.
  bool MapRxRing(MappedRing& ring) override;
  bool MapTxRing(MappedRing& ring) override;
  bool ReadStreamStatus() override { return device_.ReadStreamStatus(); }
  // Null when the device has no table, otherwise a pointer into that table, not a copy.
  const wendrix::StreamStatus* StreamStatusTable() override;

 private:
  TransportDevice& device_;
  SharedDriverStateView& state_;
};
