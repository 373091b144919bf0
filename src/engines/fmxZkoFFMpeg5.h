// The FFmpeg 5.x layouts this build carries: the installed 5.1 headers. What
// the loader and the accessors need to know of them without including them:
// the major versions the records were compiled from and the sizes of the
// records the suite allocates. Constants; any thread.
#pragma once

#include <cstddef>

#include "rtl/System.h"

namespace kelvora {

struct TKoFFmpegMajors {
  Integer AVFormat, AVCodec, AVUtil, SWScale, SWResample;
};

// Majors of the compiled headers (59, 59, 57, 6, 4 for 5.1).
extern const TKoFFmpegMajors KoFFmpeg5Majors;
// sizeof(AVPacket) of the compiled headers (104 on x86-64).
extern const size_t KoFFmpeg5PacketSize;

}  // namespace kelvora
