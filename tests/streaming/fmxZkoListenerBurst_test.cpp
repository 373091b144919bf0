// A burst of connects at each kind of listener (a media server's port, a
// receiver taking pushed streams, a sender serving pulls): 20 clients, each
// from its own loopback address, open their connections all at once. Every
// connect completes on its first SYN (the listening socket's backlog holds
// the burst; a SYN dropped for a full backlog would be sent again a second
// later, which a connection's retransmission count shows), and the listener
// takes every one of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "../net/loopback.h"
#include "../support/pump.h"
#include "fmxZkoMediaServer_support.h"
#include "streaming/fmxZkoMediaServer.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

namespace kelvora::test {
namespace {

constexpr int kClients = 20;
constexpr int kEach = 20;
// Pool bounds wide enough for the burst: this is about accepting, not about
// who gives way.
constexpr Integer kPool = 512, kPoolPerAddress = 128;

// A listener under test, made and freed on the main thread.
class TBurstTarget {
public:
  virtual ~TBurstTarget() = default;
  virtual Word Port() = 0;
  // True once the listener has taken the connections (the main thread's
  // queue is served meanwhile).
  virtual bool TookAll(const std::vector<int>& Clients) = 0;
};

// A clear request on each connection is answered with "hmSN" only by a
// reader the listener started for it.
bool AllAnswered(const std::vector<int>& Clients) {
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::thread asker([&] {
    const Bytes ask = Request("CLRVD", CreateGUID());
    for (int s : Clients) {
      Bytes head;
      if (SendAll(s, ask) && RecvAll(s, head, 16) && std::string(head.begin(), head.begin() + 4) == "hmSN")
        answered.fetch_add(1);
    }
    done.store(true);
  });
  PumpUntil([&] { return done.load(); }, std::chrono::seconds(120));
  asker.join();
  EXPECT_EQ(answered.load(), int(Clients.size())) << "connections answered";
  return answered.load() == int(Clients.size());
}

class TServerTarget : public TBurstTarget {
public:
  TServerTarget() : FServer(new TKoMediaServer(nullptr)) {
    FServer->SetMaxConnections(kPool);
    FServer->SetMaxConnectionsPerAddress(kPoolPerAddress);
    FServer->OnStart = [this](TKoMediaServer*, TKoProtocol) { FStarted = true; };
    FPort = StartServerPort(FServer, true, [this] { return FStarted; });
    EXPECT_TRUE(FStarted);
  }
  ~TServerTarget() override { TObject::Free(FServer); }
  Word Port() override { return FPort; }
  bool TookAll(const std::vector<int>& Clients) override { return AllAnswered(Clients); }

private:
  TKoMediaServer* FServer;
  Word FPort = 0;
  bool FStarted = false;  // main thread
};

class TPullSenderTarget : public TBurstTarget {
public:
  TPullSenderTarget() : FSender(new TKoCamSender(nullptr)) {
    FSender->SetTCPConnectionType(kotcpReceiverToSender);
    FSender->SetMaxConnections(kPool);
    FSender->SetMaxConnectionsPerAddress(kPoolPerAddress);
    FSender->SetActive(true);
    EXPECT_TRUE(FSender->Active());
  }
  ~TPullSenderTarget() override {
    FSender->SetActive(false);
    FSender->Free();
  }
  Word Port() override { return FSender->ListenPort(); }
  bool TookAll(const std::vector<int>& Clients) override { return AllAnswered(Clients); }

private:
  TKoCamSender* FSender;
};

// A receiver taking pushed streams answers nothing: it says "connecting"
// for each connection its listener takes.
class TPushReceiverTarget : public TBurstTarget {
public:
  TPushReceiverTarget() {
    FPort = FreeTcpPort();
    FReceiver.SetProtocol(kopTCP);
    FReceiver.SetPort(FPort);
    FReceiver.SetMaxConnections(kPool);
    FReceiver.SetMaxConnectionsPerAddress(kPoolPerAddress);
    FReceiver.OnConnecting = [this](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++FTaken; };
    FReceiver.SetActive(true);
    // The session's own start says "connecting" once before any connection.
    EXPECT_TRUE(PumpUntil([this] { return FReceiver.State() == komsConnect && FTaken >= 1; }));
    FBefore = FTaken;
  }
  ~TPushReceiverTarget() override {
    FReceiver.SetActive(false);
    FReceiver.OnConnecting = nullptr;
  }
  Word Port() override { return FPort; }
  bool TookAll(const std::vector<int>& Clients) override {
    const bool all = PumpUntil([&] { return FTaken - FBefore >= int(Clients.size()); }, std::chrono::seconds(60));
    EXPECT_EQ(FTaken - FBefore, int(Clients.size())) << "connections taken";
    return all;
  }

private:
  TKoCamReceiver FReceiver{nullptr};
  Word FPort = 0;
  int FTaken = 0, FBefore = 0;  // main thread
};

struct TBurstCase {
  const char* Name;
  std::function<std::unique_ptr<TBurstTarget>()> Make;
};
void PrintTo(const TBurstCase& C, std::ostream* Os) { *Os << C.Name; }

class ListenerBurstThreads : public ::testing::TestWithParam<TBurstCase> {};

TEST_P(ListenerBurstThreads, EveryConnectOfABurstIsTakenOnItsFirstTry) {
  int somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  if (somaxconn < kClients * kEach) GTEST_SKIP() << "the system's backlog (" << somaxconn << ") is below the burst";
  std::unique_ptr<TBurstTarget> target = GetParam().Make();
  const Word port = target->Port();
  ASSERT_NE(port, 0);

  std::vector<int> clients;
  for (int i = 0; i < kEach; ++i)
    for (int c = 0; c < kClients; ++c) {
      // Not waited for: the whole burst is under way at once.
      const int s = ConnectFromHost(uint8_t(2 + c), port, false);
      ASSERT_GE(s, 0);
      clients.push_back(s);
    }
  // Each connect's outcome as it completes: a SYN sent again shows in the
  // connection's retransmissions.
  std::vector<bool> done(clients.size(), false);
  size_t connected = 0, retried = 0, failed = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        std::vector<pollfd> fds;
        std::vector<size_t> at;
        for (size_t i = 0; i < clients.size(); ++i)
          if (!done[i]) {
            fds.push_back({clients[i], POLLOUT, 0});
            at.push_back(i);
          }
        if (::poll(fds.data(), fds.size(), 100) > 0)
          for (size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            const int s = clients[at[k]];
            done[at[k]] = true;
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
            tcp_info info{};
            len = sizeof info;
            ::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len);
            if (error != 0)
              ++failed;
            else
              ++connected;
            if (info.tcpi_total_retrans > 0) ++retried;
          }
        return connected + failed == clients.size();
      },
      std::chrono::seconds(60)))
      << connected << " of " << clients.size() << " connected";
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(retried, 0u) << "connects that waited for a SYN to be sent again";
  for (int s : clients) {
    const int flags = ::fcntl(s, F_GETFL);
    ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    SetTimeouts(s, 60000);
  }
  EXPECT_TRUE(target->TookAll(clients));
  for (int s : clients) ::close(s);
  target.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ListenerBurstThreads,
    ::testing::Values(TBurstCase{"MediaServer", [] { return std::unique_ptr<TBurstTarget>(new TServerTarget); }},
                      TBurstCase{"PullSender", [] { return std::unique_ptr<TBurstTarget>(new TPullSenderTarget); }},
                      TBurstCase{"PushReceiver",
                                 [] { return std::unique_ptr<TBurstTarget>(new TPushReceiverTarget); }}),
    [](const auto& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kelvora::test
