// Relays held by a few peers: one connection or one address polling for many
// made-up GUIDs holds at most its share of the relays, and when every relay
// is live a new poller takes one from whoever serves the most clients, so a
// new receiver gets in beside a good stream whatever the hoard, and a good
// receiver polling its five kinds is one client that many one-relay
// addresses cannot push out. Each peer gets its own loopback address (Linux
// lets a client bind any of 127.0.0.0/8).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoMessages.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::test {
namespace {

// The bounds under test: a pool of 24, 4 a connection, 12 an address.
constexpr Integer kPool = 24, kPerConnection = 4, kPerAddress = 12;

TKoPeerAddress Address(uint8_t Host) {
  TKoPeerAddress a;
  a.Bytes[10] = a.Bytes[11] = 0xFF;
  a.Bytes[12] = 127;
  a.Bytes[15] = Host;
  return a;
}

// A receiver polling from 127.0.0.Host.
struct TPollerFrom : TPoller {
  TPollerFrom(Word Port, const TGUID& Me, uint8_t Host) : TPoller(Port, Me) {
    ::close(S);
    S = ConnectFromHostTimed(Host, Port);
  }
};

// One hoarding connection: polls video for each GUID and reads the answers
// (serving the main thread meanwhile, as an application does), so every poll
// was handled when it returns. Stays open (its relays live on) unless the
// server closed it.
struct THoarder {
  THoarder(Word Port, uint8_t Host, const std::vector<TGUID>& Guids, const char* Kind = "VDGET")
      : S(ConnectFromHostTimed(Host, Port)) {
    if (S < 0) return;
    Bytes all;
    for (const TGUID& g : Guids) {
      const Bytes r = Request(Kind, g);
      all.insert(all.end(), r.begin(), r.end());
    }
    (void)SendAll(S, all);  // the server may close it before the end
    bool closed = false;
    PumpUntil([&] {
      pollfd p{S, POLLIN, 0};
      Bytes pack;
      while (!closed && ::poll(&p, 1, 0) > 0) {
        if (RecvAll(S, pack, 16))
          ++Answers;
        else
          closed = true;
      }
      return closed || Answers >= Guids.size();
    });
  }
  ~THoarder() {
    if (S >= 0) ::close(S);
  }
  int S;
  size_t Answers = 0;
};

struct THoard {
  const char* Name;
  std::vector<uint8_t> Hosts;  // one address per entry
  int ConnectionsPerHost;
  int GuidsPerConnection;
};

void PrintTo(const THoard& H, std::ostream* Os) { *Os << H.Name; }

// The server with the bounds under test, and a good stream's pieces.
class MediaServerRelayPool : public MediaServerFixture {
protected:
  const TGUID Good = Guid(71), GoodSender = Guid(72), Late = Guid(73);

  void SetUp() override {
    MediaServerFixture::SetUp();
    Server->SetMaxRelays(kPool);
    Server->SetMaxRelaysPerConnection(kPerConnection);
    Server->SetMaxRelaysPerAddress(kPerAddress);
    // The good stream's connections wait for its next packets and polls
    // however long a hoard takes on a loaded machine: none loses its relay
    // to a time-out.
    LetConnectionsIdle(Server);
  }

  TGUID RandomGuid() {
    uint8_t b[16];
    for (auto& x : b) x = static_cast<uint8_t>(Rng());
    b[0] |= 1;
    return TGUID::FromBytes(b);
  }

  // A packet pushed over TCP to To arrives at its poller.
  bool Arrives(TWriter& W, TPoller& To, const std::string& Text) {
    TPacketDesc d;
    d.From = GoodSender;
    d.To = To.FMe;
    const Bytes packet = MakePacket(d, Of(Text));
    if (!W.Send(packet)) return false;
    bool got = false;
    PumpUntil([&] {
      const TReply r = To.Poll("VDGET");
      for (const TEntry& e : r.Entries) got = got || e.Data == packet;
      return got || !r.Ok;
    });
    return got;
  }

