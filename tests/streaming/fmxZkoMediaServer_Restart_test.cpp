// A restart of the media server beside a stream through it, with the real
// components: a sender pushes numbered frames to the server (over TCP or as
// datagrams) addressed to a receiver that polls the server, and the server
// restarts, asked for in each way it can be. The restart drops the server's
// tables and connections, yet the receiver's session goes on (its channels
// reconnect on their first try: the ports keep listening) and shows frames
// again without the application doing anything.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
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

const std::string kReceiverGUID = "{0000AB02-0000-0000-0000-000000000001}";

struct TRestartCase {
  const char* Name;
  TKoProtocol Push;  // how the sender reaches the server
  // Asks for the restart (Http, Udp: the server's ports).
  std::function<void(TKoMediaServer* Server, Word Http, Word Udp)> Ask;
};
void PrintTo(const TRestartCase& C, std::ostream* Os) { *Os << C.Name; }

// Sends the command until the server restarts (a datagram may be dropped;
// requests after the first are within MinRestartInterval of it).
void AskByCommandOver(TKoMediaServer* Server, Word Port, bool Datagram) {
  const Bytes ask = CmdPacket(*MakeCmd("KoS_RESTART_SERVER"), CreateGUID());
  ASSERT_TRUE(PumpUntil([&] {
    if (Datagram) {
      TDatagramTo(Port).Send(ask);
    } else {
      TWriter w(Port);
      w.Send(ask);
    }
    return PumpUntil([&] { return Server->RequestedRestarts() > 0; }, std::chrono::milliseconds(500));
  }));
}

class MediaServerRestartThreads : public MediaServerFixture,
                                  public ::testing::WithParamInterface<TRestartCase> {
protected:
  int Stopped = 0;  // main thread; outlives the server, whose events count to its end
};

TEST_P(MediaServerRestartThreads, APollingReceiversSessionOutlivesARestart) {
  Server->OnStop = [this](TKoMediaServer*, TKoProtocol) { ++Stopped; };
  Server->SetCmdOptions(TKoCmdOptions{kocpUseSystemCmd, kocpCmdResetServer});
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  const TKoSessionKey key = Server->GetSessionKey();

  TPollingReceiver r(Port, kReceiverGUID, true);
  ASSERT_TRUE(r.Start());

  TKoVideoSource src(nullptr);
  std::unique_ptr<TKoCamSender, TSenderFree> s(new TKoCamSender(nullptr));
  StartAddressedSender(s.get(), GetParam().Push, GetParam().Push == kopUDP ? udpPort : Port, kReceiverGUID,
                       &src);
  {
    TCameraFeed camera(s.get(), &src, 0);
    ASSERT_TRUE(PumpUntil([&] { return r.View.Count() >= 3; }, std::chrono::seconds(60)))
        << r.View.Count() << " frames shown before the restart";
    GetParam().Ask(Server, Port, udpPort);
    ASSERT_TRUE(PumpUntil([&] { return Stopped == 2 && Started.load() == 4; }, std::chrono::seconds(60)))
        << Stopped << " ports stopped, " << Started.load() << " started";
    // Frames the camera made after the restart, shown.
    const int mark = camera.Sent();
    size_t after = 0;
    EXPECT_TRUE(PumpUntil(
        [&] {
          const std::set<int> seen = r.View.Numbers();
          after = static_cast<size_t>(std::distance(seen.upper_bound(mark), seen.end()));
          return after >= 10;
        },
        std::chrono::seconds(60)))
        << after << " frames made after the restart shown";
  }
  EXPECT_EQ(r.Ends, 0);
  EXPECT_EQ(static_cast<int>(r.R.State()), static_cast<int>(komsConnect));
  EXPECT_EQ(Server->GetSessionKey(), key) << "a restart goes on with the session";
  s->SetActive(false);
  s->SetVideoSource(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Ask, MediaServerRestartThreads,
    ::testing::Values(
        TRestartCase{"CommandOverTcp", kopTCP,
                     [](TKoMediaServer* S, Word Http, Word) { AskByCommandOver(S, Http, false); }},
        TRestartCase{"CommandByDatagram", kopUDP,
                     [](TKoMediaServer* S, Word, Word Udp) { AskByCommandOver(S, Udp, true); }},
        TRestartCase{"ByTheApplication", kopTCP, [](TKoMediaServer* S, Word, Word) { S->RestartServer(); }}),
    [](const auto& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kelvora
