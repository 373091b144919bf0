// UI framework stand-in, Qt only: lets a Qt host application reach the native
// widget of any Kelvora control and place controls into its own widgets.
// Main thread only.
#pragma once

#include <QWidget>

#include "fmx/Controls.h"

namespace kelvora {

// The control's widget (a window for a form), or nil once the widget is gone.
QWidget* KoxNativeWidget(TControl* Control);

// Makes Control's widget a child of Host, at the control's bounds; the
// control then counts as placed and paints there. Host's layouts may manage
// its geometry. A nil Host takes the widget out again.
void KoxEmbedControl(TControl* Control, QWidget* Host);

// Call before the host makes its QApplication. Qt aborts the process when it
// finds no display, or one that does not answer; unless a platform is named
// (QT_QPA_PLATFORM, or -platform among Argv) or Wayland is (WAYLAND_DISPLAY),
// windows are drawn off screen instead, where nobody sees them, when the X
// display (DISPLAY, or -display among Argv) is unset, empty, or does not
// answer within five seconds. True when that was chosen. A program
// that makes its own QApplication without this call sets
// QT_QPA_PLATFORM=offscreen itself where there is no display.
bool KoxDrawOffScreenWithoutDisplay(int Argc = 0, char** Argv = nullptr);

// Windows virtual-key code of a Qt key (US layout for shifted symbols); 0 for
// keys without one.
Word KoxVirtualKeyFromQt(int Key, Qt::KeyboardModifiers Modifiers);
TShiftState KoxShiftStateFromQt(Qt::KeyboardModifiers Modifiers, Qt::MouseButtons Buttons);

}  // namespace kelvora
