// Example 4: sender -> media server -> receiver. The sender pushes its
// camera's frames to the server, addressed to the receiver's GUID; the
// receiver polls the server for what is addressed to it. Neither needs to
// reach the other, only the server (one TCP port, its HTTPPort).
//
//   example_media_server URL [MS [PORT]]
//
// PORT is the server's port (8080 by default). With MS the program quits
// after MS milliseconds; its exit status is 0 when the view showed video.
// A camera that fails, or a server that cannot listen on its port, ends it
// at once (exit status 1), saying why.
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
#include "streaming/fmxZkoMediaServer.h"  // TKoMediaServer: relays between parties
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

using namespace kelvora;

// Every party is known by a GUID. Make your own (uuidgen) for each party.
const char* const kSenderGUID = "{6F9619FF-8B86-D011-B42D-00C04FC964F1}";
const char* const kReceiverGUID = "{6F9619FF-8B86-D011-B42D-00C04FC964F2}";

int main(int argc, char** argv) {
  example::DrawOffScreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  const char* usage = "usage: example_media_server URL [MS [PORT]]";
  if (argc < 2) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  int quitAfter = -1;
  if (argc > 2 && !example::ReadMilliseconds(argv[0], usage, argv[2], quitAfter)) return 2;
  Word port = 8080;
  if (argc > 3 && !example::ReadPort(argv[0], usage, argv[3], port)) return 2;

  // ---- the server: senders push and receivers poll on its HTTP port (TCP)
  auto* server = new TKoMediaServer(nullptr);
  server->SetHTTPPort(port);
  // Raised on the main thread when the port cannot be listened on (another
  // program holds it, say); the server is then inactive.
  int status = 0;
  server->OnError = [port, &status](TKoMediaServer*, TKoProtocol) {
    std::fprintf(stderr, "server: cannot listen on port %d\n", int(port));
    status = 1;
    QCoreApplication::quit();
  };
  server->SetHTTPActive(true);

  // ---- the receiver polls the server (pull mode) as the user kReceiverGUID
  auto* receiver = new TKoCamReceiver(nullptr);
  receiver->SetProtocol(kopTCP);
  receiver->SetTCPConnectionType(kotcpReceiverToSender);
  receiver->SetGUIDMy(kReceiverGUID);
  TKoSenderItemEx* poll = receiver->Senders()->Add();  // whom to poll: the server
  poll->SenderHost = "127.0.0.1";
  poll->SenderPort = port;
  receiver->SetActive(true);

  auto* view = new TKoCamView(nullptr);
  view->SetTitle("Relayed by a media server");
  view->SetVideoSource(receiver);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  KoxEmbedControl(view, &window);
  layout->addWidget(KoxNativeWidget(view));
  window.resize(640, 480);
  window.show();

  // ---- the sender pushes to the server, every packet addressed to the receiver
  auto* camera = new TKoCamera(nullptr);
  camera->SetURL(argv[1]);
  example::ReportCameraEnd(camera, "camera", status);
  auto* sender = new TKoCamSender(nullptr);
  sender->SetProtocol(kopTCP);
  sender->SetReceiverHost("127.0.0.1");
  sender->SetReceiverPort(port);
  sender->SetUseGUID(true);  // packets carry GUIDs: the server routes by them
  sender->SetGUIDFrom(kSenderGUID);
  sender->SetGUIDTo(kReceiverGUID);
  sender->SetEncoding(koetJPEG);
  sender->SetVideoSource(camera);
  sender->SetActive(true);
  camera->PlayVideoStream();

  if (quitAfter >= 0) {
    QTimer::singleShot(quitAfter, [&] {
      status = view->IsVideoPresent() ? 0 : 1;
      app.quit();
    });
  }
  app.exec();

  // Stop the camera, free the sender, the view and the receiver, then the
  // server and the camera. Stopping raises the camera's end event too.
  camera->OnEndVideoStream = nullptr;
  server->OnError = nullptr;
  camera->Abort();
  camera->WaitForVideo();
  sender->Free();
  view->Free();
  receiver->Free();
  server->Free();
  camera->Free();
  return status;
}
