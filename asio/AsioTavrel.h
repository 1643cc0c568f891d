#pragma once
// The driver object that an audio host creates and drives through IASIO:
// create, init, queries, createBuffers, start, buffer switches from the audio
// thread, stop, disposeBuffers, release. It holds the configuration read from
// the settings key, the host's double buffers and callbacks, the channel FIFOs,
// the configuration watcher (object lifetime) and the audio thread (start to
// stop). Everything that reaches the kernel goes through ControlDeviceAccess.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "AsioTavrelServices.h"
#include "AudioThread.h"
#include "ChannelFifo.h"
#include "ComObject.h"
#include "iasio/IASIO.h"
#include "platform/Handle.h"

inline constexpr std::int32_t DRIVER_VERSION = 57073;
// The class id, also the interface id under which the object hands out IASIO.
inline constexpr com::GUID CLSID_AsioTavrel = {
    0x188135E1, 0xD565, 0x11D2, {0x85, 0x4F, 0x00, 0xA0, 0xC9, 0x9F, 0x5D, 0x19}};
inline constexpr std::uint32_t CONFIG_WAIT_MS = 500;
inline constexpr std::uint32_t RESET_HOLDOFF_MS = 2000;

// A count of sample frames as the host reads it: two 32-bit words, high first.
ASIOSamples SplitSamplePosition(double position);

// Gives the process's slot of the shared driver state back; for the library's
// unload, after the last driver object is gone.
void DetachAsioTavrelProcessState();

class AsioTavrel final : public ComObject, public IASIO {
 public:
  // outer: the aggregating object, or null when the object owns itself.
  explicit AsioTavrel(AsioTavrelServices services, com::IUnknown* outer = nullptr);
  AsioTavrel(const AsioTavrel&) = delete;
  AsioTavrel& operator=(const AsioTavrel&) = delete;

  // Builds one driver object in a host process with its real collaborators,
  // holding one reference on its non-delegating side; null, or the exception
  // of a part, without memory (the class factory answers E_OUTOFMEMORY).
  // First makes sure the process has attached the shared driver state
  // (retried at every creation until it succeeds).
  static ComObject* CreateInstance(com::IUnknown* outer, com::HRESULT* result);

  // The class id hands out IASIO; the rest is the base's (IUnknown).
  com::HRESULT KEMVO_COM_CALL NonDelegatingQueryInterface(const com::GUID& iid, void** object) override;

  // IUnknown of IASIO: forwarded to the owner (the outer object, else this one).
  com::HRESULT KEMVO_COM_CALL QueryInterface(const com::GUID& iid, void** object) override;
  std::uint32_t KEMVO_COM_CALL AddRef() override;
  std::uint32_t KEMVO_COM_CALL Release() override;

  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  std::int32_t getDriverVersion() override;
  void getErrorMessage(char* string) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(std::int32_t* numInputChannels, std::int32_t* numOutputChannels) override;
  ASIOError getLatencies(std::int32_t* inputLatency, std::int32_t* outputLatency) override;
  ASIOError getBufferSize(std::int32_t* minSize, std::int32_t* maxSize, std::int32_t* preferredSize,
                          std::int32_t* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, std::int32_t* numSources) override;
  ASIOError setClockSource(std::int32_t reference) override;
  ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, std::int32_t numChannels, std::int32_t bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(std::int32_t selector, void* opt) override;
  ASIOError outputReady() override;

  // Read-only views for the audio engine and for tests.
  double SamplePosition() const { return samplePosition; }
  std::int32_t* InputBuffer(int channel) const { return inputBuffers[channel]; }
  std::int32_t* OutputBuffer(int channel) const { return outputBuffers[channel]; }

 private:
  ~AsioTavrel() override;

  // What a run of the audio thread is set up with: the buffer size and channel
  // counts of createBuffers, which a later configuration read does not change.
  struct RunLayout {
    std::int32_t bufferSize = 0;
    std::int32_t inputChannels = 0;
    std::int32_t outputChannels = 0;
  };

  void Log(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

  // Configuration read and adapter selection (AsioTavrelConfig.cpp).
  // Both return whether they opened a binding.
  bool ReadDriverConfig();
  void ApplyCount(const char* name, const std::optional<std::uint32_t>& stored, std::int32_t* member);
  bool BindInterfaceByAddress(const std::string& address);
  std::optional<std::uint32_t> BindingWithAddress(std::uint32_t address);
  std::uint32_t AddressOfBinding(const char16_t* deviceName, std::uint32_t lengthBytes);
  void OpenDefaultBinding();
  void ReopenControlDevice();
  bool BindForInit();
  bool ReopenForRingGeometry(const char* step);
  void ConfigureReopenedBinding();

  // The configuration event and its watcher (AsioTavrelWatcher.cpp).
  void StartConfigWatcher();
  void StopConfigWatcher();
  void ConfigWatcher();

  AudioRun MakeAudioRun();
  bool ChannelsValid(const ASIOBufferInfo* infos, std::int32_t count) const;
  void FreeBuffers();
  void FillPacketConfig(wendrix::PacketConfig* config) const;

  AsioTavrelServices services;

  double sampleRate = 48000.0;
  std::int32_t bufferSize = 144;
  std::int32_t inputChannels = 2;
  std::int32_t outputChannels = 2;
  bool txEnable = true;
  std::string interfaceIp;
  std::string mcastBase;
  std::thread configWatcherThread;
  AudioThread audioThread;
  std::atomic<bool> stopWatcher{false};
  platform::OwnedHandle configEvent;
  platform::OwnedHandle watcherStopEvent;  // wakes only this object's watcher
  std::atomic<double> samplePosition{0.0};
  std::int32_t bufferIndex = 0;
  char errorMessage[128] = {};
  std::atomic<ASIOCallbacks*> callbacks{nullptr};
  std::int32_t* inputBuffers[MAX_ASIO_CHANNELS] = {};
  std::int32_t* outputBuffers[MAX_ASIO_CHANNELS] = {};
  std::uint8_t inputActive[MAX_ASIO_CHANNELS] = {};
  std::uint8_t outputActive[MAX_ASIO_CHANNELS] = {};
  platform::OwnedHandle exclusiveLock;
  ChannelFifo fifo;

  RunLayout prepared;           // set by createBuffers
  bool startedRunning = false;  // this object set the shared running flag
};
