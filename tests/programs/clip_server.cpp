// A local MJPEG camera for the program tests: serves the viewer's generated
// clip on 127.0.0.1 to any number of clients, prints its URL on one line and
// runs until SIGTERM or SIGINT.
#include <QGuiApplication>
#include <csignal>
#include <cstdio>

#include "ClipServer.h"
#include "ClipSource.h"

int main(int argc, char** argv) {
  // Signals are taken by sigwait below, not by their default action.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  QGuiApplication app(argc, argv);  // the clip's captions are drawn with Qt's fonts
  auto* clip = new kelvora::TClipSource(320, 240, 25);
  kelvora::TClipServer server(clip->Jpegs(), 25);
  if (clip->FrameCount() == 0 || !server.Start()) {
    std::fputs("clip_server: no clip or no port\n", stderr);
    return 1;
  }
  std::printf("%s\n", server.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  clip->Free();
  return 0;
}
