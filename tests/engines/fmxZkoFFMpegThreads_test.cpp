// The encode thread on an injected clock whose sleeps end at once: the
// schedule is exact and no test waits for real time. Files are read back
// with ffprobe.
#include "engines/fmxZkoFFMpegThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "encode_support.h"
#include "engines/fmxZkoFFMpeg.h"
#include "rtl/Streams.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

// Sleeps jump to their deadline. OnSleep runs first, on the encode thread
// between ticks (a producer delivering what falls in that time); the clock
// stops the thread when a sleep reaches EndUs, at that time or, with
// HoldAtEnd, at the last tick's (the stop comes right after it).
class TickClock : public TKoEncodeClock {
public:
  Int64 NowUs() override { return Now.load(); }
  bool SleepUntil(Int64 DeadlineUs, TKoFFmpegStop& Stop) override {
    if (HoldAtEnd && EndUs > 0 && DeadlineUs >= EndUs) {
      Stop.Stop();
      return false;
    }
    if (OnSleep) OnSleep(Now.load(), DeadlineUs);
    Now = DeadlineUs;
    if (EndUs > 0 && DeadlineUs >= EndUs) Stop.Stop();
    return !Stop.Stopped();
  }
  static constexpr Int64 kStart = 5'000'000'000;
  std::atomic<Int64> Now{kStart};
  Int64 EndUs = 0;
  bool HoldAtEnd = false;
  std::function<void(Int64 FromUs, Int64 ToUs)> OnSleep;
};

// Counts ticks instead of encoding them.
class CountingEncode : public TKoFFMpegEncode {
public:
  using TKoFFMpegEncode::TKoFFMpegEncode;
  std::atomic<Int64> Ticks{0};

protected:
  void DoRepeat() override { ++Ticks; }
};

void Finish(TKoFFMpegEncode*& Thread) {
  Thread->StopMedia();
  KoxFreeThread(Thread);
}

TEST(FFmpegEncodeThreads, AnHourAtThirtyFramesPerSecondIsExactlyThirtyFramesASecond) {
  TickClock clock;
  clock.EndUs = TickClock::kStart + 3600LL * 1000000;
  auto* counting = new CountingEncode(nullptr, "", 30, &clock);
  TKoFFMpegEncode* thread = counting;
  StartThread(thread);
  ASSERT_TRUE(SpinUntil([&] { return thread->IsFinished(); }, std::chrono::seconds(60)));
  EXPECT_EQ(counting->Ticks.load(), 108000);
  Finish(thread);
}

class EncodeFileThreads : public ::testing::Test {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpegLibs()) GTEST_SKIP() << "FFmpeg is not loadable";
  }
  // 320x240 at FramePerSec, H.264 ultrafast in Matroska.
  TKoFFMpegEncode* Make(const std::string& Name, Integer FramePerSec, bool WithAudio) {
    File = TestFolder() + "/thread_" + Name;
    auto* thread = new TKoFFMpegEncode(nullptr, File, FramePerSec, &Clock);
    ffm::TKoxFFMPEG* e = thread->FFMpeg();
    e->OutVideoWidth = 320;
    e->OutVideoHeight = 240;
    e->OutVideoFramePerSec = FramePerSec;
    e->OutVideoPreset = "ultrafast";
    e->UseAudio = WithAudio;
    e->OutAudioChannels = 1;
    e->OutAudioChannelLayout = KoAV_CH_LAYOUT_MONO;
    e->InAudioSampleFormat = KoAV_SAMPLE_FMT_S16;
    e->InAudioSampleRate = 44100;
    e->InAudioChannels = 1;
    return thread;
  }
  TickClock Clock;
  std::string File;
  TKoxBitmap Picture{320, 240};
};

// Ten seconds at 25 frames/s are 250 frames whether the source is slower
// (its frames repeat) or faster (surplus frames are replaced).
TEST_F(EncodeFileThreads, TenSecondsAtTwentyFiveAreTwoHundredFiftyFramesFromAnySource) {
  for (const int sourceRate : {10, 60}) {
    SCOPED_TRACE(sourceRate);
    TKoFFMpegEncode* thread = Make("rate" + std::to_string(sourceRate) + ".mkv", 25, false);
    Clock.Now = TickClock::kStart;
    Clock.EndUs = TickClock::kStart + 10LL * 1000000;
    Int64 delivered = 0;
    Clock.OnSleep = [&](Int64 From, Int64 To) {
      // Source frames due in (From, To], on the source's own schedule.
      for (Int64 k = (From - TickClock::kStart) * sourceRate / 1000000 + 1;
           TickClock::kStart + k * 1000000 / sourceRate <= To; ++k) {
        Picture.FillData(Byte(k));
        thread->AddFrame(&Picture);
        ++delivered;
      }
    };
    Picture.FillData(0);
    thread->AddFrame(&Picture);
    thread->Run();
    ASSERT_TRUE(SpinUntil([&] { return thread->IsFinished(); }, std::chrono::seconds(60)));
    Finish(thread);
    Clock.OnSleep = nullptr;
    EXPECT_EQ(VideoFrameCount(File), 250);
    EXPECT_NEAR(delivered, 10 * sourceRate, 1);
  }
}

