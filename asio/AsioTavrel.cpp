#include "AsioTavrel.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "Ipv4Text.h"
#include "platform/SyncObjects.h"

namespace {

constexpr const char* DRIVER_NAME = "Cindral Kemvo ASIO";
constexpr const char* IN_USE_MESSAGE = "Device is already in use by another application.";
constexpr const char* BANNER = "===============================================================";
static_assert(std::char_traits<char>::length(BANNER) == 63);

constexpr double TWO_POW_32 = 4294967296.0;

// 96000 Hz exactly gives 48 samples per packet; every other rate 24.
std::uint32_t SamplesPerPacketOf(double rate) {
  return rate == 96000.0 ? wendrix::SAMPLES_PER_PACKET_96K : wendrix::SAMPLES_PER_PACKET_48K;
}

}  // namespace

AsioTavrel::AsioTavrel(AsioTavrelServices servicesIn, com::IUnknown* outer)
    : ComObject(outer), services(std::move(servicesIn)) {
  Log("%s", BANNER);
  Log("AsioTavrel: Instance Created (Constructor)");
  services.diagnostics->Run();
  Log("%s", BANNER);
  services.agent->EnsureRunning();
  ReadDriverConfig();
  StartConfigWatcher();
}

AsioTavrel::~AsioTavrel() {
  Log("AsioTavrel: Destructor called. Cleaning up...");
  stop();
  disposeBuffers();
  StopConfigWatcher();
  if (exclusiveLock) {
    exclusiveLock.Reset();
    Log("AsioTavrel: Exclusive access mutex released.");
  }
  Log("AsioTavrel: Instance Destroyed.");
}

void AsioTavrel::Log(const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  services.log("%s", message);
}

com::HRESULT AsioTavrel::NonDelegatingQueryInterface(const com::GUID& iid, void** object) {
  if (iid != CLSID_AsioTavrel) return ComObject::NonDelegatingQueryInterface(iid, object);
  if (object == nullptr) return com::HRESULT_POINTER;
  *object = static_cast<IASIO*>(this);
  AddRef();
  return com::HRESULT_OK;
}

com::HRESULT AsioTavrel::QueryInterface(const com::GUID& iid, void** object) {
  return OwnerQueryInterface(iid, object);
}

std::uint32_t AsioTavrel::AddRef() { return OwnerAddRef(); }

std::uint32_t AsioTavrel::Release() { return OwnerRelease(); }

// The IASIO calls that allocate (init, start, controlPanel) catch at the
// host's boundary: what they throw is a shortage of memory, or of a thread in
// start, and the host gets the call's failure instead of an unwinding into its
// frames.

ASIOBool AsioTavrel::init(void*) try {
  Log("ASIO: init() called.");
  // A second init of the object that holds the lock keeps it: dropping the
  // handle would free the name for another host while this one goes on.
  if (!exclusiveLock) {
    const platform::CreatedObject lock = platform::CreateOrOpenMutex(services.names.exclusiveLock, false);
    if (lock.alreadyExisted) {
      Log("ASIO: init FAILED - Driver is already in use by another application.");
      std::snprintf(errorMessage, sizeof errorMessage, "%s", IN_USE_MESSAGE);
      platform::CloseObject(lock.handle);
      return ASIOFalse;
    }
    exclusiveLock.Reset(lock.handle);
  }
  ControlDeviceAccess& device = *services.device;
  if (!BindForInit()) return ASIOFalse;
  // Without a slot there is no shared configuration to send.
  wendrix::PacketConfig* config = device.Config();
  if (config == nullptr) {
    Log("ASIO: init - Kernel Packet Config FAILED.");
    return ASIOFalse;
  }
  FillPacketConfig(config);
  const std::uint32_t samples = config->SamplesPerPacket;
  g_samplesPerPacket = samples;
  Log("ASIO: init - Configuring Kernel: Rate=%d, In=%d, Out=%d, SamplesPerPkt=%d",
      static_cast<int>(config->SampleRate), inputChannels, outputChannels, static_cast<int>(samples));
  const bool lostBefore = device.DeviceLost();  // a re-open failed
  bool configured = device.SetPacketConfig();
  // A device that went away while nothing was sent shows only now.
  if (!configured && !lostBefore && device.DeviceLost())
    configured = BindForInit() && device.SetPacketConfig();
  if (!configured) {
    Log("ASIO: init - Kernel Packet Config FAILED.");
    return ASIOFalse;
  }
  Log("ASIO: init - Kernel Packet Config SUCCESS.");
  return ReopenForRingGeometry("init") ? ASIOTrue : ASIOFalse;
} catch (...) {
  Log("ASIO: init FAILED - Out of memory.");
  return ASIOFalse;
}

