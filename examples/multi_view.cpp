// Example 2: a 2 x 2 multi-view, one camera per cell, whose cells follow the
// control's size through the multi-view's own layout properties.
//
//   example_multi_view URL1 [URL2 URL3 URL4] [MS]
//
// Fewer than four URLs are repeated. With MS (a number) the program quits
// after MS milliseconds; its exit status is 0 when every cell showed video.
// A camera that fails ends it at once (exit status 1), saying which and why.
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamMultiView.h"  // TKoCamMultiView: many sources in cells
#include "example_support.h"
#include "fmx/qt/FmxQt.h"

using namespace kelvora;

int main(int argc, char** argv) {
  example::DrawOffScreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  const char* usage = "usage: example_multi_view URL1 [URL2 URL3 URL4] [MS]";
  std::vector<std::string> urls;
  int quitAfter = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).find("://") != std::string::npos)
      urls.push_back(argv[i]);
    else if (!example::ReadMilliseconds(argv[0], usage, argv[i], quitAfter))
      return 2;
  }
  if (urls.empty()) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }

  QWidget window;
  window.setWindowTitle("Kelvora: 2 x 2 cameras");
  auto* layout = new QVBoxLayout(&window);

  auto* multiView = new TKoCamMultiView(nullptr);
  // The cells are laid out once for a 640 x 480 control. With ScaleViewers
  // on (the default) every cell keeps its share of the control when the
  // layout makes it larger or smaller: no grid code of our own.
  multiView->SetBounds(0, 0, 640, 480);
  multiView->SetScaleViewers(true);

  int status = 0;
  std::vector<TKoCamera*> cameras;
  for (int i = 0; i < 4; ++i) {
    auto* camera = new TKoCamera(nullptr);
    camera->SetURL(urls[i % urls.size()]);
    example::ReportCameraEnd(camera, "camera " + std::to_string(i + 1), status);
    cameras.push_back(camera);
    // One cell: its rectangle in the 640 x 480 layout, and its source.
    TKoCamViewItem* cell = multiView->Viewers()->AddItem();
    cell->SetBounds(TRectF((i % 2) * 320, (i / 2) * 240, (i % 2) * 320 + 320, (i / 2) * 240 + 240));
    cell->SetTitle("Camera " + std::to_string(i + 1));
    cell->SetVideoSource(camera);
  }

  KoxEmbedControl(multiView, &window);
  layout->addWidget(KoxNativeWidget(multiView));
  window.resize(800, 600);  // larger than the layout: the cells grow with it
  window.show();
  for (TKoCamera* camera : cameras) camera->PlayVideoStream();

  if (quitAfter >= 0) {
    QTimer::singleShot(quitAfter, [&] {
      for (int i = 0; i < multiView->Viewers()->Count(); ++i) {
        TKoCamView* cellView = multiView->Viewers()->GetItem(i)->Viewer();
        // Each cell shows video and has grown with the control.
        if (!cellView->IsVideoPresent() || cellView->Width() <= 320) status = 1;
      }
      app.quit();
    });
  }
  app.exec();

  // Stop every camera, free the multi-view (its cells let go of the
  // cameras), then the cameras. Stopping raises the end event too.
  for (TKoCamera* camera : cameras) camera->OnEndVideoStream = nullptr;
  for (TKoCamera* camera : cameras) camera->Abort();
  for (TKoCamera* camera : cameras) camera->WaitForVideo();
  multiView->Free();
  for (TKoCamera* camera : cameras) camera->Free();
  return status;
}
