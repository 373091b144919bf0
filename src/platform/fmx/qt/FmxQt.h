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
// finds no display; with none at all (DISPLAY and WAYLAND_DISPLAY unset) and
// no platform named (QT_QPA_PLATFORM, or -platform among Argv), windows are
// drawn off screen instead, where nobody sees them. True when that was chosen.
bool KoxDrawOffScreenWithoutDisplay(int Argc = 0, char** Argv = nullptr);

// Windows virtual-key code of a Qt key (US layout for shifted symbols); 0 for
// keys without one.
Word KoxVirtualKeyFromQt(int Key, Qt::KeyboardModifiers Modifiers);
TShiftState KoxShiftStateFromQt(Qt::KeyboardModifiers Modifiers, Qt::MouseButtons Buttons);

}  // namespace kelvora
