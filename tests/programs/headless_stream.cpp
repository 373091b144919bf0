// A program with no Kelvora control, under a plain QApplication::exec() and
// without Application->Initialize(): a camera feeds a sender that pushes to a
// receiver over TCP on loopback, and a media server asked for a port that is
// already taken says so. Exits 0 once the receiver has had frames and the
// server reported its error (and is not active), 1 when either fails to
// happen within 20 s. Usage: headless_stream MJPEG_URL
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <cstdio>

#include "camera/fmxZkoCamera.h"
#include "foundation/fmxZkoMediaSource_Consumers.h"
#include "streaming/fmxZkoMediaServer.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

using namespace kelvora;

namespace {

// Counts the frames the receiver hands to its views.
class TFrameCounter : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap*, const TGUID&, Word, bool) override { ++Frames; }
  bool IsFullScreen() const override { return false; }
  std::atomic<int> Frames{0};
};

// A listening socket on any address: the port stays taken while it is open.
int Listen(uint16_t& Port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  Port = ntohs(a.sin_port);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fputs("usage: headless_stream MJPEG_URL\n", stderr);
    return 2;
  }
  uint16_t receiverPort = 0, busyPort = 0;
  const int probe = Listen(receiverPort);
  ::close(probe);
  const int busy = Listen(busyPort);
  if (probe < 0 || busy < 0) return 2;

  auto* camera = new TKoCamera(nullptr);
  camera->SetURL(argv[1]);
  auto* receiver = new TKoCamReceiver(nullptr);
  TFrameCounter counter;
  receiver->RegisterCamView(&counter);
  receiver->SetProtocol(kopHTTP);
  receiver->SetPort(receiverPort);
  receiver->SetActive(true);
  auto* sender = new TKoCamSender(nullptr);
  sender->SetProtocol(kopHTTP);
  sender->SetReceiverHost("127.0.0.1");
  sender->SetReceiverPort(receiverPort);
  sender->SetVideoSource(camera);
  sender->SetActive(true);
  camera->PlayVideoStream();

  auto* server = new TKoMediaServer(nullptr);
  bool serverError = false;
  server->OnError = [&](TKoMediaServer*, TKoProtocol) { serverError = true; };
  server->SetHTTPPort(busyPort);
  server->SetHTTPActive(true);

  int status = 1;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (counter.Frames.load() >= 5 && serverError && !server->HTTPActive()) {
      status = 0;
      app.quit();
    }
  });
  check.start(20);
  QTimer::singleShot(20000, [&] {
    std::fprintf(stderr, "headless_stream: %d frames received, server error %s, server active %s\n",
                 counter.Frames.load(), serverError ? "reported" : "not reported",
                 server->HTTPActive() ? "yes" : "no");
    app.quit();
  });
  app.exec();

  sender->Free();
  receiver->UnRegisterCamView(&counter);
  receiver->Free();
  camera->Abort();
  camera->WaitForVideo();
  camera->Free();
  server->Free();
  ::close(busy);
  if (status == 0) std::puts("headless_stream: frames streamed and the busy port reported");
  return status;
}