void AsioTavrel::FillPacketConfig(wendrix::PacketConfig* config) const {
  const std::uint32_t samples = SamplesPerPacketOf(sampleRate);
  config->SampleRate = static_cast<std::uint32_t>(sampleRate);
  config->InputChannels = static_cast<std::uint32_t>(inputChannels);
  config->OutputChannels = static_cast<std::uint32_t>(outputChannels);
  config->BufferSize = static_cast<std::uint32_t>(bufferSize);
  config->SamplesPerPacket = static_cast<std::uint8_t>(samples);
  config->BytesPerChannelPerPacket = static_cast<std::uint8_t>(samples * wendrix::BYTES_PER_SAMPLE);
  config->BytesPerSample = wendrix::BYTES_PER_SAMPLE;
  config->InterfaceAddress = InetAddr(interfaceIp);
  config->MulticastBase = InetAddr(mcastBase);
  config->Reserved[0] = 0;
}

void AsioTavrel::getDriverName(char* name) {
  if (name != nullptr) std::memcpy(name, DRIVER_NAME, std::strlen(DRIVER_NAME) + 1);
}

std::int32_t AsioTavrel::getDriverVersion() { return DRIVER_VERSION; }

void AsioTavrel::getErrorMessage(char* string) {
  if (string != nullptr) std::memcpy(string, errorMessage, std::strlen(errorMessage) + 1);
}

ASIOError AsioTavrel::getChannels(std::int32_t* numInputChannels, std::int32_t* numOutputChannels) {
  if (numInputChannels != nullptr) *numInputChannels = inputChannels;
  if (numOutputChannels != nullptr) *numOutputChannels = outputChannels;
  return ASE_OK;
}

// Output waits in the send ring behind the reserve that Wendrix keeps before
// it sends (one buffer in whole packet times), so a host that compensates
// latency must know it.
ASIOError AsioTavrel::getLatencies(std::int32_t* inputLatency, std::int32_t* outputLatency) {
  const std::uint32_t samples = SamplesPerPacketOf(sampleRate);
  const auto reserve = static_cast<std::int32_t>(
      wendrix::TxReserveSlots(static_cast<std::uint32_t>(bufferSize), samples) * samples);
  if (inputLatency != nullptr) *inputLatency = bufferSize;
  if (outputLatency != nullptr) *outputLatency = bufferSize + reserve;
  return ASE_OK;
}

ASIOError AsioTavrel::getBufferSize(std::int32_t* minSize, std::int32_t* maxSize, std::int32_t* preferredSize,
                                    std::int32_t* granularity) {
  if (minSize != nullptr) *minSize = bufferSize;
  if (maxSize != nullptr) *maxSize = bufferSize;
  if (preferredSize != nullptr) *preferredSize = bufferSize;
  if (granularity != nullptr) *granularity = -1;
  return ASE_OK;
}

ASIOError AsioTavrel::canSampleRate(ASIOSampleRate rate) {
  return rate == 48000.0 || rate == 96000.0 ? ASE_OK : ASE_NoClock;
}

ASIOError AsioTavrel::getSampleRate(ASIOSampleRate* rate) {
  if (rate == nullptr) return ASE_InvalidParameter;
  *rate = sampleRate;
  return ASE_OK;
}

ASIOError AsioTavrel::setSampleRate(ASIOSampleRate rate) {
  if (rate == sampleRate) return ASE_OK;
  Log("ASIO: setSampleRate(%.0f) REJECTED. Driver is locked to %.0f. Use Agent to change.", rate, sampleRate);
  return ASE_NoClock;
}

