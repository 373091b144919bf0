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

struct TRoute {
  TKoProtocol Protocol;
  const char* Name;
};
void PrintTo(const TRoute& R, std::ostream* Os) { *Os << R.Name; }

class MediaServerRouteThreads : public MediaServerFixture, public ::testing::WithParamInterface<TRoute> {};

TEST_P(MediaServerRouteThreads, FramesPushedToTheServerReachAPollingReceiver) {
  const TKoProtocol protocol = GetParam().Protocol;
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);

  TPollingReceiver r(Port, kReceiverGUID);
  ASSERT_TRUE(r.Start());

  TKoVideoSource src(nullptr);
  std::unique_ptr<TKoCamSender, TSenderFree> s(new TKoCamSender(nullptr));
  StartAddressedSender(s.get(), protocol, protocol == kopUDP ? udpPort : Port, kReceiverGUID, &src);
  {
    TCameraFeed camera(s.get(), &src, 0);
    EXPECT_TRUE(PumpUntil([&] { return r.View.Count() >= 3; }, std::chrono::seconds(60)))
        << r.View.Count() << " frames shown";
  }
  s->SetActive(false);
  s->SetVideoSource(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Push, MediaServerRouteThreads,
                         ::testing::Values(TRoute{kopTCP, "Tcp"}, TRoute{kopHTTP, "Http"}, TRoute{kopUDP, "Udp"}),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kelvora
