// Standard error of a stretch of a test, with the package's debug notices
// switched on or off for it (KELVORA_DEBUG as at package start); the switch
// the process started with comes back at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/fmxZkoType.h"

namespace kelvora::test {

class TStderrCapture {
public:
  explicit TStderrCapture(bool DebugNotices) {
    if (const char* v = std::getenv("KELVORA_DEBUG")) FSaved = v;
    if (DebugNotices)
      ::setenv("KELVORA_DEBUG", "1", 1);
    else
      ::unsetenv("KELVORA_DEBUG");
    KoxDebugStartup();
    testing::internal::CaptureStderr();
  }
  ~TStderrCapture() {
    if (!FTaken) (void)Take();
  }
  // What was written since the start; ends the capture.
  std::string Take() {
    FTaken = true;
    std::string text = testing::internal::GetCapturedStderr();
    if (FSaved)
      ::setenv("KELVORA_DEBUG", FSaved->c_str(), 1);
    else
      ::unsetenv("KELVORA_DEBUG");
    KoxDebugStartup();
    return text;
  }

private:
  std::optional<std::string> FSaved;
  bool FTaken = false;
};

}  // namespace kelvora::test