// A pause is cut out of the file: two seconds, a second paused, two more
// seconds of a 25 frames/s source are four seconds of frames. The frames
// come at 0 .. 1.96 s, each handed in before the next tick, and the pause
// right after the tick at 2 s: that tick's slot is written too, with the
// last frame.
TEST_F(EncodeFileThreads, APauseLeavesNoGapInTheFile) {
  TKoFFMpegEncode* thread = Make("pause_gap.mkv", 25, false);
  Clock.Now = TickClock::kStart;
  Clock.EndUs = TickClock::kStart + 5LL * 1000000;
  int delivered = 0;
  Clock.OnSleep = [&](Int64 From, Int64) {
    const Int64 at = From - TickClock::kStart;
    thread->Paused = at >= 2000000 && at < 3000000;
    Picture.FillData(Byte(delivered));
    thread->AddFrame(&Picture);
    if (!thread->Paused.load()) ++delivered;
  };
  thread->Run();
  ASSERT_TRUE(SpinUntil([&] { return thread->IsFinished(); }, std::chrono::seconds(60)));
  Finish(thread);
  Clock.OnSleep = nullptr;
  EXPECT_EQ(delivered, 100);
  EXPECT_EQ(VideoFrameCount(File), 101);
}

// The tick of a time on the clock (the nearest).
Int64 TickOf(Int64 T, Integer FramePerSec) {
  return ((T - TickClock::kStart) * FramePerSec + 500000) / 1000000;
}

struct TStillCase {
  Integer FramePerSec;
  bool HoldAtEnd;  // the stop right after the last tick, else at the next one's time
};

// A picture handed in once and recorded ten seconds is one frame per frame
// period of those seconds, its last slot too, wherever the stop comes
// before the next tick; the file starts at 0.
TEST_F(EncodeFileThreads, AStillPictureFillsEveryPeriodUpToTheStop) {
  for (const TStillCase& c :
       {TStillCase{30, true}, TStillCase{30, false}, TStillCase{25, true}, TStillCase{25, false}}) {
    SCOPED_TRACE(::testing::Message() << c.FramePerSec << " frames/s, held " << c.HoldAtEnd);
    TKoFFMpegEncode* thread = Make(
        "still" + std::to_string(c.FramePerSec) + (c.HoldAtEnd ? "h" : "") + ".mp4", c.FramePerSec, false);
    Clock.Now = TickClock::kStart;
    Clock.EndUs = TickClock::kStart + 10LL * 1000000;
    Clock.HoldAtEnd = c.HoldAtEnd;
    Picture.FillData(120);
    thread->AddFrame(&Picture);
    thread->Run();
    ASSERT_TRUE(SpinUntil([&] { return thread->IsFinished(); }, std::chrono::seconds(60)));
    Finish(thread);
    EXPECT_EQ(DecodedVideoFrames(File), 10 * c.FramePerSec);
    EXPECT_EQ(Probe(File, "v:0", "frame=pts_time", "-read_intervals %+#1"), "0.000000");
  }
  Clock.HoldAtEnd = false;
}

struct TPauseCase {
  const char* Name;
  bool EveryTick;  // a new frame with every tick, else one before the pause and one after
  bool HoldAtEnd;
};

// Ten ticks, five paused, ten more: twenty frames, whatever the source gave
// before the pause began (its last frame fills the slots up to it) and
// nothing of what it gave while paused.
TEST_F(EncodeFileThreads, APauseWritesEverySlotUpToIt) {
  const TPauseCase cases[] = {{"every tick, held", true, true},
                              {"every tick", true, false},
                              {"two frames, held", false, true},
                              {"two frames", false, false}};
  auto gray = [](int K) { return 30 + 8 * K; };
  for (const TPauseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKoFFMpegEncode* thread = Make(
        std::string("pause_") + (c.EveryTick ? "e" : "t") + (c.HoldAtEnd ? "h" : "") + ".mkv", 25, false);
    Clock.Now = TickClock::kStart;
    Clock.EndUs = TickClock::kStart + 25 * 40000;  // the stop before tick 25
    Clock.HoldAtEnd = c.HoldAtEnd;
    int given = 0;
    // Ticks 0..9 and 15..24 record, 10..14 are paused; a frame is stamped
    // at its tick's time, handed in before that tick.
    auto give = [&](Int64 Tick) {
      thread->Paused = Tick >= 10 && Tick < 15;
      if (thread->Paused.load()) {
        Picture.FillData(250);
      } else if (c.EveryTick || Tick == 0 || Tick == 15) {
        Picture.FillData(Byte(gray(given++)));
      } else {
        return;
      }
      thread->AddFrame(&Picture);
    };
    Clock.OnSleep = [&](Int64, Int64 To) {
      if (To >= Clock.EndUs) return;  // the stop comes first
      Clock.Now = To;
      give(TickOf(To, 25));
    };
    give(0);
    thread->Run();
    ASSERT_TRUE(SpinUntil([&] { return thread->IsFinished(); }, std::chrono::seconds(60)));
    Finish(thread);
    Clock.OnSleep = nullptr;
    ASSERT_EQ(DecodedVideoFrames(File), 20);
    const std::vector<double> grays = FrameGrays(File);
    ASSERT_EQ(grays.size(), 20u);
    for (int k = 0; k < 20; ++k) {
      const int expected = c.EveryTick ? gray(k) : gray(k < 10 ? 0 : 1);
      // Grays 8 apart: each frame is told from its neighbours.
      EXPECT_NEAR(grays[size_t(k)], expected, 3) << "frame " << k;
    }
  }
  Clock.HoldAtEnd = false;
}

