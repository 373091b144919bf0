// Example 6: a camera recorded to an MP4 file (H.264) while a view shows it.
// TKoCamRecorder records any video source (a camera, a receiver) through
// FFmpeg, loaded when first used.
//
//   example_record FILE [URL] [MS]
//
// FILE is the recording: its extension chooses the container and, unless
// told, the codec (.mp4: H.264). URL is the camera's stream (MJPEG over HTTP,
// or RTSP); without it the program records a picture it paints itself.
// Without MS the recording runs until the window is closed; with MS the
// program records 50 frames and quits (exit status 0), or quits after MS
// milliseconds without them (exit status 1). A recording that cannot start,
// or that got nothing (the camera never delivered: the recorder then leaves
// no file), prints the recorder's reason and exits with status 1; so does a
// camera that fails, at once, with the camera's reason.
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamView.h"
#include "engines/fmxZkoCamRecorder.h"  // TKoCamRecorder: records a source to a file
#include "example_support.h"
#include "fmx/qt/FmxQt.h"
#include "foundation/fmxZkoBitmap.h"  // TKoxBitmap: a frame

using namespace kelvora;

int main(int argc, char** argv) {
  example::DrawOffScreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  const char* usage = "usage: example_record FILE [URL] [MS]";
  const char* file = argc > 1 ? argv[1] : nullptr;
  const char* url = nullptr;
  int quitAfter = -1;
  for (int i = 2; i < argc; ++i) {
    if (std::strstr(argv[i], "://"))
      url = argv[i];
    else if (!example::ReadMilliseconds(argv[0], usage, argv[i], quitAfter))
      return 2;
  }
  if (!file) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }

  auto* camera = new TKoCamera(nullptr);
  std::atomic<int> frames{0};
  if (url) {
    camera->SetURL(url);
  } else {
    // No camera: a user-data source, whose frames the program paints on the
    // camera's producer thread, FramePerSec times a second.
    camera->SetDeviceType(kodtUserData);
    camera->SetVideoResolution(ko320_240);
    camera->SetFramePerSec(25);
    camera->OnNewImage = [&frames](TObject*, TKoxBitmap* Frame) {
      const int bar = frames.load() * 4 % Frame->Width();  // a white bar moving right
      for (int y = 0; y < Frame->Height(); ++y)
        for (int x = 0; x < Frame->Width(); ++x)
          Frame->ScanLine(y)[x] = x >= bar && x < bar + 16 ? 0xFFFFFFFF : 0xFF203060;
    };
  }
  // The camera's drawing thread, once per frame: count, touch no control.
  camera->SetOnGetImage([&frames](TObject*, TKoxBitmap*) { ++frames; });
  // A camera that fails ends the recording at once, saying why.
  int cameraStatus = 0;
  example::ReportCameraEnd(camera, "", cameraStatus);

  // The recorder takes every frame the camera draws. Its size follows the
  // first frame (VideoAutoSize); the file gets VideoFramePerSec frames a
  // second, each the newest the camera drew, whatever the camera's own rate.
  // This camera has no sound: record video only.
  auto* recorder = new TKoCamRecorder(nullptr);
  // The recorder took a frame: the file has content (the camera's thread).
  std::atomic<bool> recorded{false};
  recorder->OnFirstFrame = [&recorded](TObject*) { recorded = true; };
  recorder->SetVideoSource(camera);
  recorder->SetUseAudio(false);
  recorder->SetVideoFramePerSec(25);
  recorder->SetOutputFileName(file);
  recorder->SetActive(true);
  if (!recorder->Active()) {
    // No FFmpeg, or a file that cannot be written: the recorder says which.
    std::fprintf(stderr, "cannot record to %s: %s\n", file, recorder->LastError().c_str());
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
  if (quitAfter >= 0) {
    status = 1;
    QTimer::singleShot(quitAfter, &app, &QApplication::quit);
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&] {
      if (frames.load() < 50) return;
      status = 0;
      app.quit();
    });
    poll->start(50);
  }
  app.exec();
  if (cameraStatus != 0) status = cameraStatus;

  // Stopping the recorder finishes the file: the encoder writes what it
  // holds and the container's index. Then the camera and the view.
  // What went wrong, if anything: a recording that got no frame has left no
  // file and says so; one that ended early kept what it got.
  recorder->SetActive(false);
  const std::string failure = recorder->LastError();
  if (recorded.load()) {
    std::printf("%d frames arrived, recorded to %s\n", frames.load(), file);
    if (!failure.empty()) std::fprintf(stderr, "the recording ended early: %s\n", failure.c_str());
  } else {
    std::printf("%d frames arrived; %s\n", frames.load(),
                failure.empty() ? "nothing was recorded" : failure.c_str());
    status = 1;
  }
  camera->OnEndVideoStream = nullptr;
  camera->Abort();
  camera->WaitForVideo();
  recorder->Free();
  view->Free();
  camera->Free();
  return status;
}
