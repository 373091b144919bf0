// What every example does the same way: it finds a display before Qt needs
// one (as the viewer does), reads its numbers strictly, and a camera of it
// that fails says why and ends the program.
#pragma once

#include <QCoreApplication>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/fmxZkoCamera.h"
#include "fmx/qt/FmxQt.h"
#include "program_support.h"

namespace example {

// Without a display that answers, the window is drawn off screen and the
// program says so. Call before the QApplication is made.
using program::DrawOffScreenWithoutDisplay;

// Argument Text as What (MS, PORT, ...), a whole number from 0 to Max. When
// it is not one, the program's name, why and Usage go to standard error and
// the result is false: the example then exits with status 2.
inline bool ReadNumber(const char* Argv0, const char* Usage, const char* What, const char* Text, long Max,
                       long& Value) {
  if (program::ReadNumber(Text, Max, Value)) return true;
  std::fprintf(stderr, "%s: %s takes a number from 0 to %ld (%s is not)\n%s\n", program::Name(Argv0), What,
               Max, Text, Usage);
  return false;
}
// A time in milliseconds (MS), as QTimer takes it.
inline bool ReadMilliseconds(const char* Argv0, const char* Usage, const char* Text, int& Ms) {
  long v = 0;
  if (!ReadNumber(Argv0, Usage, "MS", Text, INT_MAX, v)) return false;
  Ms = int(v);
  return true;
}
// A TCP port (PORT); 0 lets the system pick one.
inline bool ReadPort(const char* Argv0, const char* Usage, const char* Text, kelvora::Word& Port) {
  long v = 0;
  if (!ReadNumber(Argv0, Usage, "PORT", Text, 65535, v)) return false;
  Port = kelvora::Word(v);
  return true;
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
