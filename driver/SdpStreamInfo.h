#pragma once
// A parsed SAP announcement: the format of the stream it describes and its
// session name, copied into the pool for the receive-stream slot to own.

#include <cstdint>

namespace wendrix {

struct SdpStreamInfo {
  std::int32_t PayloadType;
  std::int32_t RtpmapFound;
  std::int32_t SampleRate;
  std::int32_t Channels;
  std::int32_t PacketTimeUs;
  char* SessionName;                // pool tag "NAHC"; NULL without an s= line or without memory
  std::uint32_t ConnectionAddress;  // host order; 0 when absent
};

// Parses NUL-terminated SDP text; the caller owns the session name it returns.
SdpStreamInfo ParseSdp(const char* text);

// Frees a session name from ParseSdp (NULL is fine).
void FreeSessionName(char* name);

}  // namespace wendrix
