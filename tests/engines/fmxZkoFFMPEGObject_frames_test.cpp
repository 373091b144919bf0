// Frames of awkward sizes through every FFmpeg road that hands us pixels:
// a camera playing MJPEG over HTTP, the file player playing H.264, and the
// recorder. FFmpeg's scaler stores whole vector blocks; a row that does not
// end on an aligned boundary (8 more than a multiple of 16 pixels, 10, 424)
// was written past its end. The sanitizers do not see FFmpeg's stores, so
// this file also runs, built without them, under valgrind's memcheck
// (tests/memcheck), where any store past a buffer fails the run.
//
// Every picture has four quadrants (red, blue / blue, green): a row copied
// at the wrong stride shears them, a lost row or column moves them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamera.h"
#include "encode_support.h"
#include "engines/fmxZkoCamRecorder.h"
#include "engines/fmxZkoFFMpeg.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource.h"
#include "rtl/Guid.h"
#include "step_clock.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

struct TSize {
  const char* Name;
  int Width, Height;
  const char* PixFmt;  // of the picture FFmpeg decodes
};

// 4:2:0 at the sizes that overran (and 12x12 beside them), one 4:2:2 and
// one 4:4:4 row, and an odd width. A width of a multiple of 16 pixels has
// aligned rows: it is scaled in place, straight into the frame.
const TSize kSizes[] = {
    {"s8x8", 8, 8, "yuv420p"},         {"s10x10", 10, 10, "yuv420p"},     {"s24x24", 24, 24, "yuv420p"},
    {"s40x8", 40, 8, "yuv420p"},       {"s72x72", 72, 72, "yuv420p"},     {"s424x240", 424, 240, "yuv420p"},
    {"s24x24_422", 24, 24, "yuv422p"}, {"s24x24_444", 24, 24, "yuv444p"}, {"s33x17_444", 33, 17, "yuv444p"},
    {"s64x48", 64, 48, "yuv420p"},
};

std::string SizeName(const testing::TestParamInfo<TSize>& Info) { return Info.param.Name; }

// The lavfi source of the quadrant picture at W x H (lavfi's sources make
// even sides: an odd one is cropped from the next even size in 4:4:4).
std::string QuadrantSource(int W, int H, const std::string& Rate) {
  return "-f lavfi -i \"color=c=blue:s=" + std::to_string(W + (W & 1)) + "x" + std::to_string(H + (H & 1)) +
         ":r=" + Rate + ",format=yuv444p,crop=" + std::to_string(W) + ":" + std::to_string(H) +
         ":0:0,drawbox=x=0:y=0:w=iw/2:h=ih/2:color=red:t=fill"
         ",drawbox=x=iw/2:y=ih/2:w=iw-iw/2:h=ih-ih/2:color=lime:t=fill\" ";
}

enum TColour { kRed, kGreen, kBlue, kNone };

// Which primary a pixel (0xAARRGGBB) clearly is; JPEG and 4:2:0 smear the
// edges of a quadrant, not its centre.
TColour ColourOf(uint32_t P) {
  const int r = (P >> 16) & 0xFF, g = (P >> 8) & 0xFF, b = P & 0xFF;
  if (r > 140 && g < 110 && b < 110) return kRed;
  if (g > 140 && r < 110 && b < 110) return kGreen;
  if (b > 140 && r < 110 && g < 110) return kBlue;
  return kNone;
}

// The quadrants' centres of the last frame a consumer saw, read on the
// thread that delivered it.
struct TQuadrants {
  void Take(const TKoxBitmap* Bmp) {
    const int w = Bmp->Width(), h = Bmp->Height();
    if (w < 4 || h < 4) return;
    std::lock_guard<std::mutex> lock(Lock);
    Width = w;
    Height = h;
    const int xs[2] = {w / 4, w / 2 + w / 4}, ys[2] = {h / 4, h / 2 + h / 4};
    for (int q = 0; q < 4; ++q) Centre[q] = Bmp->ScanLine(ys[q / 2])[xs[q % 2]];
    ++Frames;
  }
  // "" when the last frame is W x H with red, blue / blue, green.
  std::string Check(int W, int H) {
    std::lock_guard<std::mutex> lock(Lock);
    std::string failure;
    if (Width != W || Height != H)
      failure += "size " + std::to_string(Width) + "x" + std::to_string(Height) + "; ";
    static constexpr TColour kWant[4] = {kRed, kBlue, kBlue, kGreen};
    for (int q = 0; q < 4; ++q)
      if (ColourOf(Centre[q]) != kWant[q]) {
        char text[64];
        std::snprintf(text, sizeof text, "quadrant %d is %08X; ", q, Centre[q]);
        failure += text;
      }
    return failure;
  }
  std::atomic<int> Frames{0};
  std::mutex Lock;
  int Width = 0, Height = 0;  // guarded by Lock
  uint32_t Centre[4] = {};    // guarded by Lock
};

class TQuadrantView : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID&, Word, bool) override { Seen.Take(Bmp); }
  bool IsFullScreen() const override { return false; }
  TQuadrants Seen;
};

// ---- the camera and the file player ----

class FFmpegFrameSizes : public testing::TestWithParam<TSize> {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
    Camera = new TKoCamera(nullptr);
    Camera->RegisterCamView(&View);
    Camera->OnEndVideoStream = [this](TObject*, Integer) { ++Ends; };
    Camera->FFMpegProperty()->SetUseFFMpeg(true);
  }
  void TearDown() override {
    if (!Camera) return;
    Camera->Abort();
    Camera->WaitForVideo();
    Camera->UnRegisterCamView(&View);
    Camera->Free();
  }
  TKoCamera* Camera = nullptr;
  TQuadrantView View;
  std::atomic<int> Ends{0};
};

