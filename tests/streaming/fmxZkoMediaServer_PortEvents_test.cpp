// The media server's port events under quick switching: ports switched on and
// at once off (or on again), restarted, and the server freed at once. Each
// port thread's OnStart and OnStop pair up: a port that reported OnStart
// reports one OnStop when switched off, one switched off before it reported
// OnStart reports neither, and freeing the server (by delete or Free())
// raises no event at all.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../support/pump.h"
#include "fmxZkoMediaServer_support.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora {
namespace {

using namespace test;

// What a row does to both ports, in order.
enum class TStep {
  On,       // switches them on
  Off,      // switches them off
  Restart,  // restarts them (as a change of the group limit does)
  Started,  // waits until both have reported OnStart (or OnError)
  Pause,    // none, a yield or a short sleep, by round: the step after meets the port thread anywhere
  Free,     // frees the server, by delete or Free() by round
};
using enum TStep;

struct TEventsCase {
  const char* Name;
  std::vector<TStep> Steps;
};
void PrintTo(const TEventsCase& C, std::ostream* Os) { *Os << C.Name; }

// The events of one port, in order: 'S' OnStart, 'T' OnStop, 'E' OnError.
struct TPortLog {
  bool Wanted = false;  // the test has switched the port on (and not off since)
  std::string Events;
  int UnwantedStarts = 0;  // OnStart raised while the port was switched off
  bool Reported() const { return !Events.empty() && (Events.back() == 'S' || Events.back() == 'E'); }
};

// True when the starts and stops alternate, beginning with a start (errors
// aside); Closed: and every start has had its stop.
bool Paired(const std::string& Events, bool Closed) {
  size_t n = 0;
  for (char e : Events) {
    if (e == 'E') continue;
    if (e != (n % 2 == 0 ? 'S' : 'T')) return false;
    ++n;
  }
  return !Closed || n % 2 == 0;
}

class MediaServerPortEventsThreads : public ::testing::TestWithParam<TEventsCase> {};

TEST_P(MediaServerPortEventsThreads, EachStartReportedEndsWithOneStop) {
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bool freeing = false;
    int duringFreeing = 0, offMainThread = 0;
    TPortLog logs[2];  // HTTP, datagrams
    auto* server = new TKoMediaServer(nullptr);
    server->SetHTTPPort(FreeTcpPort());
    server->SetUDPPort(FreeLoopbackPort(SOCK_DGRAM));
    auto record = [&](TKoProtocol P, char E) {
      if (freeing) ++duringFreeing;
      if (!TThread::IsMainThread()) ++offMainThread;
      TPortLog& log = logs[P == kopUDP ? 1 : 0];
      if (E == 'S' && !log.Wanted) ++log.UnwantedStarts;
      log.Events += E;
    };
    server->OnStart = [&](TKoMediaServer*, TKoProtocol P) { record(P, 'S'); };
    server->OnStop = [&](TKoMediaServer*, TKoProtocol P) { record(P, 'T'); };
    server->OnError = [&](TKoMediaServer*, TKoProtocol P) { record(P, 'E'); };
    auto switchPorts = [&](bool On) {
      // Each port as it is switched: the other may still report meanwhile.
      logs[0].Wanted = On;
      server->SetHTTPActive(On);
      logs[1].Wanted = On;
      server->SetUDPActive(On);
    };
    // The events come on the main thread (counted when not), which frees the
    // server: whatever is raised from here on comes from within the freeing.
    auto freeServer = [&] {
      freeing = true;
      if (round % 2 == 0)
        delete server;
      else
        TObject::Free(server);
      server = nullptr;
    };

    for (TStep step : GetParam().Steps) {
      switch (step) {
        case On:
          switchPorts(true);
          break;
        case Off:
          switchPorts(false);
          break;
        case Restart:
          server->SetMaxGroupCount(server->MaxGroupCount() + 1);
          break;
        case Started:
          EXPECT_TRUE(PumpUntil([&] { return logs[0].Reported() && logs[1].Reported(); }))
              << "HTTP port: " << logs[0].Events << ", datagram port: " << logs[1].Events;
          break;
        case Pause:
          if (round % 4 == 1) std::this_thread::yield();
          if (round % 4 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (round % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(3));
          break;
        case Free:
          freeServer();
          break;
      }
    }
    if (server) {
      // Switched off, every start reported has had its stop.
      switchPorts(false);
      CheckSynchronize(0);
      for (const TPortLog& log : logs) {
        EXPECT_TRUE(Paired(log.Events, true)) << log.Events;
      }
      const std::string before = logs[0].Events + "|" + logs[1].Events;
      freeServer();
      EXPECT_EQ(logs[0].Events + "|" + logs[1].Events, before) << "the ports switched off reported after";
    }
    CheckSynchronize(0);
    EXPECT_EQ(duringFreeing, 0) << "events raised while the server was being freed";
    EXPECT_EQ(offMainThread, 0) << "port events raised off the main thread";
    for (const TPortLog& log : logs) {
      EXPECT_TRUE(Paired(log.Events, false)) << log.Events;
      EXPECT_EQ(log.UnwantedStarts, 0) << "OnStart of a port switched off before it started: " << log.Events;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switch, MediaServerPortEventsThreads,
    ::testing::Values(TEventsCase{"OnThenOff", {On, Pause, Off}},
                      TEventsCase{"OnOffOn", {On, Pause, Off, Pause, On, Pause}},
                      TEventsCase{"StartedThenOffOn", {On, Started, Off, On, Pause}},
                      TEventsCase{"FreedAfterOn", {On, Pause, Free}},
                      TEventsCase{"FreedAfterOnOffOn", {On, Pause, Off, On, Pause, Free}},
                      TEventsCase{"RestartedAtOnceThenOff", {On, Pause, Restart, Pause, Off}},
                      TEventsCase{"RestartedAtOnceThenFreed", {On, Pause, Restart, Pause, Free}},
                      TEventsCase{"StartedRestartedThenOff", {On, Started, Restart, Pause, Off}},
                      TEventsCase{"StartedRestartedThenFreed", {On, Started, Restart, Pause, Free}}),
    [](const auto& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kelvora
