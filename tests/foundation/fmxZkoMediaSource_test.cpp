// Media-source bases against doubles of the consumer interfaces (the real
// senders, recorders and viewers live in later subsystems).
#include "foundation/fmxZkoMediaSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pump.h"

using namespace kelvora;

namespace {

// One delivery of a PCM buffer as a consumer saw it.
struct TAudioCall {
  // The doubles fill this struct by position from a braced list, so the field order must stay in
  // step with those lists; a field inserted in the middle would shift the values after it.
  std::string Who;
  TObject* Sender = nullptr;
  int64_t Position = -1;  // of the stream when the consumer was called
  Integer DataSize = 0;
  TGUID GUID;
  Word AudioIndex = 0xFFFF;
  Int64 StartTime = 0;
  Cardinal Duration = 0;
  Integer SamplesPerSec = 0;
  TKoBitsPerSample BitsPerSample = kobps8;
  Integer Channels = 0;
};

// One log is shared by several doubles, which is what makes the order between different consumers
// visible in Steps. It has no lock, so the tests with a worker thread pass a null log and rely on
// the atomic counters instead.
struct TCallLog {
  std::vector<TAudioCall> Calls;
  std::vector<std::string> Steps;  // clocks read and deliveries, in order
};

// A consumer reads the whole stream, as the real ones do, so a missing
// rewind shows as a position at the end for the next one.
void ReadToEnd(TMemoryStream* S) { S->Seek(0, soEnd); }

// Stands in for a sender with a fixed clock. The log pointer may be null, in which case calls are
// just counted; when given, the log must outlive the sender because it is not owned.
class TTestSender : public IKoCamSender {
public:
  TTestSender(std::string Name, TCallLog* Log, Int64 Clock)
      : FName(std::move(Name)), FLog(Log), FClock(Clock) {}
  virtual ~TTestSender() = default;

  void SenderGetImage(TObject*, TKoImageWrapper*, const TGUID&, Word) override { ++Images; }
  void SenderGetAudio(TObject* Sender, TMemoryStream* AStream, Integer ADataSize, const TGUID& AGUID,
                      Word AAudioIndex, Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                      TKoBitsPerSample ABitsPerSample, Integer AChannels) override {
    ++AudioCalls;
    if (FLog) {
      FLog->Steps.push_back("audio " + FName);
      // The position is taken before ReadToEnd moves it, so it shows where the source left the
      // stream for this particular consumer.
      FLog->Calls.push_back({FName, Sender, AStream->Position(), ADataSize, AGUID, AAudioIndex, AStartTime,
                             ADuration, ASamplesPerSec, ABitsPerSample, AChannels});
    }
    ReadToEnd(AStream);
    // The hook runs last, after the call is logged and the stream is consumed, so a hook that
    // unregisters this sender still leaves a complete record of the delivery.
    if (OnAudio) OnAudio();
  }
  Int64 GetTickCountSinceStart() override {
    // Logging the clock read lets a test see whether it happened before or after the deliveries.
    if (FLog) FLog->Steps.push_back("clock " + FName);
    return FClock;
  }
  void SenderBeginVideoStream(TObject*) override {}
  void SenderDoneVideoStream(TObject*, Integer) override {}
  void SenderDoneControl(TObject*, Integer) override {}
  void SenderSearchCamera(TObject*) override {}
  void SenderDoneSearchCamera(TObject*, Integer) override {}

  // Atomic because the concurrency tests increment the counters on a worker thread.
  std::atomic<int> AudioCalls{0};
  std::atomic<int> Images{0};
  std::function<void()> OnAudio;

private:
  std::string FName;
  TCallLog* FLog;
  Int64 FClock;
};

class TTestRecorder : public IKoCamRecorder {
public:
  TTestRecorder(std::string Name, TCallLog* Log) : FName(std::move(Name)), FLog(Log) {}
  virtual ~TTestRecorder() = default;

  void RecorderGetImage(TObject*, TKoxBitmap*, const TGUID&, Word) override {}
  // A recorder has no clock to offer, so the AStartTime logged here is whatever the source
  // supplies. That is how the tests tell the source's clock from the senders' own.
  void RecorderGetAudio(TObject* Sender, TMemoryStream* AStream, Integer ADataSize, const TGUID& AGUID,
                        Word AAudioIndex, Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                        TKoBitsPerSample ABitsPerSample, Integer AChannels) override {
    ++AudioCalls;
    if (FLog) {
      FLog->Steps.push_back("audio " + FName);
      FLog->Calls.push_back({FName, Sender, AStream->Position(), ADataSize, AGUID, AAudioIndex, AStartTime,
                             ADuration, ASamplesPerSec, ABitsPerSample, AChannels});
    }
    ReadToEnd(AStream);
  }

