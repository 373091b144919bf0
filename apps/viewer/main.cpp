// kelvora-viewer: the suite's main program. Until views exist it opens a
// window with a test card painted through the framework layer's canvas
// (colour bars, a grid, a circle, the name), which also checks that the
// layer paints on this display.
//
//   kelvora-viewer [--screenshot FILE] [--quit-after MS]
//
// --screenshot saves the window's picture (PNG, JPEG or BMP by the name) and
// then quits (after --quit-after, or one second); --quit-after alone quits.
#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fmx/Forms.h"
#include "rtl/Timers.h"

namespace {

using namespace kelvora;

// The test card, laid out on the client area so any size works: seven bars
// over the top 60%, a grid on a dark ground below, a circle at the centre
// and the name in the bottom fifth.
class TTestCardForm : public TForm {
public:
  static constexpr TAlphaColor kBars[7] = {0xFFFFFFFF, 0xFFFFFF00, 0xFF00FFFF, 0xFF00FF00,
                                           0xFFFF00FF, 0xFFFF0000, 0xFF0000FF};

  explicit TTestCardForm(TComponent* AOwner) : TForm(AOwner) {
    SetCaption("Kelvora viewer");
    SetClientWidth(800);
    SetClientHeight(600);
    SetFormPosition(TFormPosition::ScreenCenter);
    OnResize = [this](TObject*) { Repaint(); };
  }

protected:
  void Paint() override {
    TCanvas* c = Canvas();
    const Single w = Width(), h = Height();
    const Single barsBottom = h * 0.6f;
    c->Fill()->SetKind(TBrushKind::Solid);
    for (int i = 0; i < 7; ++i) {
      c->Fill()->SetColor(kBars[i]);
      c->FillRect(RectF(w * i / 7, 0, w * (i + 1) / 7, barsBottom), 1);
    }
    c->Fill()->SetColor(0xFF202020);
    c->FillRect(RectF(0, barsBottom, w, h), 1);

    c->Stroke()->SetKind(TBrushKind::Solid);
    c->Stroke()->SetColor(0xFF707070);
    c->Stroke()->SetThickness(2);
    for (Single x = 40; x < w; x += 40) c->DrawLine(PointF(x, barsBottom), PointF(x, h), 1);
    for (Single y = barsBottom + 40; y < h; y += 40) c->DrawLine(PointF(0, y), PointF(w, y), 1);

    const Single r = h * 0.3f;
    c->Stroke()->SetColor(TAlphaColors::White);
    c->Stroke()->SetThickness(4);
    c->DrawEllipse(RectF(w / 2 - r, h / 2 - r, w / 2 + r, h / 2 + r), 1);

    c->Fill()->SetColor(TAlphaColors::White);
    c->Font()->SetFamily("Tahoma");
    c->Font()->SetSize(h / 10);
    c->Font()->SetStyle({fsBold});
    c->FillText(RectF(0, h * 0.8f, w, h), "Kelvora", false, 1, {}, TTextAlign::Center, TTextAlign::Center);
  }
};

void Usage() { std::fprintf(stderr, "usage: kelvora-viewer [--screenshot FILE] [--quit-after MS]\n"); }

}  // namespace

int main(int argc, char** argv) {
  std::string screenshot;
  long quitAfter = -1;
  QApplication app(argc, argv);  // takes Qt's own options (-platform ...) out of argv
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString a = args.at(i);
    if (a == QLatin1String("--screenshot") && i + 1 < args.size()) {
      screenshot = args.at(++i).toStdString();
    } else if (a == QLatin1String("--quit-after") && i + 1 < args.size()) {
      bool ok = false;
      quitAfter = args.at(++i).toLong(&ok);
      if (!ok || quitAfter < 0) {
        Usage();
        return 2;
      }
    } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }

  Application->Initialize();
  Application->SetTitle("Kelvora");
  auto* form = Application->CreateForm<TTestCardForm>();

  int status = 0;
  // The framework timer fires through the main thread's queue, which the
  // application's event loop drains.
  TTimer quitTimer(nullptr);
  if (!screenshot.empty() || quitAfter >= 0) {
    quitTimer.OnTimer = [&](TObject*) {
      quitTimer.SetEnabled(false);
      if (!screenshot.empty()) {
        try {
          form->MakeScreenshot()->SaveToFile(screenshot);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "kelvora-viewer: %s\n", e.what());
          status = 1;
        }
      }
      Application->Terminate();
    };
    // An interval of 0 would stop the timer; 1 ms is "at once".
    quitTimer.SetInterval(uint32_t(quitAfter >= 0 ? std::clamp(quitAfter, 1L, 86400000L) : 1000L));
    quitTimer.SetEnabled(true);
  }
  Application->Run();
  // The window goes while the application that owns its widget still exists.
  form->Free();
  return status;
}
