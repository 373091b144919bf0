// Any bytes as an input file of the FFmpeg engine, through open, decode,
// scaling and sound conversion. FFmpeg's demuxers and decoders are not the
// target: the engine's handling of what they yield (sizes, pixel and sample
// formats, channel counts, frames that change mid-stream) is. The file lives
// in memory (memfd); pacing runs on a clock whose sleeps take no time.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "engines/fmxZkoFFMPEGObject.h"
#include "foundation/fmxZkoBitmap.h"
#include "rtl/Streams.h"

using namespace kelvora;

namespace {

class InstantClock : public TKoFFmpegClock {
public:
  Int64 Microseconds() override { return FUs; }
  bool Sleep(Int64 Ms, TKoFFmpegStop& Stop) override {
    FUs += Ms * 1000;
    return !Stop.Stopped();
  }

private:
  std::atomic<Int64> FUs{1'000'000'000'000};  // with sound, the queue thread sleeps too
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (!IsSupportedFFmpegLibs() || Size == 0) return 0;
  const int fd = ::memfd_create("ffmpeg_engine_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < Size) {
    const ssize_t n = ::write(fd, Data + done, Size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  {
    InstantClock clock;
    ffm::TKoxFFMPEG engine(nullptr, false, &clock);
    // The last byte picks the output size: scaling paths get their share.
    engine.UseVideoScale = (Data[Size - 1] & 1) != 0;
    engine.VideoWidth = Data[Size - 1] >> 1;
    int frames = 0;
    engine.FOnNewImage = [&](TObject*, TKoxBitmap* Bmp) {
      if (Bmp->Width() <= 0 || Bmp->Height() <= 0) __builtin_trap();
      // Enough frames to see a change of size; a long input is cut short.
      if (++frames >= 40) engine.Abort();
    };
    engine.FOnGetAudio = [](TObject*, TMemoryStream* S, Integer& ADataSize, Word, Int64&, Cardinal&, Integer&,
                            TKoBitsPerSample&, Integer& AChannels) {
      if (ADataSize < 0 || S->Size() != ADataSize || AChannels <= 0) __builtin_trap();
    };
    engine.PlayVideo("/proc/self/fd/" + std::to_string(fd));
  }
  ::close(fd);
  return 0;
}