  std::atomic<int> AudioCalls{0};

private:
  std::string FName;
  TCallLog* FLog;
};

// Only the level path of a viewer; the drawing side belongs to the real one.
class TTestViewer : public IKoAudioViewer {
public:
  ~TTestViewer() = default;
  void GetViewerAudio(TObject* Sender, Word ALevel) override {
    // Levels is a plain vector. In the concurrency test the worker appends to it, so the main
    // thread must not read it while that worker runs.
    Levels.push_back(ALevel);
    LastSender = Sender;
  }
  TGUID ViewerGUID() const override { return TGUID{}; }
  Integer IndexFrom() const override { return 0; }
  // This flag decides whether the source passes levels on: the levels test expects nothing to
  // arrive while it is set.
  bool FullScreen() const override { return FullScreenFlag; }
  void Draw(TCanvas*, Single, Single) override {}
  void SetGUIDFrom(const std::string&) override {}
  void SetIndexFrom(Integer) override {}
  void SetOrientation(TKoMicrophoneOrientation) override {}
  void SetAudioSource(TKoAudioSource*) override {}
  void SetReceiverSource(TCustomKoReceiver*) override {}
  void LockUpdates() override {}
  void UnlockUpdates(bool) override {}
  void ModifyFullScreen(bool Value) override { FullScreenFlag = Value; }
  bool IsMultiView() const override { return false; }
  void SetIsMultiView(bool) override {}
  void SetOnRepainting(TNotifyEvent) override {}
  TControl* Control() override { return nullptr; }

  std::vector<Word> Levels;
  TObject* LastSender = nullptr;
  bool FullScreenFlag = false;
};

// A sender component bound to a source the way the real ones bind: it
// registers, asks for the source's free notification and unregisters when
// told of the source's end.
class TBoundSender : public TComponent, public TTestSender {
public:
  TBoundSender(TKoAudioSource* Source, TCallLog* Log) : TComponent(nullptr), TTestSender("bound", Log, 0) {
    FSource = Source;
    // The two calls take this object through different bases: registration stores the IKoCamSender
    // side, while the free notification goes to the TComponent side. Without the second call the
    // sender would keep a pointer to a source that no longer exists.
    FSource->RegisterCamSender(this);
    FSource->FreeNotification(this);
  }
  bool SawSourceEnd = false;

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    // This runs in the middle of the source's destruction, and UnRegisterCamSender throws when the
    // sender is not listed, so the source has to keep its lists intact until its consumers have
    // been told. Clearing FSource afterwards leaves no dangling pointer for the sender's own later
    // release.
    if (Operation == opRemove && AComponent == FSource) {
      SawSourceEnd = true;
      FSource->UnRegisterCamSender(this);
      FSource = nullptr;
    }
  }

private:
  TKoAudioSource* FSource;
};

class TBoundViewer : public TComponent, public TTestViewer {
public:
  explicit TBoundViewer(TKoAudioSource* Source) : TComponent(nullptr), FSource(Source) {
    FSource->RegisterAudioViewer(this);
    FSource->FreeNotification(this);
  }
  bool SawSourceEnd = false;

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FSource) {
      // The level call comes while the viewer is still registered and not in full screen. If the
      // source did pass a level on, it would land in Levels, which the destruction test expects to
      // be empty.
      SawSourceEnd = true;
      FSource->SetLevelNoSound();  // ignored: the source is being destroyed
      FSource->UnRegisterAudioViewer(this);
      FSource = nullptr;
    }
  }

private:
  TKoAudioSource* FSource;
};

// A video source whose own registration overrides use state of its own
// level, as the camera's do with its display lock.
class TTestVideoSource : public TKoVideoSource {
public:
  using TKoVideoSource::TKoVideoSource;
  // Both overrides use FOwnLog, a member of this class, so they may run only while this level of
  // the object is alive. Calling the base version afterwards keeps the real list up to date.
  void RegisterCamSender(IKoCamSender* S) override {
    FOwnLog->push_back("register");
    TKoVideoSource::RegisterCamSender(S);
  }
  void UnRegisterCamSender(IKoCamSender* S) override {
    FOwnLog->push_back("unregister");
    TKoVideoSource::UnRegisterCamSender(S);
  }
  std::shared_ptr<std::vector<std::string>> Log() const { return FOwnLog; }

private:
  // Shared ownership lets a test hold on to the log and read it after the source is gone.
  std::shared_ptr<std::vector<std::string>> FOwnLog = std::make_shared<std::vector<std::string>>();
};