// An Abort that comes while a tick encodes waits for it, then closes the
// file once; no tick after it writes anything.
TEST_F(EncodeFileThreads, AbortInsideATickClosesOnce) {
  TKoFFMpegEncode* thread = Make("abort.mkv", 25, false);
  std::atomic<int> ticks{0};
  std::atomic<bool> inTick{false}, aborting{false};
  std::atomic<int> errors{0};
  thread->FFMpeg()->FOnError = [&](TObject*, Integer, const std::string&) { ++errors; };
  thread->FFMpeg()->OnNextVideoFrame = [&](void* Frame) {
    thread->DoNextVideoFrame(Frame);
    if (++ticks == 3) {
      inTick = true;
      EXPECT_TRUE(SpinUntil([&] { return aborting.load(); }));
    }
  };
  thread->AddFrame(&Picture);
  thread->Run();
  ASSERT_TRUE(SpinUntil([&] { return inTick.load(); }));
  aborting = true;
  thread->Abort();
  const int encoded = ticks.load();
  EXPECT_GE(encoded, 3);
  EXPECT_TRUE(thread->FFMpeg()->ErrInit());
  ASSERT_TRUE(SpinUntil([&] { return thread->IsFinished(); }));
  EXPECT_EQ(ticks.load(), encoded);
  thread->FFMpeg()->OnNextVideoFrame = nullptr;
  Finish(thread);  // a second close does nothing
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(VideoFrameCount(File), encoded);
}

// Asking for more audio than the engine's input buffer holds ends the body
// with the error; no lock stays held, so the recording can still be closed.
TEST_F(EncodeFileThreads, AudioSizeErrorEndsTheBodyWithNoLockHeld) {
  TKoFFMpegEncode* thread = Make("toosmall.mkv", 25, true);
  std::vector<int16_t> pcm = Sine(44100, 1, 44100);
  int sleeps = 0;
  Clock.OnSleep = [&](Int64, Int64) {
    if (++sleeps != 2) return;
    // The input format changed under the engine: six channels are asked
    // of a buffer made for one.
    thread->FFMpeg()->InAudioChannels = 6;
    TMemoryStream stream;
    stream.Write(pcm.data(), Integer(pcm.size() * 2));
    thread->AddTrackData(&stream);
  };
  thread->Run();
  ASSERT_TRUE(SpinUntil([&] { return thread->IsFinished(); }));
  EXPECT_EQ(thread->ErrorText(), "Too small input buffer for audio encoding");
  for (TKoCriticalSection* lock : {&thread->SectionTempTracks, &thread->SectionTracks,
                                   &thread->SectionTempLastFrame, &thread->SectionLastFrame}) {
    if (lock->TryEnter_())
      lock->Release();
    else
      ADD_FAILURE() << "a lock is still held";
  }
  thread->FFMpeg()->InAudioChannels = 1;
  Clock.OnSleep = nullptr;
  Finish(thread);
  // No frame came: the empty frame of slot 0, written at tick 2 (a slot is
  // written once no late frame can claim it), whose audio threw.
  EXPECT_EQ(VideoFrameCount(File), 1);
}

// Paused: what is handed in is dropped and ticks encode nothing.
TEST_F(EncodeFileThreads, PausedDropsInputAndEncodesNothing) {
  TKoFFMpegEncode* thread = Make("paused.mkv", 25, false);
  thread->Paused = true;
  thread->AddFrame(&Picture);
  EXPECT_FALSE(thread->FirstFrameReceived());
  EXPECT_FALSE(thread->FillVideoFrameAndAudio());
  thread->Paused = false;
  // Without audio, nothing is encoded before the first frame.
  EXPECT_FALSE(thread->FillVideoFrameAndAudio());
  thread->AddFrame(&Picture);
  // The frame is written once no later frame can claim its slot.
  Clock.Now += 40000;
  EXPECT_TRUE(thread->FillVideoFrameAndAudio());
  KoxFreeThread(thread);
}

}  // namespace
}  // namespace kelvora::test
