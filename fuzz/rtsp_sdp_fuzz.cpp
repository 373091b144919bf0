// Reads the media sections of a session description from a DESCRIBE reply.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "net/fmxZkoInetRtsp.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<TKoxChannelRTSP> channels(2);
  Integer count = 0;
  KoParseSDP(std::string_view(reinterpret_cast<const char*>(Data), Size), channels, count);
  if (count < 0 || static_cast<size_t>(count) > channels.size()) __builtin_trap();
  for (Integer i = 0; i < count; ++i) (void)KoRTSPChannelURL("rtsp://127.0.0.1/test/", channels[i].Control);
  return 0;
}