class TBoundVideoSender : public TComponent, public TTestSender {
public:
  explicit TBoundVideoSender(TKoVideoSource* Source) : TComponent(nullptr), TTestSender("v", nullptr, 0) {
    FSource = Source;
    FSource->RegisterCamSender(this);
    FSource->FreeNotification(this);
  }

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FSource) {
      // The call is virtual, so which version runs depends on how far the destruction of the
      // source has got: the override during Free, the base version during a plain delete.
      FSource->UnRegisterCamSender(this);
      FSource = nullptr;
    }
  }

private:
  TKoVideoSource* FSource;
};

TGUID SomeGUID() { return StringToGUID("{01234567-89AB-CDEF-0123-456789ABCDEF}"); }

std::unique_ptr<TMemoryStream> Pcm(int Bytes) {
  auto s = std::make_unique<TMemoryStream>();
  std::vector<uint8_t> data(static_cast<size_t>(Bytes), 0x55);
  // Writing leaves the position at the end of the stream, so even the first consumer sees position
  // 0 only if the source rewinds before calling it.
  s->Write(data.data(), Bytes);
  return s;
}

}  // namespace

// ---- GetTrackMSec ----

TEST(GetTrackMSec, DurationOfPcmBuffers) {
  struct Case {
    Cardinal Size;
    Integer Rate;
    TKoBitsPerSample Bits;
    Integer Channels;
    Cardinal Expected;
  };
  // The expected value is size x 1000 / (rate x bytes per sample x channels). For the first case
  // that is 176400 x 1000 / (44100 x 2 x 2) = 1000. The last case has the divisor 2147483647 x 2 x
  // 2147483647, which stays just below 2^63 and so still fits a signed 64-bit integer; the
  // quotient rounds to 0.
  const Case cases[] = {
      {176400, 44100, kobps16, 2, 1000},
      {8000, 8000, kobps8, 1, 1000},
      {320, 8000, kobps16, 1, 20},
      // Halves go to the even neighbour (2000 bytes per second).
      {1, 1000, kobps16, 1, 0},
      {3, 1000, kobps16, 1, 2},
      {5, 1000, kobps16, 1, 2},
      {7, 1000, kobps16, 1, 4},
      {0, 44100, kobps16, 2, 0},
      // size x 1000 does not fit 32 bits
      {0xFFFFFFFFu, 8000, kobps16, 2, 134217728},
      // beyond 32 bits: capped
      {0xFFFFFFFFu, 1, kobps8, 1, 0xFFFFFFFFu},
      // values from a peer that would divide by zero or go negative
      {1000, 0, kobps16, 2, 0},
      {1000, 44100, kobps16, 0, 0},
      {1000, -44100, kobps16, 2, 0},
      {1000, 44100, kobps8, -1, 0},
      {1000, 2147483647, kobps16, 2147483647, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Size << " bytes, " << c.Rate << " Hz, " << c.Channels << " ch");
    EXPECT_EQ(GetTrackMSec(c.Size, c.Rate, c.Bits, c.Channels), c.Expected);
  }
}

// ---- video source ----

TEST(VideoSource, FrameRate) {
  auto* source = new TKoVideoSource(nullptr);
  EXPECT_DOUBLE_EQ(source->FramePerSec(), 25.0);
  EXPECT_EQ(source->GetFramePerSecInt(), 25);
  EXPECT_FALSE(source->StoredFramePerSec());
  struct Case {
    Double Set, Stored;
    Integer Int;
    bool Streamed;
  };
  // Rates below the minimum are raised to 0.0001. The integer rate rounds halves to even, so 29.5
  // and 30.5 both give 30, and it is held between 1 and 2147483647: 0.4 would round to 0 but reads
  // as 1. The last column tells whether the rate differs enough from the default 25 to be
  // streamed; 25.000001 does not, 25.1 does.
  const Case cases[] = {
      {0, 0.0001, 1, true},   {-5, 0.0001, 1, true},
      {0.4, 0.4, 1, true},    {29.5, 29.5, 30, true},
      {30.5, 30.5, 30, true}, {25.000001, 25.000001, 25, false},
      {25.1, 25.1, 25, true}, {1e300, 1e300, 2147483647, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Set);
    source->SetFramePerSec(c.Set);
    EXPECT_DOUBLE_EQ(source->FramePerSec(), c.Stored);
    EXPECT_EQ(source->GetFramePerSecInt(), c.Int);
    EXPECT_EQ(source->StoredFramePerSec(), c.Streamed);
  }
  source->Free();
}