ASIOError AsioTavrel::getClockSources(ASIOClockSource* clocks, std::int32_t* numSources) {
  if (numSources == nullptr) return ASE_InvalidParameter;
  // The host says how many entries it has room for; with none, none is written.
  if (clocks == nullptr || *numSources < 1) {
    *numSources = 0;
    return ASE_OK;
  }
  clocks[0] = ASIOClockSource{};
  clocks[0].index = 0;
  clocks[0].associatedChannel = -1;
  clocks[0].associatedGroup = -1;
  clocks[0].isCurrentSource = ASIOTrue;
  std::snprintf(clocks[0].name, sizeof clocks[0].name, "%s", "Ethernet PTP");
  *numSources = 1;
  return ASE_OK;
}

ASIOError AsioTavrel::setClockSource(std::int32_t reference) {
  return reference == 0 ? ASE_OK : ASE_NotPresent;
}

ASIOSamples SplitSamplePosition(double position) {
  if (position < TWO_POW_32) return ASIOSamples{0, static_cast<std::uint32_t>(position)};
  const double high = std::trunc(position / TWO_POW_32);
  return ASIOSamples{static_cast<std::uint32_t>(high),
                     static_cast<std::uint32_t>(position - high * TWO_POW_32)};
}

ASIOError AsioTavrel::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) {
  if (position != nullptr) *position = SplitSamplePosition(samplePosition);
  if (timeStamp != nullptr) *timeStamp = ASIOTimeStamp{0, 0};
  return ASE_OK;
}

ASIOError AsioTavrel::getChannelInfo(ASIOChannelInfo* info) {
  if (info == nullptr) return ASE_InvalidParameter;
  info->type = ASIOSTInt32LSB;
  info->channelGroup = 0;
  info->isActive = ASIOFalse;
  const std::int32_t count = info->isInput != 0 ? inputChannels : outputChannels;
  if (info->channel < 0 || info->channel >= count) return ASE_OK;
  info->isActive = ASIOTrue;
  std::snprintf(info->name, sizeof info->name, info->isInput != 0 ? "In %d" : "Out %d",
                static_cast<int>(info->channel) + 1);
  return ASE_OK;
}

// Every record is checked before anything is allocated: a channel number must
// lie below its direction's count (at most MAX_ASIO_CHANNELS) and appear once.
bool AsioTavrel::ChannelsValid(const ASIOBufferInfo* infos, std::int32_t count) const {
  if (count < 0 || (count > 0 && infos == nullptr)) return false;
  bool seenInput[MAX_ASIO_CHANNELS] = {};
  bool seenOutput[MAX_ASIO_CHANNELS] = {};
  for (std::int32_t i = 0; i < count; ++i) {
    const bool input = infos[i].isInput != 0;
    const std::int32_t channel = infos[i].channelNum;
    if (channel < 0 || channel >= (input ? inputChannels : outputChannels)) return false;
    bool& seen = input ? seenInput[channel] : seenOutput[channel];
    if (seen) return false;
    seen = true;
  }
  return true;
}

ASIOError AsioTavrel::createBuffers(ASIOBufferInfo* infos, std::int32_t count, std::int32_t size,
                                    ASIOCallbacks* hostCallbacks) {
  Log("ASIO: createBuffers() called. Req: Channels=%d, BufSize=%d", count, size);
  if (size != bufferSize) {
    Log("ASIO: createBuffers FAILED. Requested Size %d != Configured Size %d", size, bufferSize);
    return ASE_InvalidMode;
  }
  if (startedRunning) {
    Log("ASIO: createBuffers FAILED. Audio is running; stop it first.");
    return ASE_InvalidMode;
  }
  if (!ChannelsValid(infos, count)) {
    Log("ASIO: createBuffers FAILED. Channel list invalid for In=%d, Out=%d.", inputChannels, outputChannels);
    return ASE_InvalidParameter;
  }
  FreeBuffers();
  for (std::int32_t i = 0; i < count; ++i) {
    auto* samples = new (std::nothrow) std::int32_t[static_cast<std::size_t>(size) * 2]();
    if (samples == nullptr) {
      FreeBuffers();
      Log("ASIO: createBuffers FAILED. Out of memory.");
      return ASE_NoMemory;
    }
    const std::int32_t channel = infos[i].channelNum;
    if (infos[i].isInput != 0) {
      inputBuffers[channel] = samples;
      inputActive[channel] = 1;
    } else {
      outputBuffers[channel] = samples;
      outputActive[channel] = 1;
    }
    infos[i].buffers[0] = samples;
    infos[i].buffers[1] = samples + size;
  }
  prepared = RunLayout{size, inputChannels, outputChannels};
  callbacks = hostCallbacks;
  Log("ASIO: createBuffers SUCCESS. Memory Allocated.");
  return ASE_OK;
}

