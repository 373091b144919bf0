// kelvora-viewer: the suite's main program. Until views exist it opens a
// window with a test card painted through the framework layer's canvas
// (colour bars, a grid, a circle, the name), which also checks that the
// layer paints on this display. Options: see Usage below.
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

void Usage(FILE* To) {
  std::fputs(
      "usage: kelvora-viewer [--screenshot FILE] [--quit-after MS] [Qt options]\n"
      "\n"
      "Opens a window with the Kelvora test card and runs until the window is\n"
      "closed (or the program is stopped with Ctrl+C).\n"
      "\n"
      "  --screenshot FILE  save the window's picture (PNG, JPEG or BMP by the\n"
      "                     name) and quit, after --quit-after or one second\n"
      "  --quit-after MS    quit after MS milliseconds\n"
      "  -h, --help         show this text and quit\n"
      "  Qt's own options (-platform offscreen, -display :1, ...) are passed on.\n"
      "\n"
      "Without a display (DISPLAY and WAYLAND_DISPLAY unset, no -platform or\n"
      "QT_QPA_PLATFORM) the window is drawn off screen, where nobody sees it:\n"
      "use --screenshot, or scripts/run.sh, which starts a private Xvfb display.\n",
      To);
}

bool HasArgument(int argc, char** argv, const char* Name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], Name) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string screenshot;
  long quitAfter = -1;
  // Read before the application object exists, which needs a display: help
  // must work anywhere, and without a display the platform falls back to
  // drawing off screen (as the package does for its own application object).
  if (HasArgument(argc, argv, "--help") || HasArgument(argc, argv, "-h")) {
    Usage(stdout);
    return 0;
  }
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
      !HasArgument(argc, argv, "-platform") && !HasArgument(argc, argv, "--platform")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::fputs(
        "kelvora-viewer: no display found; drawing off screen, where the window is not visible "
        "(see --help)\n",
        stderr);
  }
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
        Usage(stderr);
        return 2;
      }
    } else {
      std::fprintf(stderr, "kelvora-viewer: unknown option %s\n\n", a.toLocal8Bit().constData());
      Usage(stderr);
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