// NaN would compare false against the minimum and then be turned into an
// integer, which is undefined: it becomes the minimum. Infinity stays and
// reads as the largest integer rate.
TEST(VideoSource, FrameRateNotANumberBecomesTheMinimum) {
  auto* source = new TKoVideoSource(nullptr);
  source->SetFramePerSec(std::numeric_limits<Double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(source->FramePerSec(), 0.0001);
  EXPECT_EQ(source->GetFramePerSecInt(), 1);
  source->SetFramePerSec(std::numeric_limits<Double>::infinity());
  EXPECT_EQ(source->GetFramePerSecInt(), 2147483647);
  source->Free();
}

TEST(VideoSource, OptimalResolutionLimitsAreStrict) {
  struct Case {
    Single W, H;
    TKoVideoResolution Expected;
  };
  // Both sides must exceed a limit to reach its step. 1280 x 720 is not above 1280 x 720, and its
  // height is not above 768 either, so it drops to the step above 640 x 480 and gives ko1024_768.
  // 1920 x 720 ends there too, because its height alone holds it back.
  const Case cases[] = {
      {1920, 1080, ko1900_1280}, {1281, 721, ko1900_1280}, {1280, 720, ko1024_768}, {1920, 720, ko1024_768},
      {1025, 769, ko1280_720},   {641, 481, ko1024_768},   {640, 480, ko640_480},   {321, 241, ko640_480},
      {161, 121, ko320_240},     {160, 120, ko160_120},    {100, 100, ko160_120},   {0, 0, ko160_120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H);
    EXPECT_EQ(TKoVideoSource::GetOptimalVideoResolution(c.W, c.H), c.Expected);
  }
}

TEST(VideoSource, AbortIsLeftToTheSubclasses) {
  auto* source = new TKoVideoSource(nullptr);
  // The base has no abort of its own and throws; the failed call must leave both abort flags
  // unset.
  EXPECT_THROW(source->Abort(), EAbstractError);
  EXPECT_FALSE(source->Aborting());
  EXPECT_FALSE(source->IsAbort());
  source->Free();
}

TEST(VideoSource, RegistrationKeepsDuplicatesAndRejectsAbsentConsumers) {
  auto* source = new TKoVideoSource(nullptr);
  TTestSender a("a", nullptr, 0), b("b", nullptr, 0);
  TTestRecorder r("r", nullptr);
  // Views are only listed here, never called: any distinct pointer serves.
  int viewTag = 0;
  auto* view = reinterpret_cast<IKoCamViewer*>(&viewTag);

  source->RegisterCamSender(&a);
  source->RegisterCamSender(&b);
  // A second registration of the same sender adds a second entry, and each entry needs its own
  // removal: a, b, a becomes b, a and then b. One removal more finds nothing and throws.
  source->RegisterCamSender(&a);
  EXPECT_EQ(source->CamSenders().Count(), 3);
  source->UnRegisterCamSender(&a);
  EXPECT_EQ(source->CamSenders().Count(), 2);
  EXPECT_EQ(source->CamSenders()[0], &b);  // the first entry went
  source->UnRegisterCamSender(&a);
  EXPECT_THROW(source->UnRegisterCamSender(&a), EAssertionFailed);

  source->RegisterCamView(view);
  source->UnRegisterCamView(view);
  EXPECT_THROW(source->UnRegisterCamView(view), EAssertionFailed);
  source->RegisterCamRecorder(&r);
  source->UnRegisterCamRecorder(&r);
  // Written out instead of using EXPECT_THROW because the text of the exception is checked as
  // well: it has to name the unit in which the assertion failed.
  try {
    source->UnRegisterCamRecorder(&r);
    ADD_FAILURE() << "no exception";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("fmxZkoMediaSource"), std::string::npos);
  }
  source->UnRegisterCamSender(&b);
  source->Free();
}

// ---- audio source: fan-out ----

