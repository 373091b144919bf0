// A host application of the installed package: its own Qt window holding a
// Kelvora control, drawn off screen and read back; exit status 0 when the
// control painted and the package found libijl15.so in its private folder.
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <cstdio>

#include "fmx/Controls.h"
#include "fmx/qt/FmxQt.h"
#include "imaging/fmxZko_IJL.h"
#include "package.h"

namespace {

class TSwatch : public kelvora::TControl {
public:
  using kelvora::TControl::TControl;

protected:
  void Paint() override {
    Canvas()->Fill()->SetColor(kelvora::TAlphaColors::Blue);
    Canvas()->FillRect(LocalRect(), 1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (!kelvora::KoxPackageStarted()) {
    std::fprintf(stderr, "consumer: the package did not start\n");
    return 1;
  }
  if (!kelvora::IsIJL()) {
    std::fprintf(stderr, "consumer: the package did not find libijl15.so (lib/kelvora/)\n");
    return 1;
  }
  QWidget host;
  host.resize(60, 40);
  host.setStyleSheet("background: white");
  auto* swatch = new TSwatch(nullptr);
  swatch->SetBounds(10, 10, 20, 20);
  kelvora::KoxEmbedControl(swatch, &host);
  host.show();
  app.processEvents();
  const QImage shot = host.grab().toImage();
  const QColor inside = shot.pixelColor(20, 20);
  swatch->Free();
  if (inside != QColor(Qt::blue)) {
    std::fprintf(stderr, "consumer: the control painted %s, not blue\n", qPrintable(inside.name()));
    return 1;
  }
  std::printf("consumer: Kelvora control shown on Qt %s\n", qVersion());
  return 0;
}
