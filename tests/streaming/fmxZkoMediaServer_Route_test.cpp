// The README's routes through a media server, with the real components: a
// sender pushes numbered frames to the server over TCP, HTTP or datagrams,
// addressed to a receiver's GUID, and that receiver polls the server and
// shows them.
#include <gtest/gtest.h>

#include <memory>

#include "../support/pump.h"
#include "fmxZkoMediaServer_support.h"
#include "stream_support.h"
#include "streaming/fmxZkoMediaServer.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

namespace kelvora {
namespace {

using namespace test;

const std::string kReceiverGUID = "{0000AB01-0000-0000-0000-000000000001}";

struct TServerFree {
  void operator()(TKoMediaServer* S) const { TObject::Free(S); }
};

struct TRoute {
  TKoProtocol Protocol;
  const char* Name;
};
void PrintTo(const TRoute& R, std::ostream* Os) { *Os << R.Name; }

class MediaServerRouteThreads : public ::testing::TestWithParam<TRoute> {};

TEST_P(MediaServerRouteThreads, FramesPushedToTheServerReachAPollingReceiver) {
  const TKoProtocol protocol = GetParam().Protocol;
  std::unique_ptr<TKoMediaServer, TServerFree> server(new TKoMediaServer(nullptr));
  const Word udpPort = FreeLoopbackPort(SOCK_DGRAM);
  const Word httpPort = FreeTcpPort();
  int started = 0;
  server->OnStart = [&](TKoMediaServer*, TKoProtocol) { ++started; };
  server->SetHTTPPort(httpPort);
  server->SetUDPPort(udpPort);
  server->SetHTTPActive(true);
  server->SetUDPActive(true);
  ASSERT_TRUE(PumpUntil([&] { return started == 2; }));

  TNumberView view;
  TKoCamReceiver r(nullptr);
  r.SetTCPConnectionType(kotcpReceiverToSender);
  r.SetProtocol(kopTCP);
  r.SetGUIDMy(kReceiverGUID);
  r.SetReceiveMediaTypes({komtVideo});
  TKoSenderItemEx* item = r.Senders()->Add();
  item->SenderHost = "127.0.0.1";
  item->SenderPort = httpPort;
  r.RegisterCamView(&view);
  r.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return r.State() == komsConnect; }));

  TKoVideoSource src(nullptr);
  std::unique_ptr<TKoCamSender, TSenderFree> s(new TKoCamSender(nullptr));
  s->SetProtocol(protocol);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(protocol == kopUDP ? udpPort : httpPort);
  s->SetUseGUID(true);
  s->SetGUIDTo(kReceiverGUID);
  s->SetEncoding(koetJPEG);
  // Small datagrams: every frame goes in several parts.
  s->SetBufferSize(2048);
  s->SetVideoSource(&src);
  s->SetActive(true);
  {
    TCameraFeed camera(s.get(), &src, 0);
    EXPECT_TRUE(PumpUntil([&] { return view.Count() >= 3; }, std::chrono::seconds(60)))
        << view.Count() << " frames shown";
  }
  s->SetActive(false);
  s->SetVideoSource(nullptr);
  r.SetActive(false);
  r.UnRegisterCamView(&view);
}

INSTANTIATE_TEST_SUITE_P(Push, MediaServerRouteThreads,
                         ::testing::Values(TRoute{kopTCP, "Tcp"}, TRoute{kopHTTP, "Http"}, TRoute{kopUDP, "Udp"}),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kelvora
