#pragma once
// The types and constants of the published IASIO interface (ASIO 2.3), declared
// here from its documented layout. Where the interface says `long` we use
// 32-bit integers: that is what `long` is on Windows, so the records have the
// host's layout in the Windows build and the same layout in the Linux build.

#include <cstddef>
#include <cstdint>

using ASIOBool = std::int32_t;
inline constexpr ASIOBool ASIOFalse = 0;
inline constexpr ASIOBool ASIOTrue = 1;

using ASIOError = std::int32_t;
inline constexpr ASIOError ASE_OK = 0;
inline constexpr ASIOError ASE_SUCCESS = 0x3F4847A0;  // the answer to future() selectors that are understood
inline constexpr ASIOError ASE_NotPresent = -1000;
inline constexpr ASIOError ASE_HWMalfunction = -999;
inline constexpr ASIOError ASE_InvalidParameter = -998;
inline constexpr ASIOError ASE_InvalidMode = -997;
inline constexpr ASIOError ASE_SPNotAdvancing = -996;
inline constexpr ASIOError ASE_NoClock = -995;
inline constexpr ASIOError ASE_NoMemory = -994;

using ASIOSampleRate = double;

// A 64-bit count split into two 32-bit words, most significant first.
struct ASIOSamples {
  std::uint32_t hi;
  std::uint32_t lo;
};
static_assert(sizeof(ASIOSamples) == 8);

struct ASIOTimeStamp {
  std::uint32_t hi;
  std::uint32_t lo;
};
static_assert(sizeof(ASIOTimeStamp) == 8);

using ASIOSampleType = std::int32_t;
inline constexpr ASIOSampleType ASIOSTInt16MSB = 0;
inline constexpr ASIOSampleType ASIOSTInt24MSB = 1;
inline constexpr ASIOSampleType ASIOSTInt32MSB = 2;
inline constexpr ASIOSampleType ASIOSTFloat32MSB = 3;
inline constexpr ASIOSampleType ASIOSTFloat64MSB = 4;
inline constexpr ASIOSampleType ASIOSTInt32MSB16 = 8;
inline constexpr ASIOSampleType ASIOSTInt32MSB18 = 9;
inline constexpr ASIOSampleType ASIOSTInt32MSB20 = 10;
inline constexpr ASIOSampleType ASIOSTInt32MSB24 = 11;
inline constexpr ASIOSampleType ASIOSTInt16LSB = 16;
inline constexpr ASIOSampleType ASIOSTInt24LSB = 17;
inline constexpr ASIOSampleType ASIOSTInt32LSB = 18;  // ours: the 24-bit sample in the upper three bytes
inline constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
inline constexpr ASIOSampleType ASIOSTFloat64LSB = 20;
inline constexpr ASIOSampleType ASIOSTInt32LSB16 = 24;
inline constexpr ASIOSampleType ASIOSTInt32LSB18 = 25;
inline constexpr ASIOSampleType ASIOSTInt32LSB20 = 26;
inline constexpr ASIOSampleType ASIOSTInt32LSB24 = 27;

struct ASIOClockSource {
  std::int32_t index;
  std::int32_t associatedChannel;
  std::int32_t associatedGroup;
  ASIOBool isCurrentSource;
  char name[32];
};
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(offsetof(ASIOClockSource, isCurrentSource) == 12);
static_assert(offsetof(ASIOClockSource, name) == 16);

struct ASIOChannelInfo {
  std::int32_t channel;  // in: the channel asked about
  ASIOBool isInput;      // in
  ASIOBool isActive;
  std::int32_t channelGroup;
  ASIOSampleType type;
  char name[32];
};
static_assert(sizeof(ASIOChannelInfo) == 52);
static_assert(offsetof(ASIOChannelInfo, isActive) == 8);
static_assert(offsetof(ASIOChannelInfo, type) == 16);
static_assert(offsetof(ASIOChannelInfo, name) == 20);

// One channel the host asks buffers for; the driver fills in its two halves.
struct ASIOBufferInfo {
  ASIOBool isInput;
  std::int32_t channelNum;
  void* buffers[2];
};
static_assert(offsetof(ASIOBufferInfo, channelNum) == 4);
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*));

struct ASIOTimeCode {
  double speed;
  ASIOSamples timeCodeSamples;
  std::uint32_t flags;
  char future[64];
};
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8);
static_assert(offsetof(ASIOTimeCode, flags) == 16);
static_assert(offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(ASIOTimeCode) == 88);

struct AsioTimeInfo {
  double speed;
  ASIOTimeStamp systemTime;
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;
  std::uint32_t flags;
  char reserved[12];
};
static_assert(offsetof(AsioTimeInfo, systemTime) == 8);
static_assert(offsetof(AsioTimeInfo, samplePosition) == 16);
static_assert(offsetof(AsioTimeInfo, sampleRate) == 24);
static_assert(offsetof(AsioTimeInfo, flags) == 32);
static_assert(sizeof(AsioTimeInfo) == 48);

struct ASIOTime {
  std::int32_t reserved[4];
  AsioTimeInfo timeInfo;
  ASIOTimeCode timeCode;
};
static_assert(offsetof(ASIOTime, timeInfo) == 16);
static_assert(offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOTime) == 152);

// The host's entry points, handed to createBuffers. The driver calls
// bufferSwitch from its audio thread and asioMessage to ask for a reset.
struct ASIOCallbacks {
  void (*bufferSwitch)(std::int32_t doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate sampleRate);
  std::int32_t (*asioMessage)(std::int32_t selector, std::int32_t value, void* message, double* opt);
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, std::int32_t doubleBufferIndex, ASIOBool directProcess);
};
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*));

// Selectors of asioMessage.
inline constexpr std::int32_t kAsioSelectorSupported = 1;
inline constexpr std::int32_t kAsioEngineVersion = 2;
inline constexpr std::int32_t kAsioResetRequest = 3;
inline constexpr std::int32_t kAsioBufferSizeChange = 4;
inline constexpr std::int32_t kAsioResyncRequest = 5;
inline constexpr std::int32_t kAsioLatenciesChanged = 6;
inline constexpr std::int32_t kAsioSupportsTimeInfo = 7;
inline constexpr std::int32_t kAsioSupportsTimeCode = 8;
inline constexpr std::int32_t kAsioMMCCommand = 9;
inline constexpr std::int32_t kAsioSupportsInputMonitor = 10;
inline constexpr std::int32_t kAsioSupportsInputGain = 11;
inline constexpr std::int32_t kAsioSupportsInputMeter = 12;
inline constexpr std::int32_t kAsioSupportsOutputGain = 13;
inline constexpr std::int32_t kAsioSupportsOutputMeter = 14;
inline constexpr std::int32_t kAsioOverload = 15;
inline constexpr std::int32_t kAsioNumMessageSelectors = 16;
