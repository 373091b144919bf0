// Example 9: the desktop as a video source, shown at half size in a view.
// The camera component captures the X display (its whole desktop, a monitor,
// a rectangle or one window) as a kodtDesktop source; like any camera it
// can also be recorded or sent.
//
//   example_desktop [MONITOR] [MS]
//
// MONITOR 0 (the default) is the whole desktop, 1 the first monitor, 2 the
// second, and so on. With MS the program quits once 10 frames arrived (exit
// status 0) or after MS milliseconds without them (exit status 1).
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
#include "foundation/fmxZkoBitmap.h"  // TKoxBitmap: a frame

using namespace kelvora;

int main(int argc, char** argv) {
  example::DrawOffScreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  const char* usage = "usage: example_desktop [MONITOR] [MS]";
  long monitorNumber = 0;
  if (argc > 1 && !example::ReadNumber(argv[0], usage, "MONITOR", argv[1], INT_MAX, monitorNumber)) return 2;
  const int monitor = int(monitorNumber);
  int quitAfter = -1;
  if (argc > 2 && !example::ReadMilliseconds(argv[0], usage, argv[2], quitAfter)) return 2;

  auto* camera = new TKoCamera(nullptr);
  // The type makes the desktop producer; device 0 is the whole desktop, i
  // the monitor i - 1 (GetVideoDeviceList(i) names it).
  camera->SetDeviceType(kodtDesktop);
  // Without an X display (DISPLAY unset or unreachable) the desktop is empty.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (camera->GetDesktopRect().IsEmpty()) {
    if (!display.empty())
      std::fprintf(stderr, "no X display: %s does not answer\n", display.c_str());
    else
      std::fputs("no X display: DISPLAY is not set\n", stderr);
    camera->Free();
    return 1;
  }
  // Device 0 is the whole desktop, so the count is one more than the monitors.
  const int monitors = camera->GetVideoDeviceCount() - 1;
  if (monitor < 0 || monitor > monitors) {
    std::fprintf(stderr, "no monitor %d: display %s has %d monitor%s (0 is the whole desktop)\n", monitor,
                 display.c_str(), monitors, monitors == 1 ? "" : "s");
    camera->Free();
    return 1;
  }
  camera->SetVideoDeviceIndex(monitor);
  // GetVideoDeviceList(i) ends with the size ("Desktop 1920x1080"). It names
  // a monitor by the display's own number, counted from 0 ("Monitor 0" is
  // device 1); this program counts monitors from 1, as MONITOR does.
  const std::string device = camera->GetVideoDeviceList(monitor);
  const std::string size = device.substr(device.rfind(' ') + 1);
  if (monitor == 0)
    std::printf("capturing the whole desktop (%s)\n", size.c_str());
  else
    std::printf("capturing monitor %d of %d (%s)\n", monitor, monitors, size.c_str());
  // SetDesktopMode(kodmRect) with SetDesktopRect, or kodmWindow with
  // SetDesktopWindowHandle, would capture a part instead.
  camera->SetDesktopZoomPercent(50);  // frames at half the captured size
  camera->SetFramePerSec(10);

  std::atomic<int> frames{0}, width{0}, height{0};
  // The camera's drawing thread, once per frame: no controls here.
  camera->SetOnGetImage([&](TObject*, TKoxBitmap* Frame) {
    width = Frame->Width();
    height = Frame->Height();
    ++frames;
  });

  QWidget window;
  window.setWindowTitle("Kelvora: the desktop");
  auto* layout = new QVBoxLayout(&window);
  auto* view = new TKoCamView(nullptr);
  view->SetVideoSource(camera);
  view->SetTitle("Desktop");
  KoxEmbedControl(view, &window);
  layout->addWidget(KoxNativeWidget(view));
  window.resize(640, 400);
  window.show();
  camera->PlayVideoStream();

  int status = 0;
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
  std::printf("%d frames of %d x %d arrived\n", frames.load(), width.load(), height.load());

  camera->Abort();
  camera->WaitForVideo();
  view->Free();
  camera->Free();
  return status;
}
