// UI framework stand-in, Qt side: the widget behind every control, which
// turns Qt's events into the control's. Private to src/platform/fmx/qt.
// Main thread only.
#pragma once

#include <QEventLoop>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "fmx/Controls.h"

class QApplication;

namespace kelvora {

class TKoxWidget : public QWidget {
public:
  TKoxWidget(TControl* Control, bool IsWindow);
  ~TKoxWidget() override;
  // Cut before the control goes, so no event reaches it half-destroyed.
  void DetachControl() { FControl = nullptr; }
  TControl* Control() const { return FControl; }
  // Set while the control itself moves or resizes the widget.
  bool SettingGeometry = false;

protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

private:
  void GeometryChanged();
  TControl* FControl;
};

struct TControl::Impl {
  QPointer<TKoxWidget> Widget;
  std::unique_ptr<TCanvas> Canvas;
  bool Embedded = false;           // a host application's widget is the parent
  QPointer<QEventLoop> ModalLoop;  // a form's running ShowModal
};

// The GUI application, created when there is none (main thread only), with
// the hooks that drain the main thread's queue. Nil when the process has a
// non-widget application or this is not the main thread.
QApplication* KoxEnsureGuiApplication();

}  // namespace kelvora