TEST_P(FFmpegFrameSizes, AnMjpegCameraDeliversTheWholePicture) {
  const TSize& s = GetParam();
  // FFmpeg's MJPEG pictures are the full-range (j) formats.
  const std::string jpeg =
      MakeMedia(std::string("quadrants_") + s.Name + ".jpg",
                QuadrantSource(s.Width, s.Height, "1") + "-frames:v 1 -q:v 2 -pix_fmt yuvj" + (s.PixFmt + 3));
  std::ifstream in(jpeg, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(bytes.empty());
  FakeIpCamera server;
  FakeIpCamera::Route route;
  route.Stream = true;
  route.AutoIntervalMs = 40;
  route.AutoFrames = {bytes};
  server.SetRoute("/video.mjpg", route);
  Camera->SetDeviceType(kodtHTTP);
  Camera->SetURL(server.Url("/video.mjpg"));
  Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return View.Seen.Frames.load() >= 5; }, 60s)) << Camera->LastError();
  EXPECT_EQ(View.Seen.Check(s.Width, s.Height), "");
}

TEST_P(FFmpegFrameSizes, AnH264FileIsPlayedWhole) {
  const TSize& s = GetParam();
  const std::string file =
      MakeMedia(std::string("quadrants_") + s.Name + ".mp4",
                QuadrantSource(s.Width, s.Height, "25") +
                    "-frames:v 8 -an -c:v libx264 -preset ultrafast -pix_fmt " + s.PixFmt);
  Camera->SetSourceFileName(file);
  Camera->SetDeviceType(kodtFile);
  Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return Ends.load() > 0; }, 60s)) << Camera->LastError();
  EXPECT_GE(View.Seen.Frames.load(), 1);
  EXPECT_EQ(View.Seen.Check(s.Width, s.Height), "");
}

INSTANTIATE_TEST_SUITE_P(, FFmpegFrameSizes, testing::ValuesIn(kSizes), SizeName);

// ---- the recorder ----

class RecorderFrameSizes : public testing::TestWithParam<TSize> {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpegLibs()) GTEST_SKIP() << "FFmpeg is not loadable";
    Recorder = new TKoCamRecorder(nullptr);
    Recorder->SetEncodeClock(&Clock);
    Video = new TKoMediaSource(nullptr);
    Recorder->SetVideoSource(Video);
  }
  void TearDown() override {
    if (Recorder) Recorder->Free();
    if (Video) Video->Free();
  }
  StepClock Clock;
  TKoCamRecorder* Recorder = nullptr;
  TKoMediaSource* Video = nullptr;
};

// The picture the recorder is given, drawn by hand in the bitmap's own rows.
void DrawQuadrants(TKoxBitmap& Img) {
  const int w = Img.Width(), h = Img.Height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool right = x >= w / 2, bottom = y >= h / 2;
      Img.ScanLine(y)[x] = !right && !bottom ? 0xFFFF0000u : right && bottom ? 0xFF00FF00u : 0xFF0000FFu;
    }
}

TEST_P(RecorderFrameSizes, EveryFrameIsRecordedWhole) {
  const TSize& s = GetParam();
  const std::string file = TestFolder() + "/recorded_" + s.Name + ".mp4";
  Recorder->SetOutputFileName(file);
  Clock.Restart();
  Recorder->SetActive(true);
  ASSERT_TRUE(Recorder->IsRecording()) << Recorder->LastError();
  TKoxBitmap img(s.Width, s.Height);
  DrawQuadrants(img);
  const TGUID guid = StringToGUID("{11111111-2222-3333-4444-555555555555}");
  // Tick 0 has run with nothing to write; each later tick writes the frame
  // delivered before it.
  ASSERT_TRUE(Clock.WaitTick(0));
  constexpr int kTicks = 5;
  for (int k = 1; k <= kTicks; ++k) {
    Recorder->RecorderGetImage(Video, &img, guid, 0);
    Clock.Advance();
    ASSERT_TRUE(Clock.WaitTick(k)) << k;
  }
  Recorder->SetActive(false);
  // Odd sides are cropped to even ones.
  const int w = s.Width & ~1, h = s.Height & ~1;
  EXPECT_EQ(Probe(file, "v:0", "stream=width,height"), std::to_string(w) + "\n" + std::to_string(h));
  EXPECT_GE(DecodedVideoFrames(file), kTicks);
  // The last picture, read back by ffmpeg at its own size.
  const std::string rgb =
      CommandOutput("ffmpeg -nostdin -v error -sseof -0.1 -i '" + file +
                    "' -frames:v 1 -f rawvideo -pix_fmt bgra pipe:1 | od -An -tu4 -v -w4");
  std::vector<uint32_t> px;
  std::istringstream words(rgb);
  for (uint32_t p; words >> p;) px.push_back(p);
  ASSERT_EQ(px.size(), size_t(w) * size_t(h));
  TKoxBitmap back(w, h);
  std::copy(px.begin(), px.end(), back.ScanLine(0));
  TQuadrants seen;
  seen.Take(&back);
  EXPECT_EQ(seen.Check(w, h), "");
}

INSTANTIATE_TEST_SUITE_P(, RecorderFrameSizes, testing::ValuesIn(kSizes), SizeName);

}  // namespace
}  // namespace kelvora::test
