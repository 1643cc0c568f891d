/*
 * Assembles the gst-launch-1.0 argument list for a pipeline that reads raw audio, packs it as RTP
 * and sends it by UDP multicast; running it is left to the caller.
 */
#include "GStreamerSender.h"

namespace kemvo::e2e {

std::vector<std::string> GStreamerL24Sender(const std::string& raw, const std::string& group,
                                            const std::string& interfaceName, bool live) {
  std::vector<std::string> argv{"gst-launch-1.0"};
  // With -e an interrupt becomes an end of stream, so the pipeline finishes in order instead of
  // being cut off.
  if (live) argv.emplace_back("-e");
  // The ptime bounds are in nanoseconds and equal, which pins the packet size: 500000 ns at 48 kHz
  // is 24 frames, or 24 * 8 * 3 = 576 bytes of audio.
  const std::vector<std::string> pipeline{"-q",
                                          "filesrc",
                                          "location=" + raw,
                                          "!",
                                          "rawaudioparse",
                                          "format=pcm",
                                          "pcm-format=s24be",
                                          "sample-rate=48000",
                                          "num-channels=8",
                                          "!",
                                          "capssetter",
                                          "caps=audio/x-raw,channel-mask=(bitmask)0x0",
                                          "!",
                                          "rtpL24pay",
                                          "min-ptime=500000",
                                          "max-ptime=500000",
                                          "pt=98",
                                          "!",
                                          "udpsink",
                                          "host=" + group,
                                          "port=5004",
                                          "multicast-iface=" + interfaceName};
  argv.insert(argv.end(), pipeline.begin(), pipeline.end());
  // Both `sync` and `loop` are properties of udpsink, so they must follow it as the last element
  // of the pipeline.
  if (live) argv.emplace_back("sync=true");
  argv.emplace_back("loop=false");
  return argv;
}

}  // namespace kemvo::e2e
