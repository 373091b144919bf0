// Every component that owns a thread, freed in every state it can be in,
// by Free() and by delete: each free must end within a few seconds. The
// components run on real media (files made by ffmpeg here, GStreamer's RTSP
// peer, a test source) and, for the devices this machine lacks, on the
// suites' doubles: the videotestsrc device provider for web cameras, a
// capture device double for the framework's web camera, the fake wave
// system for sound and microphone, the PulseAudio null sink for the
// framework's media player, an offscreen form for the desktop.
//
// A free runs on the main thread, where components are freed; a watchdog
// thread ends the process with a message when one does not return, since a
// thread stuck in a free cannot be taken back (the test fails instead of
// holding ctest until its time-out).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/fmxZkoMicrophone.h"
#include "audio/fmxZkoSound.h"
#include "audio/pulse_peer.h"
#include "camera/camera_support.h"
#include "camera/fmxZkoDesktop.h"
#include "camera/fmxZkoUserVideoPlayer.h"
#include "engines/fmxZkoCamRecorder.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFMpegThreads.h"
#include "engines/fmxZkoGSTObject.h"
#include "engines/fmxZkoGStreamer.h"
#include "fmx/Forms.h"
#include "fmx/Media.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "net/peers.h"
#include "support/app.h"
#include "support/pump.h"
#include "support/temp_dir.h"
#include "wave/FakeWave.h"
#include "windows/fmxZkoPlayerFM.h"
#include "windows/fmxZkoWebCameraFM.h"
#include "windows/fmxZkoWinPlayer.h"
#include "windows/fmxZkoWinWebCamera.h"
#include "windows/virtual_camera.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using camtest::TCameraRig;
using camtest::TCamViewDouble;

// How long one free may take. Generous for the sanitizers; a free that
// waits for a time-out of its own (a second or more) is a fault all the
// same, and shows as a slow case.
constexpr auto kFreeBound = 10s;

// Runs Free on this thread; ends the process when it has not returned within
// Bound.
void FreeWithin(const std::string& What, const std::function<void()>& Free) {
  // The watchdog reaches these three locals by reference, so this function must not return before
  // the join at its end. A watchdog left running would read a dead stack frame.
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(lock);
    // The predicate form covers a free that ends before the watchdog starts to wait, as well as
    // spurious wake-ups. On a time-out it returns the last value of done, so a free that ends
    // right at the bound still counts as ended.
    if (!cv.wait_for(l, kFreeBound, [&] { return done; })) {
      std::fprintf(stderr, "FAILED: freeing %s did not end within %lld s\n", What.c_str(),
                   static_cast<long long>(std::chrono::seconds(kFreeBound).count()));
      std::fflush(stderr);
      // _Exit runs no static destructors or exit handlers, which could themselves wait for the
      // stuck thread. The price is that ProcessTempDir's clean-up is skipped too, so the media
      // folder stays in /tmp, and the cases after this one do not run.
      std::_Exit(EXIT_FAILURE);
    }
  });
  Free();
  {
    // The flag changes under the lock so that it cannot turn true between the watchdog's test of
    // it and its going to sleep. Otherwise the notification could be lost and a good free would be
    // held until the bound.
    std::lock_guard<std::mutex> l(lock);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
}

// ---- media made once per process ----

struct TMedia {
  // Dir is filled as soon as the folder exists, even when ffmpeg then fails, because the recorder
  // and encoder rows write their own files there through File().
  std::string Dir, Clip, Long, Broken;
  // Turns true only as the last step, after both ffmpeg runs returned zero and Broken was written.
  // Rows that play a file test it first and skip when it is false.
  bool Made = false;
};

const TMedia& Media() {
  // The lambda runs once, on the first call, and its result is kept for the process. A failure is
  // kept too: later cases see Made false at once instead of running ffmpeg again.
  static const TMedia media = [] {
    TMedia m;
    const std::string dir = test::ProcessTempDir("kelvora-free"), ff = "ffmpeg -nostdin -v error -y ";
    if (dir.empty()) return m;
    m.Dir = dir;
    m.Clip = dir + "/clip.mp4";
    m.Long = dir + "/long.mp4";
    m.Broken = dir + "/broken.mp4";
    // Both clips pair a 160x120 test picture at 10 frames a second with a 440 Hz tone. At 1 second
    // Clip holds about 10 pictures; at 30 seconds Long holds about 300.
    const std::string commands[] = {
        ff +
            "-f lavfi -i testsrc=size=160x120:rate=10:d=1 -f lavfi -i sine=f=440:d=1 "
            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " +
            m.Clip,
        // Long enough that no play in this file reaches its end.
        ff +
            "-f lavfi -i testsrc=size=160x120:rate=10:d=30 -f lavfi -i sine=f=440:d=30 "
            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " +
            m.Long,
    };
    // A missing ffmpeg makes the shell return a non-zero status, so it takes the same way out as a
    // failed encode and leaves Made false.
    for (const std::string& c : commands)
      if (std::system(c.c_str()) != 0) return m;
    // The 23 bytes are the text without its terminating zero. The stream is a temporary that ends
    // with this statement, before any player opens the file.
    TFileStream(m.Broken, fmCreate).WriteBuffer("not a video file at all", 23);
    m.Made = true;
    return m;
  }();
  return media;
}

// GStreamer's RTSP peer, started on first use and kept for the process.
test::PeerProcess& Rtsp(std::string& Why) {
  // The peer is declared before the result because the result's initialiser uses it. The result is
  // remembered, so a failed start is not tried again, yet each caller still gets the reason. Why
  // is written only on failure: callers pass an empty string and take an empty one back as
  // success.
  static test::PeerProcess peer;
  static const auto result = peer.Start("rtsp.sh", "none");
  if (result == test::PeerProcess::Missing) Why = "the RTSP peer's programs are not installed";
  if (result == test::PeerProcess::Failed) Why = "the RTSP peer did not start";
  return peer;
}

