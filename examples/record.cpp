// Example 6: a camera recorded to an MP4 file (H.264) while a view shows it.
// TKoCamRecorder records any video source (a camera, a receiver) through
// FFmpeg, loaded when first used.
//
//   example_record URL FILE [MS]
//
// URL is the camera's stream (MJPEG over HTTP, or RTSP), FILE the recording:
// its extension chooses the container and, unless told, the codec (.mp4:
// H.264). Without MS the recording runs until the window is closed; with MS
// the program records 50 frames and quits (exit status 0), or quits after MS
// milliseconds without them (exit status 1).
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamView.h"
#include "engines/fmxZkoCamRecorder.h"  // TKoCamRecorder: records a source to a file
#include "fmx/qt/FmxQt.h"

using namespace kelvora;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fputs("usage: example_record URL FILE [MS]\n", stderr);
    return 2;
  }

  auto* camera = new TKoCamera(nullptr);
  camera->SetURL(argv[1]);
  std::atomic<int> frames{0};
  // The camera's drawing thread, once per frame: count, touch no control.
  camera->SetOnGetImage([&frames](TObject*, TKoxBitmap*) { ++frames; });
  camera->OnEndVideoStream = [](TObject*, Integer Status) {
    std::fprintf(stderr, "the stream ended (status %d)\n", int(Status));
  };

  // The recorder takes every frame the camera draws. Its size follows the
  // first frame (VideoAutoSize); the encoder paces the file at
  // VideoFramePerSec, repeating or dropping frames of a camera that is
  // slower or faster. The camera has no sound: record video only.
  auto* recorder = new TKoCamRecorder(nullptr);
  recorder->SetVideoSource(camera);
  recorder->SetUseAudio(false);
  recorder->SetVideoFramePerSec(25);
  recorder->SetOutputFileName(argv[2]);
  recorder->SetActive(true);
  if (!recorder->Active()) {
    // No FFmpeg, or a file that cannot be written.
    std::fprintf(stderr, "cannot record to %s\n", argv[2]);
    recorder->Free();
    camera->Free();
    return 1;
  }

  QWidget window;
  window.setWindowTitle("Kelvora: recording");
  auto* layout = new QVBoxLayout(&window);
  auto* view = new TKoCamView(nullptr);
  view->SetVideoSource(camera);
  view->SetTitle("Recording");
  KoxEmbedControl(view, &window);
  layout->addWidget(KoxNativeWidget(view));
  window.resize(640, 480);
  window.show();
  camera->PlayVideoStream();

  int status = 0;
  if (argc > 3) {
    status = 1;
    QTimer::singleShot(std::atoi(argv[3]), &app, &QApplication::quit);
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&] {
      if (frames.load() < 50) return;
      status = 0;
      app.quit();
    });
    poll->start(50);
  }
  app.exec();

  // Stopping the recorder finishes the file: the encoder writes what it
  // holds and the container's index. Then the camera and the view.
  recorder->SetActive(false);
  std::printf("%d frames arrived, recorded to %s\n", frames.load(), argv[2]);
  camera->Abort();
  camera->WaitForVideo();
  recorder->Free();
  view->Free();
  camera->Free();
  return status;
}
