// Test helper: creates the GUI application once, on the main thread, and
// keeps it for the life of the test program.
#include "support/app.h"

#include <QApplication>
#include <cstdlib>

namespace kelvora::test {

void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  // Tests draw off screen unless told otherwise, so they need no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "kelvora-test";
  static char* argv[] = {name, nullptr};
  // Never deleted: Qt's own globals outlive static destruction order here.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

}  // namespace kelvora::test

// The leak checker of this compiler misreads the dynamic TLS blocks of the
// plugins Qt loads at run time and crashes while scanning them; tracking
// __tls_get_addr is not needed to find leaks. Settings in ASAN_OPTIONS still
// apply on top of this.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