TEST(AudioSource, OutputSoundRewindsForEachConsumerWithTheClocksItNames) {
  TCallLog log;
  auto* source = new TKoAudioSource(nullptr);
  TTestSender s1("s1", &log, 1111), s2("s2", &log, 2222);
  TTestRecorder rec("rec", &log);
  source->RegisterCamSender(&s1);
  source->RegisterCamSender(&s2);
  source->RegisterCamRecorder(&rec);
  Int64 eventStart = -1;
  source->SetOnGetAudio([&](TObject* Sender, TMemoryStream* AStream, Integer& ADataSize, Word AAudioIndex,
                            Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                            TKoBitsPerSample& ABitsPerSample, Integer& AChannels) {
    log.Steps.push_back("audio event");
    // The event receives no GUID, so an empty one is logged in its place. That is why the GUID
    // check further down starts at index 1.
    log.Calls.push_back({"event", Sender, AStream->Position(), ADataSize, TGUID{}, AAudioIndex, AStartTime,
                         ADuration, ASamplesPerSec, ABitsPerSample, AChannels});
    eventStart = AStartTime;
    ReadToEnd(AStream);
  });

  auto stream = Pcm(3528);  // 20 ms of 44.1 kHz 16-bit stereo
  Integer size = 3528, rate = 44100, channels = 2;
  TKoBitsPerSample bits = kobps16;
  // The source's own start time cannot be set from here, so the test reads the same clock before
  // and after the call and expects the event's value to lie between the two.
  const Int64 before = KoxGetTickCountSinceStart();
  source->OutputSound(stream.get(), size, SomeGUID(), rate, bits, channels);
  const Int64 after = KoxGetTickCountSinceStart();

  // The clocks of both senders are read before anything is delivered, so the time one consumer
  // spends on the buffer does not show up in the start time of the next.
  EXPECT_EQ(log.Steps, (std::vector<std::string>{"clock s1", "clock s2", "audio event", "audio s1",
                                                 "audio s2", "audio rec"}));
  ASSERT_EQ(log.Calls.size(), 4u);
  for (const TAudioCall& c : log.Calls) {
    SCOPED_TRACE(c.Who);
    EXPECT_EQ(c.Sender, source);
    EXPECT_EQ(c.Position, 0);
    EXPECT_EQ(c.DataSize, 3528);
    EXPECT_EQ(c.AudioIndex, 0);
    EXPECT_EQ(c.Duration, 20u);
    EXPECT_EQ(c.SamplesPerSec, 44100);
  }
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(log.Calls[i].GUID, SomeGUID());
  for (const TAudioCall& c : log.Calls) {
    EXPECT_EQ(c.BitsPerSample, kobps16);
    EXPECT_EQ(c.Channels, 2);
  }
  EXPECT_EQ(log.Calls[1].StartTime, 1111);
  EXPECT_EQ(log.Calls[2].StartTime, 2222);
  EXPECT_GE(eventStart, before);
  EXPECT_LE(eventStart, after);
  EXPECT_EQ(log.Calls[3].StartTime, eventStart);  // the recorder gets the source's clock

  source->UnRegisterCamSender(&s1);
  source->UnRegisterCamSender(&s2);
  source->UnRegisterCamRecorder(&rec);
  source->Free();
}

TEST(AudioSource, WhatTheEventChangesIsWhatLaterConsumersGet) {
  TCallLog log;
  auto* source = new TKoAudioSource(nullptr);
  TTestSender sender("s", &log, 5);
  TTestRecorder rec("rec", &log);
  source->RegisterCamSender(&sender);
  source->RegisterCamRecorder(&rec);
  // The handler takes its arguments by reference and runs before the senders and the recorder.
  // Without it the duration would be 400 x 1000 / (16000 x 2 x 2) = 6.25 ms, so the 9 seen later
  // can come only from the event.
  source->SetOnGetAudio([](TObject*, TMemoryStream*, Integer& ADataSize, Word, Int64& AStartTime,
                           Cardinal& ADuration, Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample,
                           Integer& AChannels) {
    ADataSize = 100;
    AStartTime = 777;
    ADuration = 9;
    ASamplesPerSec = 8000;
    ABitsPerSample = kobps8;
    AChannels = 1;
  });
  auto stream = Pcm(400);
  Integer size = 400, rate = 16000, channels = 2;
  TKoBitsPerSample bits = kobps16;
  source->OutputSound(stream.get(), size, SomeGUID(), rate, bits, channels);

  ASSERT_EQ(log.Calls.size(), 2u);
  for (const TAudioCall& c : log.Calls) {
    SCOPED_TRACE(c.Who);
    EXPECT_EQ(c.DataSize, 100);
    EXPECT_EQ(c.Duration, 9u);
    EXPECT_EQ(c.SamplesPerSec, 8000);
    EXPECT_EQ(c.BitsPerSample, kobps8);
    EXPECT_EQ(c.Channels, 1);
  }
  EXPECT_EQ(log.Calls[0].StartTime, 5);    // a sender keeps its own clock
  EXPECT_EQ(log.Calls[1].StartTime, 777);  // the recorder takes the changed one
  EXPECT_EQ(size, 100);                    // and so does the caller
  source->UnRegisterCamSender(&sender);
  source->UnRegisterCamRecorder(&rec);
  source->Free();
}

