#pragma once
// The 200-byte section "dllmemfilemap" that the host processes of one session
// share: two slots of handles (each slot's values belong to the process whose
// id it carries), the state bytes and the packet configuration. Every process
// that loads the driver maps the same bytes, so the offsets are the format.

#include <cstddef>
#include <cstdint>

#include "WendrixRecords.h"

inline constexpr const char* SHARED_STATE_SECTION_NAME = "dllmemfilemap";
inline constexpr std::size_t SHARED_STATE_SIZE = 200;
inline constexpr std::uint8_t BOUND_INDEX_NONE = 255;
inline constexpr int SHARED_STATE_SLOTS = 2;
// The transmit-enable cache of a fresh section: matches neither 0 nor 1, so
// the first request of either value is sent.
inline constexpr std::uint8_t TX_ENABLE_UNKNOWN = 0xFF;
// The ring geometry word before any open with a known configuration.
inline constexpr std::uint32_t RING_GEOMETRY_UNKNOWN = 0;

struct SharedDriverState {
  std::uint32_t ProcessId[SHARED_STATE_SLOTS];  // 0 = slot free
  std::int32_t AttachCount;                     // processes holding a slot
  // Which open of the control device the slot's handle reaches: a slot whose
  // number is ahead (wrap-safe) holds a file opened after the other's was lost.
  std::uint16_t DeviceGeneration[SHARED_STATE_SLOTS];
  std::uint64_t DeviceHandle[SHARED_STATE_SLOTS];
  std::uint64_t RequestMutex[SHARED_STATE_SLOTS];
  std::uint64_t StateMutex[SHARED_STATE_SLOTS];
  std::uint64_t RunningMutex[SHARED_STATE_SLOTS];
  std::uint64_t ReservedHandle[SHARED_STATE_SLOTS];
  // Names the liveness event that the slot's process holds open for as long as
  // it lives: a process id alone may be reused by an unrelated process.
  std::uint64_t SlotToken[SHARED_STATE_SLOTS];
  std::uint8_t MulticastCache;
  std::uint8_t TxEnableCache;
  std::uint8_t Bound;
  std::uint8_t BoundIndex;
  std::uint8_t Running;
  std::uint8_t RunningSlot;  // the slot (1 or 2) whose process set Running; 0 none
  // The kernel sizes a binding's rings at its open from the configuration that
  // binding took last: which binding is open, which one took the shared
  // configuration last and with which geometry, and so what the open rings have.
  std::uint8_t OpenIndex;
  std::uint8_t ConfiguredIndex;
  // Slot-size inputs of the open binding's rings, as recorded at its open.
  std::uint32_t RingGeometry;
  std::uint8_t AuxFlagCache;
  std::uint8_t Reserved125[3];
  wendrix::PacketConfig Config;
  std::uint32_t ConfiguredGeometry;
};

static_assert(sizeof(SharedDriverState) == SHARED_STATE_SIZE);
static_assert(offsetof(SharedDriverState, ProcessId) == 0);
static_assert(offsetof(SharedDriverState, AttachCount) == 8);
static_assert(offsetof(SharedDriverState, DeviceGeneration) == 12);
static_assert(offsetof(SharedDriverState, DeviceHandle) == 16);
static_assert(offsetof(SharedDriverState, RequestMutex) == 32);
static_assert(offsetof(SharedDriverState, StateMutex) == 48);
static_assert(offsetof(SharedDriverState, RunningMutex) == 64);
static_assert(offsetof(SharedDriverState, ReservedHandle) == 80);
static_assert(offsetof(SharedDriverState, SlotToken) == 96);
static_assert(offsetof(SharedDriverState, MulticastCache) == 112);
static_assert(offsetof(SharedDriverState, TxEnableCache) == 113);
static_assert(offsetof(SharedDriverState, Bound) == 114);
static_assert(offsetof(SharedDriverState, BoundIndex) == 115);
static_assert(offsetof(SharedDriverState, Running) == 116);
static_assert(offsetof(SharedDriverState, RunningSlot) == 117);
static_assert(offsetof(SharedDriverState, OpenIndex) == 118);
static_assert(offsetof(SharedDriverState, ConfiguredIndex) == 119);
static_assert(offsetof(SharedDriverState, RingGeometry) == 120);
static_assert(offsetof(SharedDriverState, AuxFlagCache) == 124);
static_assert(offsetof(SharedDriverState, Config) == 128);
static_assert(offsetof(SharedDriverState, ConfiguredGeometry) == 196);

// The slot-size inputs of a configuration (channel counts, each capped at 255,
// and samples per packet) as one word; never RING_GEOMETRY_UNKNOWN.
inline std::uint32_t RingGeometryOf(const wendrix::PacketConfig& config) {
  const auto capped = [](std::uint32_t count) { return count < 0xFF ? count : 0xFFu; };
  return 0x01000000u | (std::uint32_t{config.SamplesPerPacket} << 16) | (capped(config.OutputChannels) << 8) |
         capped(config.InputChannels);
}
