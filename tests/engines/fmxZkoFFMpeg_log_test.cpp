// FFmpeg's own log goes into the package's debug notices: nothing on
// standard error by default, one "kelvora debug: FFmpeg:" line per FFmpeg
// line with KELVORA_DEBUG, from any thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encode_support.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "foundation/fmxZkoType.h"

namespace kelvora::test {
namespace {

using TAvLog = void (*)(void*, int, const char*, ...);

// Restores the switch the package started with.
struct DebugSwitch {
  ~DebugSwitch() {
    unsetenv("KELVORA_DEBUG");
    KoxDebugStartup();
  }
  void Set(bool On) {
    if (On)
      setenv("KELVORA_DEBUG", "1", 1);
    else
      unsetenv("KELVORA_DEBUG");
    KoxDebugStartup();
  }
};

class FFmpegLog : public ::testing::Test {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpegLibs()) GTEST_SKIP() << "FFmpeg is not loadable: " << libFFMPEG_dynamic_dll_error;
    AvLog = LoadedFunction<TAvLog>(dll_av_util.c_str(), "av_log");
    ASSERT_NE(AvLog, nullptr);
  }
  // What a few frames through libx264 print (its statistics come at the end).
  std::string RecordingOutput() {
    ffm::TKoxFFMPEG engine(nullptr, true);
    engine.UseAudio = false;
    engine.OutVideoWidth = 64;
    engine.OutVideoHeight = 48;
    testing::internal::CaptureStderr();
    const bool opened = engine.VideoEncodeFile(TestFolder() + "/log.mp4");
    for (int i = 0; opened && i < 5; ++i) engine.EncodeVideoFrameAndAudio();
    engine.VideoEncodeDeinit();
    EXPECT_TRUE(opened);
    return testing::internal::GetCapturedStderr();
  }
  TAvLog AvLog = nullptr;
  DebugSwitch Switch;
};

TEST_F(FFmpegLog, SilentUnlessDebugNoticesAreOn) {
  Switch.Set(false);
  testing::internal::CaptureStderr();
  AvLog(nullptr, KoAV_LOG_ERROR, "Packet corrupt (stream = %d, dts = %d)\n", 0, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(RecordingOutput(), "") << "x264's statistics stay out of standard error";

  Switch.Set(true);
  testing::internal::CaptureStderr();
  AvLog(nullptr, KoAV_LOG_ERROR, "Packet corrupt (stream = %d, dts = %d)\n", 0, 3);
  // A line written in pieces is one notice; credentials are cut out.
  AvLog(nullptr, KoAV_LOG_INFO, "Opening '%s' ", "http://user:secret@cam/v.mjpg");
  AvLog(nullptr, KoAV_LOG_INFO, "for reading\n");
  // Below FFmpeg's informational level nothing comes.
  AvLog(nullptr, 48, "a debug line\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kelvora debug: FFmpeg: 16 Packet corrupt (stream = 0, dts = 3)\n"
            "kelvora debug: FFmpeg: 32 Opening 'http://cam/v.mjpg' for reading\n");
  const std::string recording = RecordingOutput();
  EXPECT_NE(recording.find("kelvora debug: FFmpeg: 32 [libx264 @ "), std::string::npos) << recording;
  std::istringstream lines(recording);
  for (std::string line; std::getline(lines, line);)
    EXPECT_EQ(line.rfind("kelvora debug: ", 0), 0u) << "every line is a notice: " << line;
}

// The first error line logged on a thread since the last take, whole
// (written in pieces too), and only once; lines of lower levels are not
// errors. Debug notices on or off.
TEST_F(FFmpegLog, TheFirstErrorLineIsKeptForTheThreadThatLoggedIt) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    Switch.Set(debug);
    testing::internal::CaptureStderr();
    (void)KoxFFmpegTakeLoggedError();
    AvLog(nullptr, KoAV_LOG_INFO, "an informational line\n");
    EXPECT_EQ(KoxFFmpegTakeLoggedError(), "");
    AvLog(nullptr, KoAV_LOG_ERROR, "MPEG-1/2 does not support ");
    AvLog(nullptr, KoAV_LOG_ERROR, "%d/%d fps\n", 10, 1);
    AvLog(nullptr, KoAV_LOG_ERROR, "a later error\n");
    std::string other;
    std::thread([&] { other = KoxFFmpegTakeLoggedError(); }).join();
    EXPECT_EQ(other, "") << "another thread's";
    EXPECT_EQ(KoxFFmpegTakeLoggedError(), "MPEG-1/2 does not support 10/1 fps");
    EXPECT_EQ(KoxFFmpegTakeLoggedError(), "");
    (void)testing::internal::GetCapturedStderr();
  }
}

// Lines from several threads at once (x264 and the frame threads log too)
// arrive whole, one notice each.
using FFmpegLogThreads = FFmpegLog;

TEST_F(FFmpegLogThreads, LinesFromManyThreadsStayWhole) {
  Switch.Set(true);
  constexpr int kThreads = 6, kLines = 50;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        AvLog(nullptr, KoAV_LOG_ERROR, "thread %d ", t);
        AvLog(nullptr, KoAV_LOG_ERROR, "line %d\n", i);
      }
    });
  for (auto& thread : threads) thread.join();
  const std::string out = testing::internal::GetCapturedStderr();
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "kelvora debug: FFmpeg: 16 thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[size_t(t)]++) << "each thread's lines in order, none cut: " << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace kelvora::test