TEST(AudioSource, ASenderThatUnregistersDuringDeliveryDoesNotCostTheOthersTheirBuffer) {
  TCallLog log;
  auto* source = new TKoAudioSource(nullptr);
  TTestSender quitter("quitter", &log, 1), stayer("stayer", &log, 2);
  TTestRecorder rec("rec", &log);
  // The sender removes itself from the list while OutputSound is still delivering. It is
  // registered first so that its removal shifts the entries behind it; a walk by index over the
  // live list would then step over the stayer.
  quitter.OnAudio = [&] { source->UnRegisterCamSender(&quitter); };
  source->RegisterCamSender(&quitter);
  source->RegisterCamSender(&stayer);
  source->RegisterCamRecorder(&rec);
  auto stream = Pcm(16);
  Integer size = 16, rate = 8000, channels = 1;
  TKoBitsPerSample bits = kobps8;
  source->OutputSound(stream.get(), size, SomeGUID(), rate, bits, channels);

  EXPECT_EQ(log.Steps, (std::vector<std::string>{"clock quitter", "clock stayer", "audio quitter",
                                                 "audio stayer", "audio rec"}));
  // The stayer still gets its own clock value although it moved from index 1 to index 0 during the
  // delivery, so clocks and senders must not be paired by their position in the changed list.
  EXPECT_EQ(log.Calls[1].StartTime, 2);
  EXPECT_EQ(source->CamSenders().Count(), 1);
  source->UnRegisterCamSender(&stayer);
  source->UnRegisterCamRecorder(&rec);
  source->Free();
}

TEST(AudioSource, LevelsSkipFullScreenViewers) {
  auto* source = new TKoAudioSource(nullptr);
  TTestViewer normal, fullScreen;
  fullScreen.ModifyFullScreen(true);
  source->RegisterAudioViewer(&normal);
  source->RegisterAudioViewer(&fullScreen);
  source->SetLevel(200);
  source->SetLevel(65536 + 7);  // passed on as a Word
  source->SetLevelNoSound();
  // 65536 + 7 keeps its low 16 bits and arrives as 7. The final 128 is the level that
  // SetLevelNoSound sends.
  EXPECT_EQ(normal.Levels, (std::vector<Word>{200, 7, 128}));
  EXPECT_EQ(normal.LastSender, source);
  EXPECT_TRUE(fullScreen.Levels.empty());
  source->UnRegisterAudioViewer(&normal);
  source->UnRegisterAudioViewer(&fullScreen);
  EXPECT_THROW(source->UnRegisterAudioViewer(&normal), EAssertionFailed);
  source->Free();
}

TEST(AudioSource, VolumeOfTheBaseIsZero) {
  auto* source = new TKoAudioSource(nullptr);
  // The base has no volume to control: the microphone call reports failure and SetVolume leaves
  // GetVolume at 0. Active, by contrast, is kept as set.
  EXPECT_FALSE(source->SetMicrophoneVolume(10));
  source->SetVolume(10);
  EXPECT_EQ(source->GetVolume(), 0);
  EXPECT_FALSE(source->Active());
  source->SetActive(true);
  EXPECT_TRUE(source->Active());
  source->Free();
}

// ---- destruction ----

TEST(MediaSourceDestruction, ConsumersUnregisterWhileTheListsAreWhole) {
  // Both ways of ending the source must notify its consumers. The consumers are separate objects
  // that outlive it, which is why their flags can be checked afterwards and why each is freed on
  // its own.
  for (bool plainDelete : {false, true}) {
    SCOPED_TRACE(plainDelete ? "delete" : "Free");
    auto* source = new TKoAudioSource(nullptr);
    auto* sender = new TBoundSender(source, nullptr);
    auto* viewer = new TBoundViewer(source);
    if (plainDelete)
      delete source;
    else
      source->Free();
    EXPECT_TRUE(sender->SawSourceEnd);
    EXPECT_TRUE(viewer->SawSourceEnd);
    EXPECT_TRUE(viewer->Levels.empty());  // no "silence" from a source on its way out
    sender->Free();
    viewer->Free();
  }
}

