/*
 * Scans the announcement text and copies the session name it points to into the pool, so the
 * result can outlive that text. Allocation and release share one tag.
 */
#include "SdpStreamInfo.h"

#include "SdpParse.h"
#include "kplat/Pool.h"

namespace wendrix {
namespace {
constexpr kplat::ULONG kSessionNameTag = kplat::PoolTag("NAHC");
}  // namespace

SdpStreamInfo ParseSdp(const char* text) {
  const SdpFields fields = ScanSdp(text);
  SdpStreamInfo info{};
  info.PayloadType = fields.PayloadType;
  info.RtpmapFound = fields.RtpmapFound;
  info.SampleRate = fields.SampleRate;
  info.Channels = fields.Channels;
  info.PacketTimeUs = fields.PacketTimeUs;
  info.ConnectionAddress = fields.ConnectionAddress;
  if (fields.SessionNameText != nullptr) {
    // The 64-bit 1 keeps a length at the 32-bit limit from wrapping to a request for 0 bytes. If
    // the allocation fails, the name is NULL and the other fields still hold.
    auto* name = static_cast<char*>(kplat::PoolAlloc(fields.SessionNameLength + 1ull, kSessionNameTag));
    if (name != nullptr) {
      for (std::uint32_t i = 0; i < fields.SessionNameLength; ++i) name[i] = fields.SessionNameText[i];
      name[fields.SessionNameLength] = '\0';
    }
    info.SessionName = name;
  }
  return info;
}

void FreeSessionName(char* name) {
  if (name != nullptr) kplat::PoolFree(name, kSessionNameTag);
}

}  // namespace wendrix