// The PulseAudio null sink the framework's media player plays into, started
// on first use and kept for the process.
std::string PulseWhy() {
  // Returns an empty string when the sink runs and the reason to skip when it does not. Both
  // statics are set up by the first call, so the later media player rows share one sink, or one
  // reason.
  static test::PulsePeer peer;
  static const std::string why = peer.Start();
  return why;
}

// A capture device of the framework that delivers frames while capturing,
// from a thread of its own (the framework's delivery thread).
class TCaptureDouble : public TVideoCaptureDevice {
public:
  // A std::thread destroyed while joinable ends the process, and this one also works through the
  // object's members, so it has to be joined before they go.
  ~TCaptureDouble() override { StopCapture(); }
  std::string Name() const override { return "Cam"; }
  std::string Id() const override { return "id:cam"; }
  void StartCapture() override {
    // A second start first ends the earlier thread, since assigning to a joinable std::thread
    // would end the process. When nothing was started the call changes nothing.
    StopCapture();
    FState = TCaptureDeviceState::Capturing;
    // Set before the thread is created. The loop tests it first, so the other order could let the
    // thread see false and end without a frame.
    FRun = true;
    FThread = std::thread([this] {
      // One grey picture of 64 x 48 pixels at 4 bytes, 12288 bytes in rows of 256. It belongs to
      // the thread and dies with it, and the frame is given only its address, so a handler must be
      // done with the bytes before StopCapture has joined the thread.
      std::vector<uint8_t> bytes(64 * 48 * 4, 0x80);
      while (FRun.load()) {
        if (OnSampleBufferReady) OnSampleBufferReady(TCaptureFrame{bytes.data(), 64, 48, 64 * 4});
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void StopCapture() override {
    FRun = false;
    // After the join no handler is running and none will be called, which lets the owner take the
    // receiver of the frames apart. It must not be called from OnSampleBufferReady, where the
    // thread would have to join itself.
    if (FThread.joinable()) FThread.join();
    FState = TCaptureDeviceState::Stopped;
  }
  TCaptureDeviceState State() const override { return FState; }
  void SetQuality(int) override {}
  void SetFocusMode(int) override {}

private:
  // Not atomic: the delivery thread neither reads nor writes it, only the caller's side of
  // StartCapture and StopCapture does.
  TCaptureDeviceState FState = TCaptureDeviceState::Stopped;  // main thread
  std::atomic<bool> FRun{false};
  std::thread FThread;
};

// ---- the table ----

// A component brought to a state: the object to free, what the free does
// first (part of the timed free), or why the state cannot be reached here.
struct TSubject {
  // A plain pointer without an owner: the test frees it in one of the two ways. It is null only
  // together with a Skip text, so a maker that gives up has to free what it already made.
  TObject* Object = nullptr;
  std::function<void()> Before;
  std::string Skip;
};

// Declared ahead so that TMake can name the fixture. Each maker is handed the running fixture for
// its fakes, its rig's camera and the view that counts frames.
class ComponentFreeThreads;
using TMake = std::function<TSubject(ComponentFreeThreads&)>;

// Component and State together become part of the test's name, so the pair must be unique and made
// of letters, digits and underscores, as googletest demands.
struct TRow {
  std::string Component, State;
  TMake Make;
};

enum class TWay { Free, Delete };

// The parameter is a row's index in Rows() and a way to free. The fixture swaps the process-wide
// sound system, clock, graph options and device lists for doubles in SetUp and takes them away
// again in TearDown, so each case starts alike, also when several run in one process.
class ComponentFreeThreads : public ::testing::TestWithParam<std::tuple<size_t, TWay>> {
public:
  void SetUp() override {
    test::EnsureApplication();
    Fake = std::make_shared<TWaveFakeSystem>();
    Fake->SetDevices(wdOut, {{"fake0", "Fake speakers"}});
    Fake->SetDevices(wdIn, {{"fakein", "Fake microphone"}});
    // Installed before a maker creates its microphone or sound, so that these open the fake
    // devices named above and not those of the machine.
    KoxSetWaveSystem(Fake);
    KoxSetGUIDInfoClock(&FakeNow);
    ClearAllGUID();
    Current() = this;
    KoxRegisterFFmpegSupportProbe([] { return IsSupportedFFmpegLibs(); });
    ffm::fmxZkoFFMPEGObject_Startup();
    // The graph options are global to the process. The copy lets TearDown undo the sink set below
    // and also the Paced flag that the file player rows set.
    SavedGraph = KoxPlayerGraphOptions();
    // GStreamer's fakesink throws the sound away, and without sync it does not hold buffers back
    // for the clock, so the players need no sound device.
    KoxPlayerGraphOptions().AudioSink = "fakesink sync=false";
    // The order matters, since TWebCamRow picks by index: 0 is the camera that works, 1 is the one
    // whose launch text names an element no plugin provides and which therefore fails to open.
    if (KoxGraphLayerAvailable() && wintest::TVirtualCameras::Install())
      wintest::TVirtualCameras::Set(
          {{"Cam", "/dev/kelvora-free", "video/x-raw,format=YUY2,width=160,height=120,framerate=30/1"},
           {"Broken", "/dev/kelvora-broken", "video/x-raw,format=YUY2,width=160,height=120,framerate=30/1",
            "kelvoranosuchelement"}});
    Rig.Add(&View);
    Source = new TKoMediaSource(nullptr);
  }
  void TearDown() override {
    // The clock goes first: its thread advances Fake, and the devices' callbacks run on it, while
    // the steps below take the sound system and the clock function away.
    StopClock();
    // By now the test has freed the producer that paints these forms. Freeing them any earlier
    // would leave the producer with a dead form.
    for (TForm* form : Forms) form->Free();
    Forms.clear();
    FreeAndNil(Source);
    if (Rig.Camera) {
      // The rig's camera outlives the component under test, so a play it still has is ended and
      // waited for before its device type changes under it.
      Rig.Camera->Abort();
      Rig.Camera->WaitForVideo();
      Rig.Camera->SetDeviceType(kodtIPCamera);
    }
    // The list owns the capture doubles, so replacing it destroys them, and each destructor joins
    // its delivery thread. The web camera that used them was freed before.
    TCaptureDeviceManager::Current().SetDevicesForTests({});
    if (KoxGraphLayerAvailable() && wintest::TVirtualCameras::Install()) wintest::TVirtualCameras::Set({});
    KoxPlayerGraphOptions() = SavedGraph;
    // The creators and probes are process-wide hooks. Some are set in SetUp and others by the
    // rows, so all four are emptied here whatever the row did.
    KoxRegisterGstreamerCreator(nullptr);
    KoxRegisterGstreamerSupportProbe({});
    KoxRegisterFFmpegCreator(nullptr);
    KoxRegisterFFmpegSupportProbe({});
    ClearAllGUID();
    // The clock function is taken out before Current() becomes null, since FakeNow follows that
    // pointer without a test.
    KoxSetGUIDInfoClock(nullptr);
    KoxSetWaveSystem(nullptr);
    Current() = nullptr;
  }

  // Moves the fake sound clock on another thread, as a sound card would,
  // until the case ends (devices' callbacks and timers run there).
  void RunClock() {
    // Starting twice would assign to a joinable thread, so a clock that already runs is left
    // alone. It goes on through the timed free and stops only in TearDown, which means that a
    // microphone or a sound is freed while device callbacks may still arrive.
    if (FClock.joinable()) return;
    FClockRun = true;
    FClock = std::thread([this] {
      while (FClockRun.load()) {
        Fake->Advance(5);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void StopClock() {
    // Does no harm when the clock was never started: the flag is false already and the thread is
    // not joinable. TearDown can therefore call it for every row.
    FClockRun = false;
    if (FClock.joinable()) FClock.join();
  }

  // FakeNow is static and has no object of its own, so it finds the running fixture here. The
  // reference lets SetUp and TearDown assign the pointer; it is null between cases.
  static ComponentFreeThreads*& Current() {
    static ComponentFreeThreads* current = nullptr;
    return current;
  }
  static Int64 FakeNow() { return Current()->Fake->Now(); }
  // A file of this case in the media's folder.
  std::string File(const std::string& Name) const {
    // A parameterised name holds a slash, which would point into a folder that does not exist. For
    // the test EndsWithinAFewSeconds/Recorder_Recording_Free the file recorder.mkv becomes
    // EndsWithinAFewSeconds_Recorder_Recording_Free_recorder.mkv, so the Free and Delete cases do
    // not share a file.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : test)
      if (c == '/') c = '_';
    return Media().Dir + "/" + test + "_" + Name;
  }

  std::shared_ptr<TWaveFakeSystem> Fake;
  TKoPlayerGraphOptions SavedGraph;
  // Declared before Rig and so destroyed after it: the rig was given this view's address and has
  // to go first.
  TCamViewDouble View;
  TCameraRig Rig;
  std::vector<TForm*> Forms;         // freed after the component that paints them
  TKoMediaSource* Source = nullptr;  // what a recorder records

private:
  std::atomic<bool> FClockRun{false};
  std::thread FClock;
};

// ---- the components ----

TSubject Skip(std::string Why) { return TSubject{nullptr, nullptr, std::move(Why)}; }

bool Waits(const std::function<bool()>& Cond, std::chrono::milliseconds Bound = 20s) {
  // Pumping, not sleeping, matters here: work that a component's thread queues for the main thread
  // runs during the wait, and a state that depends on it could otherwise not be reached. Main
  // thread only.
  return PumpUntil(Cond, Bound);
}

// The GStreamer engine. Frames count on the streaming thread.
struct TGst {
  enum TSource { kNone, kTest, kRtsp, kUnparsable };
  // The flags build on each other: the table sets Play only with Start, and StopFirst only with
  // both. With all three false the engine is returned without StartThread ever being called, which
  // is the NeverStarted state.
  static TSubject Make(TSource Source, bool Start, bool Play, bool StopFirst) {
    if (!gst::IsSupportedGStreamer()) return Skip("GStreamer is not installed");
    std::string url;
    if (Source == kRtsp) {
      std::string why;
      test::PeerProcess& peer = Rtsp(why);
      if (!why.empty()) return Skip(why);
      url = "rtsp://127.0.0.1:" + std::to_string(peer.Port()) + "/mjpeg";
    }
    auto* e = new gst::TKoxGstreamer(true, nullptr);
    // The counters are shared with the handlers by value of the pointer. The handlers live on in
    // the engine after this function returns and can still be called during the free, when plain
    // locals would be gone.
    auto frames = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    e->SetUseKoCameraBuffer(true);
    e->OnNewImageData = [frames](TObject*, const void*, Integer, Integer, Integer, Integer) { ++*frames; };
    e->OnDoneVideoStream = [done](TObject*, Integer) { ++*done; };
    switch (Source) {
      case kTest:
        e->SetSourceDevice(kogdsVideoTest);
        break;
      case kRtsp: {
        e->SetSourceDevice(kogdsRTSP);
        e->SetSourceName(url);
        TKoGVideoFormat format;
        format.VideoType = kogfJPEG;
        e->SetSourceVideoFormat(format);
        break;
      }
      case kUnparsable:
        e->SetSourceDevice(kogdsRTSP);
        // The launch text gets an element that no plugin provides, so this source yields no
        // frames. That is why the wait below looks for the end of the stream instead.
        e->SetSourceName("rtsp://127.0.0.1:9/none");
        e->SetLaunchStringMiddle("! kelvoranosuchelement");
        break;
      case kNone:
        break;
    }
    if (Start) StartThread(e);
    if (Play) {
      e->PlayVideoStream();
      const bool reached = Source == kUnparsable ? Waits([&] { return done->load() > 0; })
                                                 : Waits([&] { return frames->load() >= 3; });
      // Not fatal on purpose: the case is marked as failed, but the engine is still returned, so
      // it is freed and the watchdog still guards that free.
      if (!reached) ADD_FAILURE() << "the engine did not reach the state";
    }
    if (StopFirst) e->StopAndWaitFor(true);
    return {e, nullptr, ""};
  }
};

// The file player on either road, made as the camera makes it.
struct TFilePlayer {
  enum TState { kNever, kIdle, kPlaying, kStopped, kBroken, kDeviceGone };
  static TSubject Make(ComponentFreeThreads& T, bool FFmpeg, TState State) {
    if (!KoxGraphLayerAvailable()) return Skip("GStreamer 1.x is not installed");
    if (FFmpeg && !IsSupportedFFmpeg()) return Skip("FFmpeg is not installed");
    if (!Media().Made) return Skip("ffmpeg could not make the media");
    // The road is chosen on the camera, before the player is created with that camera, so the same
    // class serves the GraphPlayer and the FFmpegPlayer rows.
    T.Rig.Camera->FFMpegProperty()->SetUseFFMpeg(FFmpeg);
    KoxPlayerGraphOptions().Paced = true;
    auto* p = new TKoPlayer(true, T.Rig.Camera.get(), State == kBroken ? Media().Broken : Media().Long);
    p->CreateVideoDevice();
    if (State != kNever) StartThread(p);
    if (State == kPlaying || State == kStopped || State == kDeviceGone || State == kBroken) {
      // Baselines are read before RunVideo, so only what this play brings is counted, and a notice
      // that comes at once is not missed. With 0 frames before, the play counts as reached at 3.
      const int before = T.View.Frames.load();
      // A file that cannot be played ends with a failure.
      const auto ends = T.View.Notices.Count("done:1");
      p->RunVideo();
      const bool reached = State == kBroken ? Waits([&] { return T.View.Notices.Count("done:1") > ends; })
                                            : Waits([&] { return T.View.Frames.load() >= before + 3; });
      if (!reached) ADD_FAILURE() << "the player did not reach the state";
    }
    if (State == kStopped) {
      p->StopVideo();
      // StopVideo does not by itself show that the play has ended, so the state counts only once
      // the player says so. Its thread is still there, and the free has to end it.
      if (!Waits([&] { return !p->IsVideoPlaying(); })) ADD_FAILURE() << "the play did not stop";
    }
    TSubject s{p, nullptr, ""};
    // The device is destroyed inside the timed part, straight before the free and while the file
    // still plays, so both calls together must keep within the bound.
    if (State == kDeviceGone) s.Before = [p] { p->DestroyVideoDevice(); };
    return s;
  }
};

// The framework media player alternative.
struct TMediaPlayerRow {
  static TSubject Make(ComponentFreeThreads& T, bool Start, bool Play, bool Stop) {
    if (!Media().Made) return Skip("ffmpeg could not make the media");
    if (const std::string why = PulseWhy(); !why.empty()) return Skip(why);
    auto* p = new playerfm::TKoPlayer(true, T.Rig.Camera.get(), Media().Long);
    p->CreateVideoDevice();
    if (Start) StartThread(p);
    if (Play) {
      p->RunVideo();
      if (!Waits([&] {
            // PumpUntil serves the synchronise queue; this adds the application's own messages to
            // each round of the wait.
            Application->ProcessMessages();
            return p->IsVideoPlaying();
          }))
        ADD_FAILURE() << "the media player did not play";
    }
    if (Stop) {
      p->StopVideo();
      // No baseline is needed, as the view is new for each case. Here the notice is done:0, an end
      // without failure, where the broken file of TFilePlayer waits for done:1.
      if (!Waits([&] { return T.View.Notices.Count("done:0") >= 1; })) ADD_FAILURE() << "no end";
    }
    return {p, nullptr, ""};
  }
};

// The web camera on the test provider's devices.
struct TWebCamRow {
  enum TState { kNever, kIdle, kPlaying, kStopped, kBroken };
  static TSubject Make(ComponentFreeThreads& T, TState State) {
    if (!KoxGraphLayerAvailable() || !wintest::TVirtualCameras::Install())
      return Skip("GStreamer 1.x is not installed");
    auto* cam = new TKoWebCam(true);
    cam->KoCamera = T.Rig.Camera.get();
    // The list is made before a device is chosen, because SetVideoDevice takes an index into it.
    cam->CreateVideoDeviceList();
    if (State != kNever) StartThread(cam);
    if (State == kBroken) {
      // Index 1 is the Broken entry from SetUp. The state is reached when the camera reports an
      // error code, not when frames arrive.
      cam->SetVideoDevice(1);
      cam->RunVideo();
      if (!Waits([&] { return cam->ErrCode() != 0; })) ADD_FAILURE() << "the broken device opened";
    } else if (State != kNever) {
      cam->SetVideoDevice(0);
    }
    if (State == kPlaying || State == kStopped) {
      cam->RunVideo();
      if (!Waits([&] { return T.View.Frames.load() >= 3; })) ADD_FAILURE() << "no frames";
    }
    if (State == kStopped) {
      cam->StopVideo();
      if (!Waits([&] { return !cam->IsVideoPlaying(); })) ADD_FAILURE() << "the camera did not stop";
    }
    return {cam, nullptr, ""};
  }
};

// The web camera on the framework's capture devices.
struct TWebCamFMRow {
  enum TState { kNever, kIdle, kPlaying, kStopped, kNoDevice };
  static TSubject Make(ComponentFreeThreads& T, TState State) {
    if (State != kNoDevice) {
      std::vector<std::unique_ptr<TCaptureDevice>> devices;
      devices.push_back(std::make_unique<TCaptureDouble>());
      // The manager owns the double from here until TearDown replaces the list, which is after the
      // camera was freed, so the camera never holds a device that is gone.
      TCaptureDeviceManager::Current().SetDevicesForTests(std::move(devices));
    }
    auto* cam = new webcamfm::TKoWebCam(true);
    cam->KoCamera = T.Rig.Camera.get();
    cam->CreateVideoDeviceList();
    if (State != kNever) StartThread(cam);
    if (State == kNoDevice) {
      cam->RunVideo();
      if (!Waits([&] { return !cam->IsVideoPlaying() && cam->VideoDeviceIndex() == -1; }))
        ADD_FAILURE() << "a device was found";
    }
    if (State == kPlaying || State == kStopped) {
      cam->SetVideoDevice(0);
      cam->RunVideo();
      // Counts on the camera object itself, not on the view as the other web camera rows do.
      if (!Waits([&] { return cam->FramesDrawn.load() >= 3; })) ADD_FAILURE() << "no frames";
    }
    if (State == kStopped) {
      cam->StopVideo();
      if (!Waits([&] { return !cam->IsVideoPlaying(); })) ADD_FAILURE() << "the camera did not stop";
    }
    return {cam, nullptr, ""};
  }
};

// The camera's timed producers: the user producer and the desktop (a form
// painted offscreen on the main thread).
struct TProducerRow {
  // SlowIdle frees the producer inside its pacing wait: at 0.001 frames a second the next picture
  // is due after 1000 s, a hundred times the 10 s a free may take. Only a free that breaks this
  // wait can pass.
  enum TState { kNever, kIdle, kSlowIdle, kPlaying, kStopped };
  static TSubject Make(ComponentFreeThreads& T, bool Desktop, TState State) {
    TKoCustomBase* p;
    if (Desktop) {
      auto* d = new TKoDesktop(true, T.Rig.Camera.get(), "");
      TForm* form = new TForm(nullptr);
      form->SetClientWidth(64);
      form->SetClientHeight(48);
      d->SetForm(form);
      d->SetMode(kodmWindow);
      p = d;
      // The form outlives the producer: it goes after the free.
      T.Forms.push_back(form);
    } else {
      p = new TKoUserVideoPlayer(true, T.Rig.Camera.get(), "");
      // The user producer has no picture of its own: this handler on the camera fills each one. It
      // captures nothing, so it stays valid after this function returns.
      T.Rig.Camera->OnNewImage = [](TObject*, TKoxBitmap* Bmp) { Bmp->FillData(0x40); };
      static_cast<TKoUserVideoPlayer*>(p)->SetVideoResolution(ko160_120);
    }
    p->KoCamera = T.Rig.Camera.get();
    // A rate of one frame in a thousand seconds: the pacing wait is long.
    p->SetFramePerSec(State == kSlowIdle ? 0.001 : 50);
    if (State != kNever) StartThread(p);
    if (State == kPlaying || State == kStopped || State == kSlowIdle) {
      const int before = T.View.Frames.load();
      p->PlayVideoStream();
      // At the slow rate the first frame comes at once, the next in 1000 s.
      if (!Waits([&] { return T.View.Frames.load() >= before + (State == kSlowIdle ? 1 : 3); }))
        ADD_FAILURE() << "no frames";
    }
    // Unlike the players above, this does not wait for the producer to come to rest, so the free
    // may follow while the stop is still under way.
    if (State == kStopped) p->Stop();
    return {p, nullptr, ""};
  }
};

// The recorder's encode thread into a Matroska file.
struct TEncodeRow {
  enum TState { kNever, kRunning, kStopped, kNoFolder };
  static TSubject Make(ComponentFreeThreads& T, TState State) {
    if (!IsSupportedFFmpegLibs()) return Skip("FFmpeg is not loadable");
    const std::string file = State == kNoFolder ? "/nonexistent/kelvora/free.mkv" : T.File("encode.mkv");
    auto* e = new TKoFFMpegEncode(nullptr, file, 25);
    ffm::TKoxFFMPEG* f = e->FFMpeg();
    f->OutVideoWidth = 160;
    f->OutVideoHeight = 120;
    f->OutVideoFramePerSec = 25;
    f->OutVideoPreset = "ultrafast";
    f->UseAudio = false;
    // NeverStarted leaves here with the output configured but no picture queued and no call to
    // Run.
    if (State == kNever) return {e, nullptr, ""};
    TKoxBitmap picture(160, 120);
    picture.FillData(0x60);
    // Queued before Run, so the thread finds a picture as soon as it starts. One is enough, since
    // the state is reached at the first frame received.
    e->AddFrame(&picture);
    e->Run();
    // For the missing folder nothing is waited for, so the free may meet the thread while its
    // attempt to open the file is still going on.
    if (State != kNoFolder && !Waits([&] { return e->FirstFrameReceived(); }))
      ADD_FAILURE() << "nothing was encoded";
    if (State == kStopped) e->StopMedia();
    return {e, nullptr, ""};
  }
};

// The recorder, fed by a source double.
struct TRecorderRow {
  enum TState { kIdle, kRecording, kStopped, kNoFolder };
  static TSubject Make(ComponentFreeThreads& T, TState State) {
    if (!IsSupportedFFmpegLibs()) return Skip("FFmpeg is not loadable");
    auto* r = new TKoCamRecorder(nullptr);
    r->SetUseAudio(false);
    r->SetVideoWidth(160);
    r->SetVideoHeight(120);
    // With automatic sizing off the output keeps the 160x120 set above, the same size as the
    // picture fed in below.
    r->SetVideoAutoSize(false);
    r->SetOutputFileName(State == kNoFolder ? "/nonexistent/kelvora/free.mkv" : T.File("recorder.mkv"));
    r->SetVideoSource(T.Source);
    if (State == kIdle) return {r, nullptr, ""};
    r->SetActive(true);
    if (State == kNoFolder) {
      // A start that fails must leave the recorder inactive. It is then freed all the same, which
      // is the FailedToOpen state.
      if (r->Active()) ADD_FAILURE() << "a recording started into a missing folder";
      return {r, nullptr, ""};
    }
    TKoxBitmap picture(160, 120);
    picture.FillData(0x60);
    const TGUID guid{};
    // The picture is handed in by a direct call in the source's name, so no camera has to run.
    r->RecorderGetImage(T.Source, &picture, guid, 0);
    if (!Waits([&] {
          // The encode thread belongs to the recorder and is looked at only under its critical
          // section. The lock lasts for one test of the condition and is free again while the
          // queue is pumped, so work run there can take it.
          TKoxSafeLock lock(r->EncodeCriticalSection());
          return r->EncodeThread() && r->EncodeThread()->FirstFrameReceived();
        }))
      ADD_FAILURE() << "nothing was recorded";
    if (State == kStopped) r->StopRecord();
    return {r, nullptr, ""};
  }
};

// The microphone on the fake capture device.
struct TMicRow {
  enum TState { kIdle, kCapturing, kStopped, kNoFile };
  static TSubject Make(ComponentFreeThreads& T, TState State) {
    auto* m = new TKoMicrophone(nullptr);
    m->SetSoundMinLevel(0);
    m->SetSoundIgnoreInterval(0);
    m->SetBufferDuration(50);
    // Counted on the clock's thread and still in use by the handler during the free, hence shared
    // and atomic.
    auto chunks = std::make_shared<std::atomic<int>>(0);
    m->SetOnGetAudio([chunks](TObject*, TMemoryStream*, Integer&, Word, Int64&, Cardinal&, Integer&,
                              TKoBitsPerSample&, Integer&) { ++*chunks; });
    if (State == kNoFile) {
      m->SetSourceType(kosstWav);
      m->SetWavFileName("/nonexistent/kelvora.wav");
    }
    if (State == kIdle) return {m, nullptr, ""};
    // The device is opened before the clock moves. Until RunClock no fake time passes, so no chunk
    // can arrive early.
    m->SetActive(true);
    if (State == kNoFile) {
      if (m->Active()) ADD_FAILURE() << "a missing file opened";
      return {m, nullptr, ""};
    }
    T.RunClock();
    // SpinUntil does not serve the synchronise queue, so the chunks have to arrive without help
    // from the main thread.
    if (!SpinUntil([&] { return chunks->load() >= 2; })) ADD_FAILURE() << "nothing was captured";
    if (State == kStopped) m->SetActive(false);
    return {m, nullptr, ""};
  }
};

// Timed playback on the fake output device.
struct TSoundRow {
  enum TState { kIdle, kPlaying, kStopped, kNoDevice };
  static TSubject Make(ComponentFreeThreads& T, TState State) {
    // The fake system's device that never opens.
    if (State == kNoDevice) T.Fake->SetDevices(wdOut, {{"missing", "Missing speakers"}});
    auto* s = new TKoPlaySound();
    // Index 0 is now the missing device put in place above, as that list has a single entry.
    if (State == kNoDevice) s->Items()->SetAudioDeviceId(0);
    if (State == kIdle) return {s, nullptr, ""};
    TGUID guid{};
    guid.D1 = 7;
    // Five chunks stamped 0, 100, 200, 300 and 400 ms make half a second of sound, all queued
    // before the clock starts. Each is 8000 samples a second x 0.1 s x 1 byte = 800 bytes.
    for (int i = 0; i < 5; ++i) {
      TMemoryStream chunk;
      chunk.SetSize(800);  // 100 ms of 8-bit mono at 8000 Hz
      // 0x80 is the middle of unsigned 8-bit samples, so the chunks are silence.
      std::memset(chunk.Memory(), 0x80, 800);
      s->PlayAudio(guid, 0, &chunk, 800, Int64(i) * 100, 100, 8000, kobps8, 1, true, false);
    }
    T.RunClock();
    if (State == kNoDevice) {
      if (!T.Fake->Outs().empty()) ADD_FAILURE() << "a missing device opened";
      return {s, nullptr, ""};
    }
    // Outs() is read afresh each round, since the clock's thread adds to what was played. Bytes in
    // Played show that sound has reached the device, not just that it was opened.
    if (!SpinUntil([&] {
          const auto outs = T.Fake->Outs();
          return !outs.empty() && !outs[0].Played.empty();
        }))
      ADD_FAILURE() << "nothing was played";
    if (State == kStopped) s->Items()->Stop();
    return {s, nullptr, ""};
  }
};

// The camera component playing through an engine.
struct TCameraRow {
  enum TState { kFFmpegFile, kGstRtsp, kGstRefused, kStopped };
  static TSubject Make(ComponentFreeThreads& T, TState State) {
    auto* cam = new TKoCamera(nullptr);
    auto* view = &T.View;
    cam->RegisterCamView(view);
    // The view belongs to the fixture and outlives this camera, so it is unregistered first, while
    // the camera may still be playing. This is part of the timed free.
    TSubject s{cam, [cam, view] { cam->UnRegisterCamView(view); }, ""};
    const int before = T.View.Frames.load();
    if (State == kFFmpegFile || State == kStopped) {
      if (!IsSupportedFFmpeg() || !Media().Made) {
        // The subject that Skip returns carries no object, so the camera has to be freed here or
        // it would be lost.
        cam->Free();
        return Skip("FFmpeg or the media is missing");
      }
      cam->FFMpegProperty()->SetUseFFMpeg(true);
      cam->FFMpegProperty()->SetAudio(true);
      cam->SetDeviceType(kodtHTTP);
      cam->SetURL(Media().Long);
    } else {
      std::string why;
      test::PeerProcess& peer = Rtsp(why);
      if (!gst::IsSupportedGStreamer() || !why.empty()) {
        cam->Free();
        return Skip(why.empty() ? "GStreamer is not installed" : why);
      }
      // SetUp starts only the FFmpeg side, so the rows that play through GStreamer start theirs
      // here.
      gst::fmxZkoGSTObject_Startup();
      cam->FFMpegProperty()->SetUseFFMpeg(false);
      cam->SetVideoFormat(kovfMJPEG);
      // Port 9 (discard) refuses on loopback.
      cam->SetURL(State == kGstRefused ? "rtsp://127.0.0.1:9/mjpeg"
                                       : "rtsp://127.0.0.1:" + std::to_string(peer.Port()) + "/mjpeg");
      cam->SetDeviceType(kodtRTSP);
    }
    // The handler stays in the camera after this function returns, so its counter is shared
    // instead of being a local.
    auto ends = std::make_shared<std::atomic<int>>(0);
    cam->OnEndVideoStream = [ends](TObject*, Integer) { ++*ends; };
    cam->PlayVideoStream();
    // The refused address never gives a frame, so its state is the end of the stream. The others
    // count three frames beyond the baseline taken before the play.
    const bool reached = State == kGstRefused ? Waits([&] { return ends->load() > 0; })
                                              : Waits([&] { return T.View.Frames.load() >= before + 3; });
    if (!reached) ADD_FAILURE() << "the camera did not reach the state";
    if (State == kStopped) {
      // Abort asks for the end and WaitForVideo waits for it, so the camera is freed with no play
      // left, unlike in the Playing rows.
      cam->Abort();
      cam->WaitForVideo();
    }
    return s;
  }
};

const std::vector<TRow>& Rows() {
  using G = TGst;
  using P = TFilePlayer;
  using W = TWebCamRow;
  using F = TWebCamFMRow;
  using U = TProducerRow;
  // Built on first use, so the test registration below can ask for its size whatever the order of
  // static initialisation. Listing a row creates no component: its maker runs only inside its own
  // case. A new row needs no change elsewhere.
  static const std::vector<TRow> rows = {
      {"GStreamerEngine", "NeverStarted", [](auto&) { return G::Make(G::kNone, false, false, false); }},
      {"GStreamerEngine", "Idle", [](auto&) { return G::Make(G::kNone, true, false, false); }},
      {"GStreamerEngine", "Playing", [](auto&) { return G::Make(G::kTest, true, true, false); }},
      {"GStreamerEngine", "Stopped", [](auto&) { return G::Make(G::kTest, true, true, true); }},
      {"GStreamerEngine", "FailedToParse", [](auto&) { return G::Make(G::kUnparsable, true, true, false); }},
      {"GStreamerEngine", "PlayingRtsp", [](auto&) { return G::Make(G::kRtsp, true, true, false); }},
      {"GStreamerEngine", "StoppedRtsp", [](auto&) { return G::Make(G::kRtsp, true, true, true); }},
      {"GraphPlayer", "NeverStarted", [](auto& T) { return P::Make(T, false, P::kNever); }},
      {"GraphPlayer", "Idle", [](auto& T) { return P::Make(T, false, P::kIdle); }},
      {"GraphPlayer", "Playing", [](auto& T) { return P::Make(T, false, P::kPlaying); }},
      {"GraphPlayer", "PlayingDeviceDestroyed", [](auto& T) { return P::Make(T, false, P::kDeviceGone); }},
      {"GraphPlayer", "Stopped", [](auto& T) { return P::Make(T, false, P::kStopped); }},
      {"GraphPlayer", "FailedToOpen", [](auto& T) { return P::Make(T, false, P::kBroken); }},
      {"FFmpegPlayer", "NeverStarted", [](auto& T) { return P::Make(T, true, P::kNever); }},
      {"FFmpegPlayer", "Idle", [](auto& T) { return P::Make(T, true, P::kIdle); }},
      {"FFmpegPlayer", "Playing", [](auto& T) { return P::Make(T, true, P::kPlaying); }},
      {"FFmpegPlayer", "PlayingDeviceDestroyed", [](auto& T) { return P::Make(T, true, P::kDeviceGone); }},
      {"FFmpegPlayer", "Stopped", [](auto& T) { return P::Make(T, true, P::kStopped); }},
      {"FFmpegPlayer", "FailedToOpen", [](auto& T) { return P::Make(T, true, P::kBroken); }},
      {"MediaPlayer", "NeverStarted", [](auto& T) { return TMediaPlayerRow::Make(T, false, false, false); }},
      {"MediaPlayer", "Idle", [](auto& T) { return TMediaPlayerRow::Make(T, true, false, false); }},
      {"MediaPlayer", "Playing", [](auto& T) { return TMediaPlayerRow::Make(T, true, true, false); }},
      {"MediaPlayer", "Stopped", [](auto& T) { return TMediaPlayerRow::Make(T, true, true, true); }},
      {"WebCamera", "NeverStarted", [](auto& T) { return W::Make(T, W::kNever); }},
      {"WebCamera", "Idle", [](auto& T) { return W::Make(T, W::kIdle); }},
      {"WebCamera", "Playing", [](auto& T) { return W::Make(T, W::kPlaying); }},
      {"WebCamera", "Stopped", [](auto& T) { return W::Make(T, W::kStopped); }},
      {"WebCamera", "FailedToOpen", [](auto& T) { return W::Make(T, W::kBroken); }},
      {"FrameworkWebCamera", "NeverStarted", [](auto& T) { return F::Make(T, F::kNever); }},
      {"FrameworkWebCamera", "Idle", [](auto& T) { return F::Make(T, F::kIdle); }},
      {"FrameworkWebCamera", "Playing", [](auto& T) { return F::Make(T, F::kPlaying); }},
      {"FrameworkWebCamera", "Stopped", [](auto& T) { return F::Make(T, F::kStopped); }},
      {"FrameworkWebCamera", "NoDevice", [](auto& T) { return F::Make(T, F::kNoDevice); }},
      {"Desktop", "NeverStarted", [](auto& T) { return U::Make(T, true, U::kNever); }},
      {"Desktop", "Idle", [](auto& T) { return U::Make(T, true, U::kIdle); }},
      {"Desktop", "SlowRate", [](auto& T) { return U::Make(T, true, U::kSlowIdle); }},
      {"Desktop", "Playing", [](auto& T) { return U::Make(T, true, U::kPlaying); }},
      {"Desktop", "Stopped", [](auto& T) { return U::Make(T, true, U::kStopped); }},
      {"UserProducer", "NeverStarted", [](auto& T) { return U::Make(T, false, U::kNever); }},
      {"UserProducer", "Idle", [](auto& T) { return U::Make(T, false, U::kIdle); }},
      {"UserProducer", "SlowRate", [](auto& T) { return U::Make(T, false, U::kSlowIdle); }},
      {"UserProducer", "Playing", [](auto& T) { return U::Make(T, false, U::kPlaying); }},
      {"UserProducer", "Stopped", [](auto& T) { return U::Make(T, false, U::kStopped); }},
      {"EncodeThread", "NeverStarted", [](auto& T) { return TEncodeRow::Make(T, TEncodeRow::kNever); }},
      {"EncodeThread", "Running", [](auto& T) { return TEncodeRow::Make(T, TEncodeRow::kRunning); }},
      {"EncodeThread", "Stopped", [](auto& T) { return TEncodeRow::Make(T, TEncodeRow::kStopped); }},
      {"EncodeThread", "FailedToOpen", [](auto& T) { return TEncodeRow::Make(T, TEncodeRow::kNoFolder); }},
      {"Recorder", "Idle", [](auto& T) { return TRecorderRow::Make(T, TRecorderRow::kIdle); }},
      {"Recorder", "Recording", [](auto& T) { return TRecorderRow::Make(T, TRecorderRow::kRecording); }},
      {"Recorder", "Stopped", [](auto& T) { return TRecorderRow::Make(T, TRecorderRow::kStopped); }},
      {"Recorder", "FailedToOpen", [](auto& T) { return TRecorderRow::Make(T, TRecorderRow::kNoFolder); }},
      {"Microphone", "Idle", [](auto& T) { return TMicRow::Make(T, TMicRow::kIdle); }},
      {"Microphone", "Capturing", [](auto& T) { return TMicRow::Make(T, TMicRow::kCapturing); }},
      {"Microphone", "Stopped", [](auto& T) { return TMicRow::Make(T, TMicRow::kStopped); }},
      {"Microphone", "FailedToOpen", [](auto& T) { return TMicRow::Make(T, TMicRow::kNoFile); }},
      {"Sound", "Idle", [](auto& T) { return TSoundRow::Make(T, TSoundRow::kIdle); }},
      {"Sound", "Playing", [](auto& T) { return TSoundRow::Make(T, TSoundRow::kPlaying); }},
      {"Sound", "Stopped", [](auto& T) { return TSoundRow::Make(T, TSoundRow::kStopped); }},
      {"Sound", "FailedToOpen", [](auto& T) { return TSoundRow::Make(T, TSoundRow::kNoDevice); }},
      {"Camera", "PlayingFileThroughFFmpeg",
       [](auto& T) { return TCameraRow::Make(T, TCameraRow::kFFmpegFile); }},
      {"Camera", "StoppedFile", [](auto& T) { return TCameraRow::Make(T, TCameraRow::kStopped); }},
      {"Camera", "PlayingRtspThroughGStreamer",
       [](auto& T) { return TCameraRow::Make(T, TCameraRow::kGstRtsp); }},
      {"Camera", "RefusedRtspThroughGStreamer",
       [](auto& T) { return TCameraRow::Make(T, TCameraRow::kGstRefused); }},
  };
  return rows;
}

TEST_P(ComponentFreeThreads, EndsWithinAFewSeconds) {
  const TRow& row = Rows()[std::get<0>(GetParam())];
  const TWay way = std::get<1>(GetParam());
  // Reaching the state lies outside the timed part: a maker may wait up to 20 s for frames, while
  // the bound covers only the subject's Before and the free.
  TSubject subject = row.Make(*this);
  if (!subject.Skip.empty()) GTEST_SKIP() << subject.Skip;
  ASSERT_NE(subject.Object, nullptr);
  const std::string what =
      row.Component + " " + row.State + (way == TWay::Free ? " by Free()" : " by delete");
  FreeWithin(what, [&] {
    if (subject.Before) subject.Before();
    // Both ways go through a TObject pointer, so delete depends on the virtual destructor to end
    // the derived component and its thread.
    if (way == TWay::Free)
      subject.Object->Free();
    else
      delete subject.Object;
  });
}

// Every row is paired with both ways: the 63 rows give 126 cases. The prefix is left empty, so a
// full name reads ComponentFreeThreads.EndsWithinAFewSeconds/Sound_Playing_Delete.
INSTANTIATE_TEST_SUITE_P(, ComponentFreeThreads,
                         ::testing::Combine(::testing::Range<size_t>(0, Rows().size()),
                                            ::testing::Values(TWay::Free, TWay::Delete)),
                         [](const auto& Info) {
                           // Names come from the row's text and not from its index, so a filter on
                           // a name keeps working when rows are added or moved.
                           const TRow& row = Rows()[std::get<0>(Info.param)];
                           return row.Component + "_" + row.State +
                                  (std::get<1>(Info.param) == TWay::Free ? "_Free" : "_Delete");
                         });

}  // namespace
}  // namespace kelvora
