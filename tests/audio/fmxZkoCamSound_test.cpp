// The camera sound on the real FFmpeg engine playing an MP4 with AAC sound
// (made by ffmpeg), and its bindings to outputs and cameras.
#include "audio/fmxZkoCamSound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/fmxZkoAudioPlayer.h"
#include "audio/fmxZkoMicrophoneViewer.h"
#include "audio/mic_support.h"
#include "audio/pulse_peer.h"
#include "audio/sound_fake.h"
#include "camera/fmxZkoCamera.h"
#include "engines/ffmpeg_clock.h"
#include "engines/ffmpeg_support.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "support/pump.h"
#include "wave/FakeWave.h"

namespace kelvora {
namespace {

// An output that records the GUIDs and sizes it is handed.
class TGuidOutput : public TCustomKoAudioOutput {
public:
  TGuidOutput() : TCustomKoAudioOutput(nullptr) {}
  void PlayAudio(TMemoryStream*, Integer& ADataSize, const TGUID& AGUID, Word, Int64&, Cardinal&, Integer&,
                 TKoBitsPerSample&, Integer&, bool, bool AAllowDrop) override {
    std::lock_guard<std::mutex> l(Lock);
    Guids.push_back(AGUID);
    Bytes += ADataSize;
    AllowDrop = AllowDrop || AAllowDrop;
  }
  void DeleteGUID(const TGUID& AGUID, Word) override {
    std::lock_guard<std::mutex> l(Lock);
    Deleted.push_back(AGUID);
  }
  std::mutex Lock;
  std::vector<TGUID> Guids, Deleted;  // guarded by Lock
  Int64 Bytes = 0;                    // guarded by Lock
  bool AllowDrop = false;             // guarded by Lock
};

std::string Mpeg4Aac() {
  return test::MakeMedia("cam_sound_aac.mp4",
                         "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i "
                         "sine=frequency=440:sample_rate=22050:duration=1 -c:v mpeg4 -c:a aac -shortest");
}

TEST(CamSound, EngineSoundReachesViewersAndOutputUnderItsGUID) {
  ASSERT_TRUE(IsSupportedFFmpegLibs()) << libFFMPEG_dynamic_dll_error;
  auto* sound = new TKoCamSound(nullptr);
  auto* out = new TGuidOutput();
  test::TLevelViewer viewer;
  test::TChunkLog log;
  sound->RegisterAudioViewer(&viewer);
  sound->SetOnGetAudio(log.Handler());
  sound->SetAudioOutput(out);
  test::FakeClock clock;
  {
    ffm::TKoxFFMPEG engine(nullptr, false, &clock);
    sound->InitFFmpegObject(&engine);
    engine.PlayVideo(Mpeg4Aac());
    // The engine asks its sound for the play position: not a player, so -1.
    Int64 position = 0;
    engine.FOnGetAudioPlayPositon.Raise(static_cast<TObject*>(&engine), position);
    EXPECT_EQ(position, -1);
    engine.FOnAborted.Raise(static_cast<TObject*>(&engine));
  }
  EXPECT_GT(log.Count(), 0u);
  const auto levels = viewer.Levels();
  ASSERT_FALSE(levels.empty());
  Word peak = 0;
  for (Word l : levels) {
    EXPECT_GE(l, 128);
    EXPECT_LE(l, 256);
    peak = std::max(peak, l);
  }
  // ffmpeg's sine source plays at 1/8 of full scale: a peak of 16.
  EXPECT_GE(peak, 128 + 14) << "the tone's level";
  {
    std::lock_guard<std::mutex> l(out->Lock);
    ASSERT_FALSE(out->Guids.empty());
    for (const TGUID& g : out->Guids) EXPECT_EQ(g, sound->GUIDValue());
    EXPECT_FALSE(out->AllowDrop) << "camera sound is never dropped";
    EXPECT_EQ(out->Deleted, (std::vector<TGUID>{sound->GUIDValue()}));
  }
  EXPECT_EQ(sound->GetPosition(), -1);
  sound->UnRegisterAudioViewer(&viewer);
  sound->Free();
  out->Free();
}

TEST(CamSound, GUIDTextRoundTripsAndIsFreshPerObject) {
  auto* a = new TKoCamSound(nullptr);
  auto* b = new TKoCamSound(nullptr);
  EXPECT_NE(a->GUIDValue(), b->GUIDValue());
  b->SetGUID(a->GUID());
  EXPECT_EQ(a->GUIDValue(), b->GUIDValue());
  const TGUID before = b->GUIDValue();
  b->SetGUID("not a guid");
  EXPECT_EQ(b->GUIDValue(), before);
  a->Free();
  b->Free();
}

TEST(CamSound, CameraBindingFollowsFreesAndRejectsASecondSound) {
  auto* cam = new TKoCamera(nullptr);
  auto* other = new TKoCamera(nullptr);
  auto* sound = new TKoCamSound(nullptr);
  auto* second = new TKoCamSound(nullptr);
  sound->SetCamera(cam);
  EXPECT_EQ(cam->CamSound(), sound);
  EXPECT_THROW(second->SetCamera(cam), EKoMediaError);
  EXPECT_EQ(second->Camera(), nullptr);
  // Rebinding stops the old camera's stream and detaches from it.
  sound->SetCamera(other);
  EXPECT_EQ(cam->CamSound(), nullptr);
  EXPECT_EQ(other->CamSound(), sound);
  other->Free();
  EXPECT_EQ(sound->Camera(), nullptr);
  sound->SetCamera(cam);
  sound->Free();
  EXPECT_EQ(cam->CamSound(), nullptr);
  second->Free();
  cam->Free();
}

// A camera playing a file through its FFmpeg engine hooks its sound at every
// stream start; rebinding the sound's camera or output stops that stream
// before the binding changes.
TEST(CamSoundThreads, CameraStreamFeedsTheSoundAndRebindingStopsIt) {
  if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
  const std::string file = Mpeg4Aac();
  auto* cam = new TKoCamera(nullptr);
  auto* other = new TKoCamera(nullptr);
  auto* sound = new TKoCamSound(nullptr);
  auto* out = new TGuidOutput();
  test::TLevelViewer viewer;
  sound->RegisterAudioViewer(&viewer);
  sound->SetAudioOutput(out);
  sound->SetCamera(cam);
  cam->SetDeviceType(kodtHTTP);
  cam->FFMpegProperty()->SetUseFFMpeg(true);
  cam->SetURL(file);
  const auto heard = [&] {
    std::lock_guard<std::mutex> l(out->Lock);
    return out->Bytes;
  };
  cam->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return heard() > 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(viewer.Levels().empty());
  // A new output: the stream ends first, and the next one feeds the new output.
  auto* second = new TGuidOutput();
  sound->SetAudioOutput(second);
  EXPECT_FALSE(cam->IsStreamPlaying());
  cam->PlayVideoStream();
  ASSERT_TRUE(PumpUntil(
      [&] {
        std::lock_guard<std::mutex> l(second->Lock);
        return second->Bytes > 0;
      },
      std::chrono::seconds(30)));
  // Another camera: the old one's stream ends before the sound leaves it.
  sound->SetCamera(other);
  EXPECT_FALSE(cam->IsStreamPlaying());
  EXPECT_EQ(cam->CamSound(), nullptr);
  sound->UnRegisterAudioViewer(&viewer);
  sound->Free();
  out->Free();
  second->Free();
  cam->Abort();
  cam->WaitForVideo();
  cam->Free();
  other->Free();
}

// A camera that plays File as a file source on the FFmpeg road, its sound
// bound through a TKoCamSound to an audio player (on output Device when one
// is given). Stop ends the play; the components go with the rig.
struct TCamSoundFileRig {
  explicit TCamSoundFileRig(const std::string& File, std::optional<int32_t> Device = std::nullopt) {
    if (Device) Player->SetAudioOutputDeviceIndex(*Device);
    Player->SetActive(true);
    Sound->SetAudioOutput(Player);
    Sound->SetCamera(Cam);
    Cam->FFMpegProperty()->SetUseFFMpeg(true);
    Cam->FFMpegProperty()->SetAudio(true);
    Cam->SetDeviceType(kodtFile);
    Cam->SetSourceFileName(File);
  }
  ~TCamSoundFileRig() {
    Stop();
    Sound->Free();
    Player->Free();
    Cam->Free();
  }
  void Stop() {
    Cam->Abort();
    Cam->WaitForVideo();
  }
  TKoCamera* const Cam = new TKoCamera(nullptr);
  TKoCamSound* const Sound = new TKoCamSound(nullptr);
  TKoAudioPlayer* const Player = new TKoAudioPlayer(nullptr);
};

// A file with H.264 and AAC played through the camera's own start (a file
// source on the FFmpeg road): its sound reaches a level meter bound to the
// camera sound and, through an audio player, the (fake) sound card.
class CamSoundFileThreads : public test::FakeSoundTest {};

TEST_F(CamSoundFileThreads, AFilePlayedByTheCameraIsHeardAndMetered) {
  if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
  const std::string file = test::MakeMedia(
      "cam_sound_h264_aac.mp4",
      "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
      "sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
  TCamSoundFileRig rig(file);
  auto* meter = new TKoMicrophoneView(nullptr);
  meter->SetAudioSource(rig.Sound);
  const auto written = [&] {
    size_t bytes = 0;
    for (const auto& out : Fake()->Outs()) bytes += out.Written.size();
    return bytes;
  };
  Integer loudest = 0;
  rig.Cam->PlayVideoStream();
  // The player writes what is due on the fake clock: move it on while the
  // file plays (a second of 16-bit mono is 88200 bytes).
  ASSERT_TRUE(PumpUntil(
      [&] {
        Fake()->Advance(20);
        loudest = std::max(loudest, meter->Level());
        return written() >= 88200 && loudest >= 128 + 14;
      },
      std::chrono::seconds(60)))
      << "bytes at the sound card: " << written() << ", loudest level " << loudest;
  const auto outs = Fake()->Outs();
  ASSERT_FALSE(outs.empty());
  EXPECT_EQ(outs[0].Format.SamplesPerSec, 44100);
  EXPECT_EQ(outs[0].Format.BitsPerSample, 16);
  // The tone, not silence: ffmpeg's sine is 1/8 of full scale.
  int peak = 0;
  for (size_t i = 0; i + 1 < outs[0].Written.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, &outs[0].Written[i], 2);
    peak = std::max(peak, std::abs(int(v)));
  }
  EXPECT_GT(peak, 3000);
  rig.Stop();
  meter->Free();
}

// Time for the engine's pacing that is the fake sound card's clock and
// moves only while the engine waits on it: the queue thread for a frame not
// yet due, and the decoding thread for room in the queue (or done reading).
// Decoding takes no time, and of two waits due at the same time the queue's
// ends first (it takes a frame out before the decoder looks for room), so
// every delay and every position read is the same from run to run.
class LockstepClock : public TKoFFmpegClock {
public:
  explicit LockstepClock(TWaveFakeSystem& Fake) : FFake(Fake) {}
  Int64 Microseconds() override { return FFake.Now() * 1000; }
  Int64 Ticks() override { return FFake.Now(); }
  bool Sleep(Int64 Ms, TKoFFmpegStop& Stop) override {
    std::unique_lock<std::mutex> l(FLock);
    const auto self = std::this_thread::get_id();
    const bool decoding = self == FDecoder;
    FSleepers[self] = FFake.Now() + Ms;
    FChanged.notify_all();
    // A queue that never waits again (it ran empty) must not hold the
    // decoder for ever: then it goes after a while of real time.
    const auto fallback = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!Stop.Stopped() &&
           (FFake.Now() < FSleepers[self] ||
            (decoding && !QueueWaitsLocked() && std::chrono::steady_clock::now() < fallback)))
      FChanged.wait_for(l, std::chrono::milliseconds(5));
    FSleepers.erase(self);
    FChanged.notify_all();
    return !Stop.Stopped();
  }
  // Plays Fn (the decoding thread's work) to its end, moving the time 1 ms
  // at a time whenever both threads wait on it; DoneReading tells when the
  // decoding thread has read all its input. False when it did not end
  // within a minute.
  bool Run(const std::function<void()>& Fn, const std::function<bool()>& DoneReading) {
    bool done = false;
    std::thread decoder([&] {
      {
        std::lock_guard<std::mutex> l(FLock);
        FDecoder = std::this_thread::get_id();
      }
      Fn();
      std::lock_guard<std::mutex> l(FLock);
      done = true;
      FChanged.notify_all();
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::unique_lock<std::mutex> l(FLock);
    while (!done && std::chrono::steady_clock::now() < bound) {
      const auto it = FSleepers.find(FDecoder);
      const bool decoderWaits = DoneReading() || (it != FSleepers.end() && it->second > FFake.Now());
      if (!decoderWaits || !QueueWaitsLocked()) {
        FChanged.wait_for(l, std::chrono::milliseconds(5));
        continue;
      }
      l.unlock();
      FFake.Advance(1);
      l.lock();
      FChanged.notify_all();
    }
    const bool ended = done;
    l.unlock();
    decoder.join();
    return ended;
  }

private:
  // The queue thread waits for a frame that is not due yet.
  bool QueueWaitsLocked() {
    const Int64 now = FFake.Now();
    for (const auto& [id, until] : FSleepers)
      if (id != FDecoder && until > now) return true;
    return false;
  }

  TWaveFakeSystem& FFake;
  std::mutex FLock;
  std::condition_variable FChanged;
  // Guarded by FLock: when each waiting thread is due, and which thread decodes.
  std::map<std::thread::id, Int64> FSleepers;
  std::thread::id FDecoder;
};

// A file with H.264 and AAC, its sound bound to an audio player on a sound
// card that plays from the first block: the video plays at the file's rate
// from the first frame to the last, each frame shown as the sound reaches
// its time.
class CamSoundSyncThreads : public test::FakeSoundTest {};

TEST_F(CamSoundSyncThreads, VideoKeepsItsRateAndStaysInStepWithTheSoundPlayed) {
  ASSERT_TRUE(IsSupportedFFmpegLibs()) << libFFMPEG_dynamic_dll_error;
  const std::string file = test::MakeMedia(
      "cam_sound_sync.mp4",
      "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 4 -c:v libx264 "
      "-pix_fmt yuv420p -c:a aac");
  auto* sound = new TKoCamSound(nullptr);
  auto* player = new TKoAudioPlayer(nullptr);
  player->SetActive(true);
  sound->SetAudioOutput(player);
  LockstepClock clock(*Fake());
  struct Shown {
    Int64 At;      // ms on the sound card's clock
    Int64 Played;  // sample frames the card has played by then
  };
  std::vector<Shown> shown;  // the queue thread's until the play ends
  {
    ffm::TKoxFFMPEG engine(nullptr, false, &clock);
    sound->InitFFmpegObject(&engine);
    engine.FOnNewImage = [&](TObject*, TKoxBitmap*) {
      shown.push_back({Fake()->Now(), sound->GetPosition()});
    };
    ASSERT_TRUE(
        clock.Run([&] { engine.PlayVideo(file); }, [&] { return engine.Err.load() == KoAVERROR_EOF; }))
        << "the file did not end";
    EXPECT_EQ(engine.Err.load(), KoAVERROR_EOF);
  }
  ASSERT_EQ(shown.size(), 100u);
  // Frame k is due 40 k ms after the first, and the sound played by then
  // has reached its time (44100 sample frames a second).
  Int64 worstLate = 0, worstEarly = 0, worstAhead = 0, worstBehind = 0;
  for (size_t k = 0; k < shown.size(); ++k) {
    const Int64 due = shown[0].At + 40 * Int64(k);
    worstLate = std::max(worstLate, shown[k].At - due);
    worstEarly = std::max(worstEarly, due - shown[k].At);
    const Int64 soundMs = shown[k].Played * 1000 / 44100;
    worstAhead = std::max(worstAhead, soundMs - 40 * Int64(k));
    worstBehind = std::max(worstBehind, 40 * Int64(k) - soundMs);
  }
  EXPECT_LE(worstLate, 5) << "a frame shown later than the file's rate";
  EXPECT_LE(worstEarly, 5) << "a frame shown earlier than the file's rate";
  EXPECT_LE(worstAhead, 20) << "the sound ran ahead of the picture";
  EXPECT_LE(worstBehind, 20) << "the picture ran ahead of the sound";
  sound->Free();
  player->Free();
}

// The same on a sound card clocked in real time (the PulseAudio null sink
// through ALSA's "pulse"): a 4 s file at 25 frames a second, played by the
// camera as a file source with its sound on that card, shows its 100 frames
// at the file's rate. Not a "Threads" suite, so the thread-sanitizer build
// leaves it out: libpulse orders its own threads in ways the sanitizer
// cannot see (fmxZkoSoundPulse_test.cpp).
TEST(CamSoundPulse, AFileWithSoundShowsItsFramesAtItsRate) {
  if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
  test::PulsePeer peer;
  KELVORA_START_PULSE(peer);
  const int32_t index = test::PulsePeer::PulseOutIndex();
  ASSERT_GE(index, 0) << "ALSA lists no \"pulse\" device (libasound2-plugins)";
  const std::string file = test::MakeMedia(
      "cam_sound_rate.mp4",
      "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 4 -c:v libx264 "
      "-pix_fmt yuv420p -c:a aac");
  TCamSoundFileRig rig(file, index);
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> shown;  // guarded by lock
  rig.Cam->SetOnGetImage([&](TObject*, TKoxBitmap*) {
    std::lock_guard<std::mutex> l(lock);
    shown.push_back(std::chrono::steady_clock::now());
  });
  const auto count = [&] {
    std::lock_guard<std::mutex> l(lock);
    return shown.size();
  };
  rig.Cam->PlayVideoStream();
  const bool all = PumpUntil([&] { return count() >= 100; }, std::chrono::seconds(30));
  rig.Stop();
  const Int64 played = rig.Sound->GetPosition();
  ASSERT_TRUE(all) << count() << " frames shown";
  EXPECT_GT(played, 44100 * 3) << "the sound did not play";
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::lock_guard<std::mutex> l(lock);
  // 99 intervals of 40 ms: 3.96 s.
  const auto span = ms(shown[99] - shown[0]);
  EXPECT_GE(span, 3500);
  EXPECT_LE(span, 5000);
  long long longest = 0;
  for (size_t k = 1; k < 100; ++k) longest = std::max<long long>(longest, ms(shown[k] - shown[k - 1]));
  EXPECT_LE(longest, 200) << "frames stalled and came in a burst";
}

}  // namespace
}  // namespace kelvora
