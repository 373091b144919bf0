// Example 1: one IP camera shown in a Kelvora view placed in an ordinary Qt
// layout.
//
//   example_camera_view URL [MS]
//
// URL is a camera's MJPEG stream, e.g. http://user:password@192.168.1.20/video.mjpg.
// With MS the program quits after MS milliseconds and its exit status says
// whether video was shown (0) or not (1); without it, it runs until the
// window is closed. A camera that fails ends it at once (exit status 1),
// saying why.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "camera/fmxZkoCamera.h"    // TKoCamera: reads a camera's stream
#include "display/fmxZkoCamView.h"  // TKoCamView: shows any video source
#include "example_support.h"        // a display or off screen; a camera's failure
#include "fmx/qt/FmxQt.h"           // puts Kelvora controls into Qt widgets

using namespace kelvora;

int main(int argc, char** argv) {
  // A plain Qt application is all Kelvora needs: the package started when
  // its library was loaded and runs its main-thread work in this event loop.
  example::DrawOffScreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  const char* usage = "usage: example_camera_view URL [MS]";
  if (argc < 2) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  int quitAfter = -1;
  if (argc > 2 && !example::ReadMilliseconds(argv[0], usage, argv[2], quitAfter)) return 2;

  // An ordinary Qt window with a layout: a label above the video.
  QWidget window;
  window.setWindowTitle("Kelvora: one camera");
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("A Kelvora view in a QVBoxLayout:"));

  // The camera is not visible; it reads the stream on threads of its own.
  // Components made with a nil owner are freed by us, with Free().
  auto* camera = new TKoCamera(nullptr);
  camera->SetURL(argv[1]);
  // Events of the camera arrive on this (the main) thread. A failure (a
  // refused connection, a 404, a reply that is not video) ends the stream
  // with a status other than 0, and the camera's LastError() says why.
  int status = 0;
  example::ReportCameraEnd(camera, "", status);

  // The view registers with its video source and draws every frame.
  auto* view = new TKoCamView(nullptr);
  view->SetVideoSource(camera);
  view->SetTitle("Camera 1");
  // Its native widget becomes a child of the window; the layout sizes it.
  KoxEmbedControl(view, &window);
  layout->addWidget(KoxNativeWidget(view), 1);

  window.resize(640, 520);
  window.show();
  camera->PlayVideoStream();

  if (quitAfter >= 0) {
    QTimer::singleShot(quitAfter, [&] {
      status = view->IsVideoPresent() ? 0 : 1;
      app.quit();
    });
  }
  app.exec();

  // Stop the camera's threads first, then free the view (it unregisters from
  // the camera), then the camera. Any order is safe; this one is quickest.
  camera->Abort();
  camera->WaitForVideo();
  view->Free();
  camera->Free();
  return status;
}
