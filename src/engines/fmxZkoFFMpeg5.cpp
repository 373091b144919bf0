#include "engines/fmxZkoFFMpeg5.h"

#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFMpeg5_api.inc"

namespace kelvora {

// The accessors are written for the 5.x records; other headers are a
// different layout and need their own module.
static_assert(LIBAVFORMAT_VERSION_MAJOR == 59 && LIBAVCODEC_VERSION_MAJOR == 59,
              "the FFmpeg record layouts of this build are those of FFmpeg 5.x");

const TKoFFmpegMajors KoFFmpeg5Majors{LIBAVFORMAT_VERSION_MAJOR, LIBAVCODEC_VERSION_MAJOR,
                                      LIBAVUTIL_VERSION_MAJOR, LIBSWSCALE_VERSION_MAJOR,
                                      LIBSWRESAMPLE_VERSION_MAJOR};
const size_t KoFFmpeg5PacketSize = sizeof(AVPacket);

}  // namespace kelvora