void AsioTavrel::FreeBuffers() {
  for (int channel = 0; channel < MAX_ASIO_CHANNELS; ++channel) {
    delete[] inputBuffers[channel];
    delete[] outputBuffers[channel];
    inputBuffers[channel] = nullptr;
    outputBuffers[channel] = nullptr;
    inputActive[channel] = 0;
    outputActive[channel] = 0;
  }
}

ASIOError AsioTavrel::start() try {
  Log("ASIO: start() called.");
  if (callbacks == nullptr) {
    Log("ASIO: start() failed - No Callbacks present.");
    return ASE_NotPresent;
  }
  if (startedRunning) return ASE_OK;  // already streaming: the run goes on as it is
  audioThread.Join();                 // a run that ended on its own
  if (ReadDriverConfig()) ConfigureReopenedBinding();
  services.device->SetTxEnable(txEnable ? 1 : 0);
  fifo.Reset();
  services.device->SetRunning(true);
  startedRunning = true;
  Log("ASIO: start - Launching Audio Processing Thread.");
  audioThread.Start(MakeAudioRun());
  return ASE_OK;
} catch (...) {
  // No thread runs: the running flag that this call set is cleared again.
  if (startedRunning) {
    services.device->SetRunning(false);
    startedRunning = false;
  }
  Log("ASIO: start() failed - Out of memory.");
  return ASE_NoMemory;
}

// The run keeps the layout of createBuffers and the samples per packet of init,
// which the buffers, the FIFOs and the kernel were set up with; a configuration
// read by start reaches them through the host's reset.
AudioRun AsioTavrel::MakeAudioRun() {
  AudioRun run;
  run.transport = services.transport.get();
  run.fifo = &fifo;
  run.host.callbacks = &callbacks;
  run.host.inputBuffers = inputBuffers;
  run.host.outputBuffers = outputBuffers;
  run.host.inputActive = inputActive;
  run.host.outputActive = outputActive;
  run.host.samplePosition = &samplePosition;
  run.host.bufferIndex = &bufferIndex;
  run.settings.bufferSize = prepared.bufferSize;
  run.settings.inputChannels = prepared.inputChannels;
  run.settings.outputChannels = prepared.outputChannels;
  run.settings.samplesPerPacket = g_samplesPerPacket;
  run.log = services.log;
  return run;
}

ASIOError AsioTavrel::stop() {
  Log("ASIO: stop() called.");
  // Only the object that started streaming may end it: the flag is shared with
  // every other object and process of the session.
  if (startedRunning) {
    services.device->SetRunning(false);
    startedRunning = false;
  }
  if (audioThread.Join()) Log("ASIO: stop - Audio Thread joined.");
  return ASE_OK;
}

ASIOError AsioTavrel::disposeBuffers() {
  stop();
  FreeBuffers();
  callbacks = nullptr;
  return ASE_OK;
}

// Never fails towards the host.
ASIOError AsioTavrel::controlPanel() try {
  Log("ASIO: controlPanel() called.");
  services.agent->OpenControlPanel();
  return ASE_OK;
} catch (...) {
  Log("ASIO: controlPanel - Out of memory.");
  return ASE_OK;
}

ASIOError AsioTavrel::future(std::int32_t, void*) { return ASE_OK; }

ASIOError AsioTavrel::outputReady() { return ASE_OK; }
