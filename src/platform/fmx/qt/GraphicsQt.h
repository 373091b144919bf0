// UI framework stand-in, Qt side: what sits behind TBitmap and TCanvas, and
// the conversions the other Qt files share. Private to src/platform/fmx/qt.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "fmx/Graphics.h"

namespace kelvora {

struct TBitmap::Impl {
  // Format_ARGB32: straight alpha, bytes B, G, R, A on this machine.
  QImage Image;
  std::unique_ptr<TCanvas> Canvas;
};

// Fill, stroke, font and clipping at SaveState time.
class TCanvasSaveState {
public:
  bool InUse = false;
  TBrush Fill{TBrushKind::Solid, 0};
  TStrokeBrush Stroke{TBrushKind::Solid, 0};
  TFont Font;
  bool HasClip = false;
  QPainterPath Clip;
};

struct TCanvas::Impl {
  // Exactly one target: a bitmap, or a control's widget.
  TBitmap* Bitmap = nullptr;
  QPointer<QWidget> Widget;

  std::unique_ptr<QPainter> OwnPainter;  // a bitmap scene's painter
  QPainter* Painter = nullptr;           // the open scene's painter, or nil
  int SceneCount = 0;

  // Clipping of the open scene, in canvas coordinates.
  bool HasClip = false;
  QPainterPath Clip;

  std::vector<std::unique_ptr<TCanvasSaveState>> States;

  // A control's paint event opens and closes the scene with its painter.
  void Attach(QPainter* painter);
  void Detach();
  void ApplyClip();
  void ResetScene();
};

std::unique_ptr<TCanvas> KoxNewBitmapCanvas(TBitmap* Bitmap);
std::unique_ptr<TCanvas> KoxNewWidgetCanvas(QWidget* Widget);

inline QColor KoxQColor(TAlphaColor c) { return QColor::fromRgba(c); }
inline QString KoxQString(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }
inline std::string KoxStdString(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), size_t(b.size()));
}
inline QRectF KoxQRectF(const TRectF& r) { return QRectF(r.Left, r.Top, r.Width(), r.Height()); }
inline TRectF KoxRectF(const QRectF& r) {
  return TRectF(Single(r.left()), Single(r.top()), Single(r.right()), Single(r.bottom()));
}
QFont KoxQFont(const TFont& Font);
// True when a QGuiApplication exists, which fonts need.
bool KoxHaveGuiApplication();

}  // namespace kelvora
