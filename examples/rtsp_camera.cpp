// Example 5: an RTSP camera (H.264 or MJPEG over RTP) played through one of
// the two media engines the package loads when first used: FFmpeg (the
// default) or GStreamer.
//
//   example_rtsp_camera [--gstreamer] [--mjpeg] URL [MS]
//
// URL is the camera's RTSP stream, e.g. rtsp://user:password@192.168.1.20:554/stream1.
// --gstreamer plays it through GStreamer instead of FFmpeg; --mjpeg says the
// stream is MJPEG rather than H.264 (only GStreamer needs to be told). With MS
// the program quits once 10 frames arrived (exit status 0) or after MS
// milliseconds without them (exit status 1). A camera that fails (a refused
// connection, a path the server does not have, a stream the engine cannot
// play) ends it at once (exit status 1), saying why.
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamView.h"
#include "example_support.h"
#include "fmx/qt/FmxQt.h"

using namespace kelvora;

int main(int argc, char** argv) {
  example::DrawOffScreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  const char* usage = "usage: example_rtsp_camera [--gstreamer] [--mjpeg] URL [MS]";
  bool gstreamer = false, mjpeg = false;
  std::string url;
  int quitAfter = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--gstreamer")
      gstreamer = true;
    else if (a == "--mjpeg")
      mjpeg = true;
    else if (url.empty())
      url = a;
    else if (!example::ReadMilliseconds(argv[0], usage, argv[i], quitAfter))
      return 2;
  }
  if (url.empty()) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }

  auto* camera = new TKoCamera(nullptr);
  // Both engines are loaded at run time; say so when the chosen one is missing.
  if (gstreamer ? !camera->IsSupportedGStreamer() : !camera->IsSupportedFFMPEG()) {
    std::fprintf(stderr, "%s is not installed\n", gstreamer ? "GStreamer 1.0" : "FFmpeg");
    camera->Free();
    return 3;
  }
  camera->SetURL(url);
  // The camera plays RTSP through FFmpeg whenever FFmpeg is there, and makes
  // a GStreamer engine for an RTSP source whenever GStreamer is there (idle
  // while FFmpeg plays): switch off the engine not wanted.
  if (gstreamer)
    camera->FFMpegProperty()->SetUseFFMpeg(false);
  else
    camera->GStreamerProperty()->SetUseGStreamer(false);
  if (gstreamer) {
    // GStreamer's pipeline is built from the video format before anything is
    // read from the camera, and the camera's default format is MJPEG: an
    // H.264 stream needs kovfH264, or the pipeline cannot link to it and the
    // stream ends (status 1) without a frame. FFmpeg finds the codec in the
    // stream itself and needs no format.
    camera->SetVideoFormat(mjpeg ? kovfMJPEG : kovfH264);
  }
  // The RTSP type hands the URL to the engine (FFmpeg would also take an
  // rtsp:// URL with the default type; GStreamer takes it only with this).
  camera->SetDeviceType(kodtRTSP);

  std::atomic<int> frames{0};
  // OnGetImage runs on the camera's drawing thread, once per frame: it must
  // not touch controls. Counting is all we do here.
  camera->SetOnGetImage([&frames](TObject*, TKoxBitmap*) { ++frames; });
  int status = 0;
  example::ReportCameraEnd(camera, "", status);

  QWidget window;
  window.setWindowTitle("Kelvora: an RTSP camera");
  auto* layout = new QVBoxLayout(&window);
  auto* view = new TKoCamView(nullptr);
  view->SetVideoSource(camera);
  view->SetTitle(gstreamer ? "RTSP through GStreamer" : "RTSP through FFmpeg");
  KoxEmbedControl(view, &window);
  layout->addWidget(KoxNativeWidget(view));
  window.resize(640, 480);
  window.show();
  camera->PlayVideoStream();

  if (quitAfter >= 0) {
    status = 1;
    QTimer::singleShot(quitAfter, &app, &QApplication::quit);
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&] {
      if (frames.load() < 10) return;
      status = 0;
      app.quit();
    });
    poll->start(50);
  }
  app.exec();
  std::printf("%d frames arrived\n", frames.load());

  camera->OnEndVideoStream = nullptr;  // stopping raises it too
  camera->Abort();
  camera->WaitForVideo();
  view->Free();
  camera->Free();
  return status;
}
