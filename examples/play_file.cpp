// Example 7: a video file (MP4, MKV, AVI, ...) played in a view. The camera
// component plays files too: as a kodtFile source it makes a file player
// that decodes through FFmpeg (or, without FFmpeg, through GStreamer).
//
//   example_play_file FILE [MS]
//
// The program quits when the file has played to its end; with MS, also after
// MS milliseconds. Its exit status is 0 when the file played to its end and
// frames arrived, else 1; also 1 when its sound could not be played (no
// sound device, say): the picture still plays, and the program says why.
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/fmxZkoAudioPlayer.h"
#include "audio/fmxZkoCamSound.h"
#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamView.h"
#include "example_support.h"
#include "fmx/qt/FmxQt.h"

using namespace kelvora;

int main(int argc, char** argv) {
  example::DrawOffScreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  const char* usage = "usage: example_play_file FILE [MS]";
  if (argc < 2) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  int quitAfter = -1;
  if (argc > 2 && !example::ReadMilliseconds(argv[0], usage, argv[2], quitAfter)) return 2;

  auto* camera = new TKoCamera(nullptr);
  // The file player takes its file from SourceFileName. Two look-alikes play
  // nothing here: Filename is where the camera writes its own frames as MJPEG
  // (with ToFile on), and PlayVideoFile plays such an MJPEG file.
  camera->SetSourceFileName(argv[1]);
  camera->SetDeviceType(kodtFile);

  // The file's sound: the camera's sound source, bound to a player on the
  // default output device. (Played through GStreamer, a file's sound goes
  // to the default output by itself.)
  auto* speaker = new TKoAudioPlayer(nullptr);
  speaker->SetActive(true);
  // A device that does not open leaves the player inactive; LastError()
  // says why, in ALSA's words.
  if (!speaker->Active()) std::fprintf(stderr, "no sound: %s\n", speaker->LastError().c_str());
  auto* sound = new TKoCamSound(nullptr);
  sound->SetCamera(camera);
  sound->SetAudioOutput(speaker);

  std::atomic<int> frames{0};
  // The camera's drawing thread, once per frame: count, touch no control.
  camera->SetOnGetImage([&frames](TObject*, TKoxBitmap*) { ++frames; });
  int status = 1;
  // Main thread: the file ended (status 0) or could not be played; then
  // the camera's LastError() says why (a missing file, one that is not
  // media). (The OnStartVideoFile and OnEndVideoFile events are
  // PlayVideoFile's.)
  camera->OnEndVideoStream = [&](TObject*, Integer Status) {
    if (Status == 0)
      std::fprintf(stderr, "the file ended (status 0)\n");
    else
      std::fprintf(stderr, "the file ended (status %d): %s\n", int(Status), camera->LastError().c_str());
    if (Status == 0 && frames.load() > 0) status = 0;
    app.quit();
  };

  QWidget window;
  window.setWindowTitle("Kelvora: a video file");
  auto* layout = new QVBoxLayout(&window);
  auto* view = new TKoCamView(nullptr);
  view->SetVideoSource(camera);
  view->SetTitle(argv[1]);
  KoxEmbedControl(view, &window);
  layout->addWidget(KoxNativeWidget(view));
  window.resize(640, 480);
  window.show();
  camera->PlayVideoStream();

  if (quitAfter >= 0) QTimer::singleShot(quitAfter, &app, &QApplication::quit);
  app.exec();
  // LastError() also holds a source's sound the open device would not take.
  const std::string soundError = speaker->LastError();
  if (!speaker->Active() || !soundError.empty()) {
    std::printf("%d frames arrived, no sound played: %s\n", frames.load(), soundError.c_str());
    status = 1;
  } else {
    std::printf("%d frames arrived, %lld samples of sound played\n", frames.load(),
                (long long)std::max<Int64>(sound->GetPosition(), 0));
  }

  // Stopping raises the end event too: it has nothing more to tell.
  camera->OnEndVideoStream = nullptr;
  camera->Abort();
  camera->WaitForVideo();
  view->Free();
  sound->Free();
  speaker->Free();
  camera->Free();
  return status;
}
