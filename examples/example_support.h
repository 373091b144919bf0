// What every example does the same way: it finds a display before Qt needs
// one, and a camera of it that fails says why and ends the program.
#pragma once

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/fmxZkoCamera.h"
#include "fmx/qt/FmxQt.h"

namespace example {

// Qt aborts the process when it finds no display for its window: without
// one, the window is drawn off screen and the program says so. Call before
// the QApplication is made.
inline void DrawOffScreenWithoutDisplay(int argc, char** argv) {
  if (!kelvora::KoxDrawOffScreenWithoutDisplay(argc, argv)) return;
  const char* name = std::strrchr(argv[0], '/');
  std::fprintf(stderr, "%s: no display found; drawing off screen, where the window is not visible\n",
               name ? name + 1 : argv[0]);
}

// Prints each end of Camera's stream on standard error, with the camera's
// reason (LastError()) for a failure; a failure also ends the event loop with
// Status 1, since the camera has nothing more to show. Who names the camera
// (empty for a program's only one) comes first. Stopping the camera raises
// the event too: clear OnEndVideoStream before Abort().
inline void ReportCameraEnd(kelvora::TKoCamera* Camera, const std::string& Who, int& Status) {
  Camera->OnEndVideoStream = [Camera, Who, &Status](kelvora::TObject*, kelvora::Integer End) {
    const std::string prefix = Who.empty() ? std::string() : Who + ": ";
    const std::string why = End != 0 ? Camera->LastError() : std::string();
    std::fprintf(stderr, "%sthe stream ended (status %d)%s%s\n", prefix.c_str(), int(End),
                 why.empty() ? "" : ": ", why.c_str());
    if (End == 0) return;
    Status = 1;
    QCoreApplication::quit();
  };
}

}  // namespace example