  std::mt19937_64 Rng{85};
};

class MediaServerRelayShares : public MediaServerRelayPool, public ::testing::WithParamInterface<THoard> {};

TEST_P(MediaServerRelayShares, ANewReceiverGetsARelayBesideAGoodStream) {
  const THoard& h = GetParam();
  Start();
  TPoller good(Port, Good);  // 127.0.0.1
  ASSERT_EQ(good.Poll("VDGET").Marker, "hmSN");
  TWriter sender(Port);
  ASSERT_TRUE(Arrives(sender, good, "before"));

  std::vector<std::unique_ptr<THoarder>> hoard;
  for (uint8_t host : h.Hosts)
    for (int c = 0; c < h.ConnectionsPerHost; ++c) {
      std::vector<TGUID> guids;
      for (int i = 0; i < h.GuidsPerConnection; ++i) guids.push_back(RandomGuid());
      hoard.push_back(std::make_unique<THoarder>(Port, host, guids));
      ASSERT_GE(hoard.back()->S, 0) << "127.0.0." << int(host);
    }
  // No address holds more than its share, nor the pool more than its bound.
  EXPECT_LE(Server->LiveRelayCount(), kPool);
  for (uint8_t host : h.Hosts) EXPECT_LE(Server->RelaysOfAddress(Address(host)), kPerAddress);
  // The good stream keeps its relay, and a new receiver (from the good
  // stream's address) gets one and its data.
  EXPECT_TRUE(Arrives(sender, good, "during"));
  TPoller late(Port, Late);
  EXPECT_EQ(late.Poll("VDGET").Marker, "hmSN");
  EXPECT_TRUE(Arrives(sender, late, "to the new receiver"));
  EXPECT_TRUE(Arrives(sender, good, "after"));
  EXPECT_LE(Server->LiveRelayCount(), kPool);
}

INSTANTIATE_TEST_SUITE_P(
    Hoard, MediaServerRelayShares,
    ::testing::Values(
        // Every GUID on one connection: it holds its share, the next poll
        // closes it.
        THoard{"OneConnection", {2}, 1, 3 * kPool},
        // Many connections from one address: the address holds its share.
        THoard{"ManyConnectionsOfOneAddress", {2}, 3 * kPool / kPerConnection, kPerConnection},
        // Many addresses fill the pool: the new poller takes from the
        // address holding the most.
        THoard{"ManyAddresses", {2, 3, 4, 5, 6, 7, 8, 9}, kPerAddress / kPerConnection, kPerConnection},
        // The new receiver's own address, over many connections: it takes
        // from the connection holding the most.
        THoard{"TheNewReceiversOwnAddress", {1}, 3 * kPool / kPerConnection, kPerConnection}),
    [](const ::testing::TestParamInfo<THoard>& I) { return std::string(I.param.Name); });

// ---- clients, not kinds ----

const char* const kKinds[] = {"VDGET", "ADGET", "UDGET", "CDGET", "FDGET"};

// What one hoarding address holds: made-up clients, each polling some of the
// five kinds, a kind on a connection of its own as a receiver does.
struct THolding {
  int Clients;
  int Kinds;
};

struct TClientHoard {
  const char* Name;
  // One entry per address (127.0.0.10 on); beside the good receiver's five
  // relays they fill the pool.
  std::vector<THolding> Addresses;
  // A new address's poll for a new client takes a relay (else it is refused).
  bool NewClientGetsIn;
  // When it does, the hoarding address it takes from (its index above).
  size_t TakenFrom;
};

void PrintTo(const TClientHoard& H, std::ostream* Os) { *Os << H.Name; }

std::vector<THolding> Fill(std::vector<THolding> First, int Singles) {
  for (int i = 0; i < Singles; ++i) First.push_back({1, 1});
  return First;
}

class MediaServerRelayClients : public MediaServerRelayPool,
                                public ::testing::WithParamInterface<TClientHoard> {};

// A good receiver polls its five kinds from one address; hoarding addresses
// fill the rest of the pool. Whatever the hoard, the good receiver keeps
// every relay and its data, and a relay is taken for a new client only from
// an address serving more clients than the new one's would.
TEST_P(MediaServerRelayClients, TheGoodReceiversKindsAreOneClient) {
  const TClientHoard& h = GetParam();
  // The relays' idle end waits for a clock that does not move: whatever the
  // machine's speed, no relay ends by itself and frees a place.
  Server->SetTickSource([] { return Int64{1000}; });
  Start();
  std::vector<std::unique_ptr<TPoller>> good;
  for (const char* kind : kKinds) {
    good.push_back(std::make_unique<TPoller>(Port, Good));  // 127.0.0.1
    ASSERT_EQ(good.back()->Poll(kind).Marker, "hmSN") << kind;
  }
  TWriter sender(Port);
  ASSERT_TRUE(Arrives(sender, *good[0], "before"));

  std::vector<std::unique_ptr<THoarder>> hoard;
  for (size_t a = 0; a < h.Addresses.size(); ++a) {
    const uint8_t host = static_cast<uint8_t>(10 + a);
    std::vector<TGUID> clients;
    for (int c = 0; c < h.Addresses[a].Clients; ++c) clients.push_back(RandomGuid());
    for (int k = 0; k < h.Addresses[a].Kinds; ++k)
      for (size_t at = 0; at < clients.size(); at += kPerConnection) {
        const std::vector<TGUID> some(
            clients.begin() + static_cast<ptrdiff_t>(at),
            clients.begin() + static_cast<ptrdiff_t>(std::min<size_t>(clients.size(), at + kPerConnection)));
        hoard.push_back(std::make_unique<THoarder>(Port, host, some, kKinds[k]));
        ASSERT_EQ(hoard.back()->Answers, some.size()) << "127.0.0." << int(host);
      }
  }
  ASSERT_EQ(Server->LiveRelayCount(), kPool) << "the hoard fills the pool";

  // New clients from new addresses.
  const uint8_t firstNew = 100;
  if (h.NewClientGetsIn) {
    const TKoPeerAddress from = Address(static_cast<uint8_t>(10 + h.TakenFrom));
    const Integer had = Server->RelaysOfAddress(from);
    TPollerFrom late(Port, RandomGuid(), firstNew);
    EXPECT_EQ(late.Poll("VDGET").Marker, "hmSN");
    EXPECT_EQ(Server->RelaysOfAddress(Address(firstNew)), 1);
    EXPECT_EQ(Server->RelaysOfAddress(from), had - 1) << "taken from another address";
  } else {
    for (uint8_t host = firstNew; host < firstNew + 3; ++host) {
      TPollerFrom late(Port, RandomGuid(), host);
      EXPECT_FALSE(late.Poll("VDGET").Ok) << "127.0.0." << int(host) << " took a relay";
    }
  }
  EXPECT_LE(Server->LiveRelayCount(), kPool);
  // The good receiver is one client, all five of its relays still its own.
  EXPECT_EQ(Server->ClientsOfAddress(Address(1)), 1);
  EXPECT_EQ(Server->RelaysOfAddress(Address(1)), 5);
  for (size_t k = 0; k < good.size(); ++k) EXPECT_TRUE(good[k]->Poll(kKinds[k]).Ok) << kKinds[k];
  EXPECT_TRUE(Arrives(sender, *good[0], "after"));
}

INSTANTIATE_TEST_SUITE_P(
    Hoard, MediaServerRelayClients,
    ::testing::Values(
        // Every other address holds one relay: none serves more clients
        // than a new one would, so nothing is taken.
        TClientHoard{"OneRelayAddresses", Fill({}, kPool - 5), false, 0},
        // Addresses polling all five kinds of one made-up client weigh as
        // the good receiver does.
        TClientHoard{"FiveKindsOfOneClientPerAddress", Fill({{1, 5}, {1, 5}, {1, 5}}, kPool - 20), false, 0},
        // Two clients of one kind outweigh five kinds of one: the relay comes
        // from the address serving two.
        TClientHoard{"TwoClientsBesideFiveKindsOfOne", Fill({{1, 5}, {1, 5}, {2, 1}}, kPool - 17), true, 2},
        // One address serving many clients gives the new client its relay.
        TClientHoard{"AnAddressServingTenClients", Fill({{10, 1}}, kPool - 15), true, 0}),
    [](const ::testing::TestParamInfo<TClientHoard>& I) { return std::string(I.param.Name); });

// A poll beyond its connection's share is refused (its connection closed),
// and the refusal and the relays taken for new pollers are told with their
// cause.
TEST_F(MediaServerRelayShares, RefusalsAndTakenRelaysAreTold) {
  std::vector<std::string> notices;
  KoMessages->RegisterMessageHandler2(Server, KO_MSG_DEBUG,
                                      [&](TMessage& M) { notices.push_back(KoTakeDebugText(M.LParam)); });
  auto noticed = [&](const std::string& Part) {
    return PumpUntil([&] {
      for (const auto& n : notices)
        if (n.find(Part) != std::string::npos) return true;
      return false;
    });
  };
  Start();
  std::vector<TGUID> guids;
  for (int i = 0; i < kPerConnection + 1; ++i) guids.push_back(RandomGuid());
  {
    THoarder one(Port, 2, guids);
    EXPECT_LT(one.Answers, guids.size());  // closed at the poll past its share
  }
  EXPECT_TRUE(noticed("MaxRelaysPerConnection"));
  EXPECT_TRUE(noticed("127.0.0.2"));
  // Fill the pool from two addresses, then a third takes a place.
  std::vector<std::unique_ptr<THoarder>> hoard;
  for (uint8_t host : {3, 4})
    for (int c = 0; c < kPerAddress / kPerConnection; ++c) {
      guids.clear();
      for (int i = 0; i < kPerConnection; ++i) guids.push_back(RandomGuid());
      hoard.push_back(std::make_unique<THoarder>(Port, host, guids));
    }
  TPollerFrom late(Port, Late, 5);
  EXPECT_EQ(late.Poll("VDGET").Marker, "hmSN");
  EXPECT_TRUE(noticed("ended"));
  EXPECT_EQ(Server->RelaysOfAddress(Address(5)), 1);
  EXPECT_LE(Server->LiveRelayCount(), kPool);
  KoMessages->UnRegister2(Server);
}

}  // namespace
}  // namespace kelvora::test
