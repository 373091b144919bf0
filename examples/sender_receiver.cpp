// Example 3: a camera's frames sent over TCP by a sender and shown by a
// receiver's view, both in this program (in practice they live in two
// programs on two machines: the same code, split at the network).
//
//   example_sender_receiver URL [MS [PORT]]
//
// PORT is the receiver's TCP port (7777 by default). With MS the program
// quits after MS milliseconds; its exit status is 0 when the view showed video.
// A camera that fails, or a receiver that cannot listen on its port (or
// loses a connection), ends it at once (exit status 1), saying why.
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamView.h"
#include "example_support.h"
#include "fmx/qt/FmxQt.h"
#include "streaming/fmxZkoReceiver.h"  // TKoCamReceiver: accepts streams, a video source
#include "streaming/fmxZkoSender.h"    // TKoCamSender: streams a video source

using namespace kelvora;

int main(int argc, char** argv) {
  example::DrawOffScreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  const char* usage = "usage: example_sender_receiver URL [MS [PORT]]";
  if (argc < 2) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  int quitAfter = -1;
  if (argc > 2 && !example::ReadMilliseconds(argv[0], usage, argv[2], quitAfter)) return 2;
  Word port = 7777;
  if (argc > 3 && !example::ReadPort(argv[0], usage, argv[3], port)) return 2;

  // ---- the receiving side: listens on PORT; views bind to it like to a camera
  auto* receiver = new TKoCamReceiver(nullptr);
  receiver->SetProtocol(kopTCP);
  receiver->SetPort(port);
  // Raised on the main thread when the port cannot be listened on (another
  // program holds it, say) or a sender's connection to it breaks.
  int status = 0;
  receiver->OnConnectError = [port, &status](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) {
    std::fprintf(stderr, "receiver: port %d cannot be listened on, or a connection to it broke\n", int(port));
    status = 1;
    QCoreApplication::quit();
  };
  receiver->SetActive(true);

  auto* view = new TKoCamView(nullptr);
  view->SetTitle("Received over TCP");
  view->SetVideoSource(receiver);
  // The view's widget fills a plain Qt window.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  KoxEmbedControl(view, &window);
  layout->addWidget(KoxNativeWidget(view));
  window.resize(640, 480);
  window.show();

  // ---- the sending side: a camera, and a sender that pushes its frames
  auto* camera = new TKoCamera(nullptr);
  camera->SetURL(argv[1]);
  example::ReportCameraEnd(camera, "camera", status);
  auto* sender = new TKoCamSender(nullptr);
  sender->SetProtocol(kopTCP);
  sender->SetTCPConnectionType(kotcpSenderToReceiver);  // push: the sender connects
  sender->SetReceiverHost("127.0.0.1");
  sender->SetReceiverPort(port);
  sender->SetEncoding(koetJPEG);
  sender->SetVideoSource(camera);  // registers with the camera: it gets every frame
  // Connection events arrive on the main thread.
  sender->OnConnectError = [](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) {
    std::fputs("sender: the receiver cannot be reached\n", stderr);
  };
  sender->SetActive(true);
  camera->PlayVideoStream();

  if (quitAfter >= 0) {
    QTimer::singleShot(quitAfter, [&] {
      status = view->IsVideoPresent() ? 0 : 1;
      app.quit();
    });
  }
  app.exec();

  // Sources last: stop the camera, free the sender, the view, the receiver
  // and finally the camera. (Free in any other order is safe too.) Stopping
  // raises the camera's end event too.
  camera->OnEndVideoStream = nullptr;
  receiver->OnConnectError = nullptr;
  camera->Abort();
  camera->WaitForVideo();
  sender->Free();
  view->Free();
  receiver->Free();
  camera->Free();
  return status;
}
