#pragma once
// GStreamer's own RTP L24 sender, as a judge of the road that is not ours.

#include <string>
#include <vector>

namespace kemvo::e2e {

// gst-launch-1.0 arguments that send a raw file of 8-channel 24-bit big-endian
// 48 kHz audio with rtpL24pay (0.5 ms packets, payload type 98) to group, UDP
// port 5004, out of interfaceName. `live`: in real time, ended by SIGINT with
// an end of stream; otherwise as fast as the file reads, ending by itself.
std::vector<std::string> GStreamerL24Sender(const std::string& raw, const std::string& group,
                                            const std::string& interfaceName, bool live);

}  // namespace kemvo::e2e