TEST(MediaSourceDestruction, FreeRunsTheMostDerivedUnregistration) {
  auto* source = new TTestVideoSource(nullptr);
  // Taken before the source is freed; this second owner keeps the entries readable after the
  // source has released its share.
  auto log = source->Log();
  auto* sender = new TBoundVideoSender(source);
  source->Free();
  EXPECT_EQ(*log, (std::vector<std::string>{"register", "unregister"}));
  sender->Free();

  // A plain delete can no longer reach the override, but the base's lists
  // are still there for the unregistration.
  auto* other = new TTestVideoSource(nullptr);
  auto otherLog = other->Log();
  auto* sender2 = new TBoundVideoSender(other);
  delete other;
  // By the time the base destructor sends the notification, the derived part is already destroyed
  // and virtual calls resolve to the base class. The unregistration therefore succeeds without
  // adding an entry.
  EXPECT_EQ(*otherLog, (std::vector<std::string>{"register"}));
  sender2->Free();
}

// ---- registration while a worker fans out ----

TEST(MediaSourceConcurrency, RegisteringWhileAudioFlows) {
  auto* source = new TKoAudioSource(nullptr);
  // Stays registered for the whole run, so its call count proves that the worker delivered
  // buffers. The consumers created below may come and go between two of them.
  TTestSender steady("steady", nullptr, 0);
  TTestRecorder steadyRec("steadyRec", nullptr);
  TTestViewer steadyViewer;
  source->RegisterCamSender(&steady);
  std::atomic<bool> stop{false};
  std::atomic<int> buffers{0};
  std::thread audio([&] {
    auto stream = Pcm(320);
    while (!stop.load()) {
      // Declared afresh for each buffer because OutputSound takes them by reference and an event
      // handler may change them.
      Integer size = 320, rate = 8000, channels = 1;
      TKoBitsPerSample bits = kobps16;
      source->OutputSound(stream.get(), size, TGUID{}, rate, bits, channels);
      source->SetLevel(130);
      ++buffers;
      // An audio thread delivers a buffer every few milliseconds; leave the
      // lock free in between as it would.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  // Many short-lived consumers come and go, so the lists grow and shrink
  // (reallocating) while the worker walks them.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::unique_ptr<TTestSender>> senders;
    std::vector<std::unique_ptr<TTestRecorder>> recorders;
    for (int k = 0; k < 8; ++k) {
      senders.push_back(std::make_unique<TTestSender>("s", nullptr, k));
      recorders.push_back(std::make_unique<TTestRecorder>("r", nullptr));
      source->RegisterCamSender(senders.back().get());
      source->RegisterCamRecorder(recorders.back().get());
    }
    source->RegisterAudioViewer(&steadyViewer);
    // The handler is replaced and cleared while the worker may be about to call it, so the source
    // has to guard the event as well as its lists.
    source->SetOnGetAudio([](TObject*, TMemoryStream*, Integer&, Word, Int64&, Cardinal&, Integer&,
                             TKoBitsPerSample&, Integer&) {});
    // The consumers are destroyed at the end of this round. Unregistering must therefore not
    // return while the worker can still call the one being removed, or it would run into freed
    // memory.
    for (auto& s : senders) source->UnRegisterCamSender(s.get());
    for (auto& r : recorders) source->UnRegisterCamRecorder(r.get());
    source->UnRegisterAudioViewer(&steadyViewer);
    source->SetOnGetAudio(nullptr);
    // Freed at once: a worker still holding one would be caught by ASan.
  }
  // Make sure the worker really ran alongside.
  const int seen = buffers.load();
  // Waiting for two more buffers matters: the first may belong to a pass that was already under
  // way when the counter was read, while the second comes from a pass that started afterwards.
  EXPECT_TRUE(SpinUntil([&] { return buffers.load() >= seen + 2; }));
  // The worker has to be stopped and joined before the steady sender is unregistered and the
  // source freed, because it uses both without owning them.
  stop = true;
  audio.join();
  EXPECT_GT(steady.AudioCalls.load(), 0);
  source->UnRegisterCamSender(&steady);
  source->Free();
}

TEST(MediaSourceConcurrency, AFrameFanOutUnderTheRegistrationLockMeetsRegistration) {
  auto* source = new TKoVideoSource(nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  // As a drawing stage does: walk the senders under the lock for each frame.
  std::thread drawing([&] {
    while (!stop.load()) {
      // Here the worker walks the exposed sender list itself, so it must take the lock itself,
      // unlike the audio test, where it just calls OutputSound. The lock is held for the whole
      // walk, which keeps a sender from being removed and destroyed between being read from the
      // list and being called.
      source->RegistrationLock().SafeEnter();
      KoxForEachRegistered(source->CamSenders(),
                           [&](IKoCamSender* s) { s->SenderGetImage(source, nullptr, TGUID{}, 0); });
      source->RegistrationLock().Release();
      ++frames;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::vector<std::unique_ptr<TTestSender>> senders;
    for (int k = 0; k < 8; ++k) {
      senders.push_back(std::make_unique<TTestSender>("s", nullptr, 0));
      source->RegisterCamSender(senders.back().get());
    }
    // Removal comes before the vector goes out of scope, so no entry in the list points to a
    // destroyed sender when the next frame is walked.
    for (auto& s : senders) source->UnRegisterCamSender(s.get());
  }
  const int seen = frames.load();
  // EXPECT and not ASSERT: an ASSERT would return from the test with the thread still running, and
  // destroying a joinable std::thread terminates the program.
  EXPECT_TRUE(SpinUntil([&] { return frames.load() >= seen + 2; }));
  stop = true;
  drawing.join();
  EXPECT_EQ(source->CamSenders().Count(), 0);
  source->Free();
}

// ---- web camera property mapping ----

TEST(WebCamProperty, ColorControlsMapToTheirProperties) {
  struct Case {
    TKoColorControlProperty Control;
    TKoWebCamProperty Expected;
  };
  const Case cases[] = {{koccpBrightness, kowcpBrightness},
                        {koccpContrast, kowcpContrast},
                        {koccpSaturation, kowcpSaturation},
                        {koccpHue, kowcpHue},
                        {koccpSharpness, kowcpSharpness}};
  for (const Case& c : cases) {
    // Starts from a value that none of the cases expects, so a conversion that reports success
    // without writing its result is caught.
    TKoWebCamProperty p = kowcpGain;
    EXPECT_TRUE(ConvertColorControlToWebCamProperty(c.Control, p));
    EXPECT_EQ(p, c.Expected);
  }
  // These fix the numeric values themselves. Reordering the enumeration would leave the mapping
  // above correct but fail here.
  EXPECT_EQ(kowcpBrightness, 7);
  EXPECT_EQ(kowcpSharpness, 11);
  TKoWebCamProperty p = kowcpGain;
  EXPECT_FALSE(ConvertColorControlToWebCamProperty(static_cast<TKoColorControlProperty>(9), p));
  // An unknown control is reported by the return value and leaves the output as the caller had it.
  EXPECT_EQ(p, kowcpGain);
}

namespace {

// A source whose resolution the main thread sets while its worker reads it,
// as the camera's drawing stage does.
class TResolutionSource : public TKoVideoSource {
public:
  using TKoVideoSource::TKoVideoSource;
  // Neither accessor takes a lock, so it is up to the field itself to cope with a write on one
  // thread during a read on another.
  void SetResolution(TKoVideoResolution Value) { FVideoResolution = Value; }
  TKoVideoResolution Resolution() const { return FVideoResolution; }
};

}  // namespace

TEST(MediaSourceConcurrency, VideoResolutionSetOnTheMainThreadWhileAWorkerReadsIt) {
  auto* source = new TResolutionSource(nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> unexpected{0};
  std::thread worker([&] {
    while (!stop.load()) {
      const TKoVideoResolution r = source->Resolution();
      // koDefault is allowed because the worker may read before the first value is set. Anything
      // outside these three would mean that a read saw a value nobody stored.
      if (r != koDefault && r != ko320_240 && r != ko640_480) ++unexpected;
      ++reads;
    }
  });
  for (int i = 0; i < 2000; ++i) source->SetResolution(i % 2 ? ko640_480 : ko320_240);
  // The 2000 writes can finish before the new thread gets going, so the test waits for at least
  // one read; otherwise the zero count of unexpected values could come from a worker that never
  // looked.
  EXPECT_TRUE(SpinUntil([&] { return reads.load() > 0; }));
  stop = true;
  worker.join();
  EXPECT_EQ(unexpected.load(), 0);
  source->Free();
}
