// kelvora-viewer: the suite's main program. It opens a window with a video
// view playing a camera: the HTTP MJPEG URL given on its command line, or,
// without one, a short clip that it draws and JPEG-codes itself and serves as
// an MJPEG stream on 127.0.0.1 (no camera needed), with the view's caption.
// Options: see Usage below.
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClipServer.h"
#include "ClipSource.h"
#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamView.h"
#include "fmx/Forms.h"
#include "fmx/qt/FmxQt.h"
#include "net/fmxZkoURL.h"
#include "program_support.h"
#include "rtl/Timers.h"

namespace {

using namespace kelvora;

// Without --quit-after the first picture waits for the first frame, at least
// one second (the clip is moving by then) and at most this long: an RTSP
// stream takes a few seconds to start.
constexpr uint32_t kFirstFrameWaitMs = 20000;

// The main window: one video view over the whole client area.
class TViewerForm : public TForm {
public:
  explicit TViewerForm(TComponent* AOwner) : TForm(AOwner) {
    SetCaption("Kelvora viewer");
    SetClientWidth(800);
    SetClientHeight(600);
    SetFormPosition(TFormPosition::ScreenCenter);
    View = new TKoCamView(this);
    View->SetParent(this);
    View->SetAlign(TAlignLayout::Client);
    View->SetTitle("Kelvora test clip");
    View->SetCaptionParts({koccpAddress, koccpTime});
    View->SetShowFrameRect(false);
  }
  TKoCamView* View;
};

void Usage(FILE* To) {
  std::fputs(
      "usage: kelvora-viewer [URL] [--screenshot FILE]... [--quit-after MS] [Qt options]\n"
      "\n"
      "Opens a window with a video view playing a camera's HTTP MJPEG stream\n"
      "(URL, for example http://user:password@192.168.1.20/video.mjpg) through\n"
      "the camera component, and runs until the window is closed (or the\n"
      "program is stopped with Ctrl+C). Without URL it plays a generated clip,\n"
      "served to the camera as an MJPEG stream on 127.0.0.1.\n"
      "\n"
      "  --screenshot FILE  save the window's picture (PNG, JPEG or BMP by the\n"
      "                     name) and quit: after --quit-after, or else once\n"
      "                     video is shown, one second at the soonest and 20\n"
      "                     seconds at the latest (sooner when the camera\n"
      "                     fails); given again, each further picture 500 ms\n"
      "                     later\n"
      "  --quit-after MS    quit after MS milliseconds\n"
      "  --version          print the version and quit\n"
      "  -h, --help         show this text and quit\n"
      "  Qt's own options (-platform offscreen, -display :1, ...) are passed on.\n"
      "\n"
      "Without a display (DISPLAY and WAYLAND_DISPLAY unset or empty, no\n"
      "-platform or QT_QPA_PLATFORM), or with an X display that does not answer\n"
      "within 5 seconds, the window is drawn off screen, where nobody sees it:\n"
      "use --screenshot, or scripts/run.sh, which starts a private Xvfb display.\n"
      "\n"
      "Each failure the camera reports is printed on one line to standard error.\n"
      "With --screenshot the exit status is 1 when no video was shown.\n"
      "KELVORA_DEBUG=1 in the environment prints the components' debug notices.\n",
      To);
}

bool HasArgument(int argc, char** argv, const char* Name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], Name) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> screenshots;
  std::string url;
  long quitAfter = -1;
  // Read before the application object exists, which needs a display: help
  // must work anywhere, and without a display the platform falls back to
  // drawing off screen (as the package does for its own application object).
  if (HasArgument(argc, argv, "--help") || HasArgument(argc, argv, "-h")) {
    Usage(stdout);
    return 0;
  }
  if (HasArgument(argc, argv, "--version")) {
    std::printf("kelvora-viewer %s\n", KELVORA_VERSION);
    return 0;
  }
  program::DrawOffScreenWithoutDisplay(argc, argv, " (see --help)");
  QApplication app(argc, argv);  // takes Qt's own options (-platform ...) out of argv
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString a = args.at(i);
    if (a == QLatin1String("--screenshot") || a == QLatin1String("--quit-after")) {
      const bool shot = a == QLatin1String("--screenshot");
      // An option in FILE's place ("--screenshot --quit-after 100") is the
      // FILE left out, not a picture named "--quit-after" (./-x.png names
      // such a file).
      if (i + 1 == args.size() || (shot && args.at(i + 1).startsWith(QLatin1Char('-')))) {
        std::fprintf(stderr, "kelvora-viewer: %s needs %s\n\n", a.toLocal8Bit().constData(),
                     shot ? "a FILE" : "a time in milliseconds (MS)");
        Usage(stderr);
        return 2;
      }
      const QString value = args.at(++i);
      if (shot) {
        screenshots.push_back(value.toStdString());
        continue;
      }
      if (!program::ReadNumber(value.toStdString(), LONG_MAX, quitAfter)) {
        std::fprintf(stderr, "kelvora-viewer: --quit-after takes milliseconds, 0 or more (%s is not)\n\n",
                     value.toLocal8Bit().constData());
        Usage(stderr);
        return 2;
      }
    } else if (!a.startsWith(QLatin1Char('-'))) {
      if (!url.empty()) {
        std::fprintf(stderr, "kelvora-viewer: one URL only (%s is a second one)\n\n",
                     a.toLocal8Bit().constData());
        Usage(stderr);
        return 2;
      }
      if (!a.contains(QLatin1String("://"))) {
        std::fprintf(stderr, "kelvora-viewer: %s is not a URL (http://host/path or rtsp://host/path)\n",
                     a.toLocal8Bit().constData());
        return 2;
      }
      url = a.toStdString();
    } else {
      std::fprintf(stderr, "kelvora-viewer: unknown option %s\n\n", a.toLocal8Bit().constData());
      Usage(stderr);
      return 2;
    }
  }

  Application->Initialize();
  Application->SetTitle("Kelvora");
  auto* form = Application->CreateForm<TViewerForm>();

  // Without a URL the clip plays, served on loopback as a camera would serve it.
  TClipSource* clip = nullptr;
  std::unique_ptr<TClipServer> server;
  if (url.empty()) {
    clip = new TClipSource(320, 240, 50);
    if (clip->FrameCount() == 0)
      std::fputs("kelvora-viewer: the clip could not be coded; no video\n", stderr);
    server = std::make_unique<TClipServer>(clip->Jpegs(), 25);
    if (server->Start())
      url = server->URL();
    else
      std::fputs("kelvora-viewer: no loopback port for the clip; no video\n", stderr);
  } else {
    // The caption adds the URL (without its credentials).
    form->View->SetTitle("Kelvora viewer");
  }
  auto* camera = new TKoCamera(nullptr);
  camera->SetURL(url);
  form->View->SetVideoSource(camera);
  // Every failure the camera reports becomes one line on stderr, with the URL
  // as the view's caption shows it: without its credentials.
  const std::string shownURL = DeleteUserFromURL(url);
  std::atomic<bool> loginFailed{false};
  bool stopping = false;
  bool failed = false;  // the camera ended with a failure: no frame is coming
  camera->SetOnLoginFailed([&](TObject*, const std::string&) {  // on the stream thread
    loginFailed = true;
    std::fprintf(stderr, "kelvora-viewer: %s refused the user name or password\n", shownURL.c_str());
  });
  camera->OnEndVideoStream = [&](TObject*, Integer Status) {
    if (stopping) return;
    if (Status == 0) {
      std::fprintf(stderr, "kelvora-viewer: the stream of %s ended (status 0)\n", shownURL.c_str());
      return;
    }
    failed = true;
    // The camera says why (a refused port, an unknown host, a reply that is
    // not video ...), without the URL's credentials.
    std::string why = camera->LastError();
    if (why.empty()) why = loginFailed ? "login failed" : "the camera's reply was not a video stream";
    std::fprintf(stderr, "kelvora-viewer: no video from %s (status %d): %s\n", shownURL.c_str(), int(Status),
                 why.c_str());
  };
  if (StartsWithNoCase(url, "rtsp://") && !IsSupportedFFmpeg() && !IsSupportedGStreamer())
    std::fputs("kelvora-viewer: RTSP needs the FFmpeg or GStreamer engine\n", stderr);
  camera->PlayVideoStream();

  int status = 0;
  // The framework timer fires through the main thread's queue, which the
  // application's event loop drains. Pictures are taken kShotSpacing ms
  // apart, the first after --quit-after (or, without it, once video is
  // shown: looked for every kFramePoll ms up to kFirstFrameWaitMs); then the
  // program quits.
  constexpr uint32_t kShotSpacing = 500;
  constexpr uint32_t kFramePoll = 100;
  size_t shot = 0;
  uint32_t waited = 1000;  // by the first firing, without --quit-after
  TTimer quitTimer(nullptr);
  if (!screenshots.empty() || quitAfter >= 0) {
    quitTimer.OnTimer = [&](TObject*) {
      if (shot == 0 && quitAfter < 0 && !form->View->IsVideoPresent() && !failed &&
          waited < kFirstFrameWaitMs) {
        waited += kFramePoll;
        quitTimer.SetInterval(kFramePoll);
        return;
      }
      if (shot < screenshots.size()) {
        if (!form->View->IsVideoPresent()) {
          // A camera that failed has said why; else the wait may have been too short.
          if (failed)
            std::fprintf(stderr, "kelvora-viewer: no video was shown when %s was taken\n",
                         screenshots[shot].c_str());
          else if (quitAfter >= 0)
            std::fprintf(stderr,
                         "kelvora-viewer: no video was shown when %s was taken, %ld ms after the start; "
                         "a stream that starts later needs a longer --quit-after\n",
                         screenshots[shot].c_str(), quitAfter);
          else
            std::fprintf(stderr,
                         "kelvora-viewer: no video was shown when %s was taken: no frame came within %u "
                         "seconds (--quit-after MS waits longer)\n",
                         screenshots[shot].c_str(), unsigned(kFirstFrameWaitMs / 1000));
          status = 1;
        }
        try {
          form->MakeScreenshot()->SaveToFile(screenshots[shot]);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "kelvora-viewer: the screenshot was not saved: %s\n", e.what());
          status = 1;
        }
        if (++shot < screenshots.size()) {
          quitTimer.SetInterval(kShotSpacing);
          return;
        }
      }
      quitTimer.SetEnabled(false);
      Application->Terminate();
    };
    // An interval of 0 would stop the timer; 1 ms is "at once".
    quitTimer.SetInterval(uint32_t(quitAfter >= 0 ? std::clamp(quitAfter, 1L, 86400000L) : 1000L));
    quitTimer.SetEnabled(true);
  }
  Application->Run();
  // No frame arrives once the camera has stopped; the window goes while the
  // application that owns its widget still exists.
  stopping = true;
  camera->Abort();
  camera->WaitForVideo();
  form->Free();
  camera->Free();
  if (server) server->Stop();
  if (clip) clip->Free();
  return status;
}
