// A restart of the media server beside a stream through it, with the real
// components: a sender pushes numbered frames to the server (over TCP or as
// datagrams) addressed to a receiver that polls the server, and the server
// restarts, asked for in each way it can be. The restart drops the server's
// tables and connections, yet the receiver's session goes on (its channels
// reconnect on their first try: the ports keep listening) and shows frames
// again without the application doing anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <tuple>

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

// ---- a port stopped right after a restart ----

// True when a new listener could take Port now (a stream port as the server
// binds it, so connections left in TIME_WAIT do not count).
bool PortBindable(Word Port, bool Datagram) {
  const int s = ::socket(AF_INET, (Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  int on = 1;
  if (!Datagram) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(Port);
  const bool ok =
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (Datagram || ::listen(s, 1) == 0);
  ::close(s);
  return ok;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct TAskCase {
  const char* Name;
  // Asks the started server (ports Http, Udp) for a restart and returns once
  // it was done.
  std::function<void(TKoMediaServer* Server, Word Http, Word Udp)> Ask;
};
struct TStopCase {
  const char* Name;
  // Stops what the row stops; frees the server (and nulls it) when that is
  // what it stops.
  std::function<void(TKoMediaServer*& Server)> Stop;
  bool HttpFreed, UdpFreed;  // the ports the stop lets go
  // Before the restart (when given): a stop asked for by the server's own
  // handler, inside the restart.
  std::function<void(TKoMediaServer* Server)> Arm;
};
void PrintTo(const TAskCase& C, std::ostream* Os) { *Os << C.Name; }
void PrintTo(const TStopCase& C, std::ostream* Os) { *Os << C.Name; }

class MediaServerRestartStopThreads : public ::testing::TestWithParam<std::tuple<TAskCase, TStopCase>> {};

// A restart hands each port's listening socket to a new port thread; the
// stop (or the server's end) may come before, while or after that thread
// takes it up, and whoever holds it then closes it: the port is free a
// moment later, and the next round's server on the same ports starts.
TEST_P(MediaServerRestartStopThreads, TheRestartedPortIsFreeOnceStopped) {
  const TAskCase& ask = std::get<0>(GetParam());
  const TStopCase& stop = std::get<1>(GetParam());
  const Word http = FreeTcpPort(), udp = FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_NE(http, 0);
  ASSERT_NE(udp, 0);
  size_t baseline = 0;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<int> started{0}, failed{0};
    auto* server = new TKoMediaServer(nullptr);
    server->SetHTTPPort(http);
    server->SetUDPPort(udp);
    server->SetCmdOptions(TKoCmdOptions{kocpUseSystemCmd, kocpCmdResetServer});
    server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
    server->OnError = [&](TKoMediaServer*, TKoProtocol) { failed.fetch_add(1); };
    server->SetHTTPActive(true);
    server->SetUDPActive(true);
    const bool up = PumpUntil([&] { return started.load() == 2 || failed.load() > 0; });
    if (!up || failed.load() > 0) TObject::Free(server);
    ASSERT_TRUE(up);
    ASSERT_EQ(failed.load(), 0) << "a port the last round stopped is still bound";

    if (stop.Arm) stop.Arm(server);
    ask.Ask(server, http, udp);
    // The stop comes at once, or once the new threads may have begun, or
    // once the ports still on listen again: the stop meets the hand-over in
    // every order.
    if (round % 3 == 1) std::this_thread::yield();
    if (round % 3 == 2) {
      const int on = (server->HTTPActive() ? 1 : 0) + (server->UDPActive() ? 1 : 0);
      EXPECT_TRUE(PumpUntil([&] { return started.load() == 2 + on; }));
    }
    stop.Stop(server);
    EXPECT_TRUE(PumpUntil([&] {
      return (!stop.HttpFreed || PortBindable(http, false)) && (!stop.UdpFreed || PortBindable(udp, true));
    })) << "a port stopped after a restart stays bound";
    // A port still on stays bound.
    if (server && !stop.HttpFreed) {
      EXPECT_FALSE(PortBindable(http, false));
    }
    if (server && !stop.UdpFreed) {
      EXPECT_FALSE(PortBindable(udp, true));
    }
    if (server) TObject::Free(server);
    EXPECT_EQ(failed.load(), 0) << "a second thread tried to open a port the first still held";
    if (round == 0) baseline = OpenDescriptors();
  }
  // Nothing held beyond what the first round left: no socket open (nor one
  // closed twice, which would have closed another's descriptor).
  size_t now = 0;
  EXPECT_TRUE(PumpUntil([&] { return (now = OpenDescriptors()) <= baseline; }))
      << now << " descriptors open, " << baseline << " after the first round";
}

const TAskCase kAsks[] = {
    {"ByProperty",
     [](TKoMediaServer* S, Word, Word) {
       // A change of the group limit restarts the active ports.
       S->SetMaxGroupCount(S->MaxGroupCount() + 1);
     }},
    {"CommandOverTcp", [](TKoMediaServer* S, Word Http, Word) { AskByCommandOver(S, Http, false); }},
    {"CommandByDatagram", [](TKoMediaServer* S, Word, Word Udp) { AskByCommandOver(S, Udp, true); }},
};
const TStopCase kStops[] = {
    {"HttpOff", [](TKoMediaServer*& S) { S->SetHTTPActive(false); }, true, false, nullptr},
    {"UdpOff", [](TKoMediaServer*& S) { S->SetUDPActive(false); }, false, true, nullptr},
    {"ServerFreed",
     [](TKoMediaServer*& S) {
       TObject::Free(S);
       S = nullptr;
     },
     true, true, nullptr},
};
// The server's own OnStop handler switches the port within the restart (one
// way of asking for it is enough).
const TStopCase kStopsByHandler[] = {
    {"HttpOffByItsOnStop", [](TKoMediaServer*&) {}, true, false,
     [](TKoMediaServer* S) {
       S->OnStop = [](TKoMediaServer* Sender, TKoProtocol P) {
         if (P == kopHTTP) Sender->SetHTTPActive(false);
       };
     }},
    {"HttpOnAgainByItsOnStopThenOff",
     [](TKoMediaServer*& S) {
       S->OnStop = nullptr;
       S->SetHTTPActive(false);
     },
     true, false,
     [](TKoMediaServer* S) {
       S->OnStop = [](TKoMediaServer* Sender, TKoProtocol P) {
         if (P == kopHTTP) Sender->SetHTTPActive(true);
       };
     }},
};

std::string RowName(const ::testing::TestParamInfo<std::tuple<TAskCase, TStopCase>>& I) {
  return std::string(std::get<0>(I.param).Name) + "_" + std::get<1>(I.param).Name;
}

INSTANTIATE_TEST_SUITE_P(AskThenStop, MediaServerRestartStopThreads,
                         ::testing::Combine(::testing::ValuesIn(kAsks), ::testing::ValuesIn(kStops)),
                         RowName);
INSTANTIATE_TEST_SUITE_P(AskThenStopByHandler, MediaServerRestartStopThreads,
                         ::testing::Combine(::testing::Values(kAsks[0]),
                                            ::testing::ValuesIn(kStopsByHandler)),
                         RowName);

}  // namespace
}  // namespace kelvora
