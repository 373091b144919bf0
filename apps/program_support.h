// What the viewer and the examples do the same way before their Qt
// application exists: find a display that answers (or draw off screen and
// say so), and read the numbers on their command lines strictly.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "fmx/qt/FmxQt.h"

namespace program {

// The name the program was started by, without its folder.
inline const char* Name(const char* Argv0) {
  const char* slash = std::strrchr(Argv0, '/');
  return slash ? slash + 1 : Argv0;
}

// Qt aborts the process when it finds no display, or one that does not
// answer: then the window is drawn off screen and the program says so on
// standard error, Hint ending the line. Call before the QApplication is made.
inline void DrawOffScreenWithoutDisplay(int argc, char** argv, const char* Hint = "") {
  if (!kelvora::KoxDrawOffScreenWithoutDisplay(argc, argv)) return;
  std::fprintf(stderr, "%s: no display found; drawing off screen, where the window is not visible%s\n",
               Name(argv[0]), Hint);
}

// Text as a whole number from 0 to Max, written in decimal digits and
// nothing else: "abc", "-5", "12ms" and a number past Max are refused, never
// read as 0 or cut to fit.
inline bool ReadNumber(std::string_view Text, long Max, long& Value) {
  if (Text.empty() || Text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  long v = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  if (error != std::errc() || end != Text.data() + Text.size() || v > Max) return false;
  Value = v;
  return true;
}

}  // namespace program
