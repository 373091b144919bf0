// The media server between separate processes: a sender process pushing to
// the TCP and UDP ports, and two receiver processes polling with their own
// GUIDs. Frames and a file reach the right ones by user, by group and by the
// sender's receiver list. (Not a "Threads" suite: it forks.)
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::test {
namespace {

const TGUID S = Guid(0x21), R1 = Guid(0x22), R2 = Guid(0x23), G = Guid(0x29);

Bytes Packet(Word Type, const TGUID& From, const TGUID& To, const TGUID& Group, const Bytes& Payload) {
  TPacketDesc s;
  s.Type = Type;
  s.From = From;
  s.To = To;
  s.Group = Group;
  if (Type == KO_DATA_FILE) {
    s.Info.FileInfo.FileName = "report.txt";
    s.Info.FileInfo.TotalFileSize = static_cast<Int64>(Payload.size());
  }
  return MakePacket(s, Payload);
}

bool Has(const std::vector<TEntry>& Es, const Bytes& P) {
  for (const TEntry& e : Es)
    if (e.Data == P) return true;
  return false;
}

// A receiver process: joins G, says it is ready, then collects video and
// files until it has what it expects. Exit code 0 when it got exactly that.
[[noreturn]] void ReceiverMain(Word Port, const TGUID& Me, int Ready, const std::vector<Bytes>& Want,
                               const std::vector<Bytes>& NotWant) {
  int code = 0;
  {
    TPoller cmd(Port, Me), video(Port, Me), files(Port, Me);
    TWriter w(Port);
    if (cmd.Poll("CDGET").Marker != "hmSN" || video.Poll("VDGET").Marker != "hmSN" ||
        files.Poll("FDGET").Marker != "hmSN")
      _exit(10);
    auto join = MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(G)}});
    if (!w.Send(CmdPacket(*join, Me))) _exit(11);
    bool joined = false;
    for (int i = 0; i < 500 && !joined; ++i) {
      for (auto& c : AllCmds(cmd.Poll("CDGET").Entries))
        if (c->Cmd() == "KoS_RESULT_GROUP_JOIN" && c->GetAsBooleanSafe("Access", false)) joined = true;
      usleep(10000);
    }
    if (!joined) _exit(12);
    const char one = 1;
    if (::write(Ready, &one, 1) != 1) _exit(13);
    std::vector<TEntry> got;
    for (int i = 0; i < 1000; ++i) {
      for (TPoller* p : {&video, &files})
        for (auto& e : p->Poll(p == &video ? "VDGET" : "FDGET").Entries) got.push_back(std::move(e));
      cmd.Poll("CDGET");  // keeps the command relay alive
      bool all = true;
      for (const Bytes& b : Want) all = all && Has(got, b);
      if (all) break;
      usleep(10000);
    }
    for (const Bytes& b : Want)
      if (!Has(got, b)) code = 20;
    usleep(200000);  // anything that should not come would come now
    for (auto& e : video.Poll("VDGET").Entries) got.push_back(std::move(e));
    for (auto& e : files.Poll("FDGET").Entries) got.push_back(std::move(e));
    for (const Bytes& b : NotWant)
      if (Has(got, b)) code = 30;
  }
  _exit(code);
}

[[noreturn]] void SenderMain(Word Port, Word UdpPort, int Go, const Bytes& ToR1, const Bytes& ToGroup,
                             const Bytes& File) {
  char c;
  if (::read(Go, &c, 1) != 1) _exit(40);
  TWriter w(Port);
  if (!w.Send(Cat({ToR1, ToGroup}))) _exit(41);
  const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(UdpPort);
  // Datagrams may be lost: send the file a few times (a duplicate is fine).
  for (int i = 0; i < 5; ++i) {
    ::sendto(u, File.data(), File.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    usleep(50000);
  }
  ::close(u);
  usleep(300000);
  _exit(0);
}

using MediaServerProcesses = MediaServerFixture;

TEST_F(MediaServerProcesses, FramesAndAFileReachTheRightReceivers) {
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  // The sender lists R2 as its default receiver (as its command channel would).
  {
    TPoller sCmd(Port, S);
    ASSERT_EQ(sCmd.Poll("CDGET").Marker, "hmSN");
    TKoHeaderPack pack{};
    pack.GUIDFrom = S;
    const Bytes p = CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(R2)}}), S);
    TMemoryStream m;
    m.WriteBuffer(p.data(), static_cast<Int64>(p.size()));
    Integer err = 0;
    Server->ReadData(&m, -1, pack, KO_DATA_CMD | KO_FLAG_GUID_FROM, 18 + 16, err);
  }
  const Bytes toR1 = Packet(KO_DATA_VIDEO, S, R1, TGUID{}, Pattern(3000, 1));
  const Bytes toGroup = Packet(KO_DATA_VIDEO, S, TGUID{}, G, Pattern(2000, 2));
  const Bytes file = Packet(KO_DATA_FILE, S, TGUID{}, TGUID{}, Of("file body"));

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t r1 = ::fork();
  if (r1 == 0) ReceiverMain(Port, R1, ready[1], {toR1, toGroup}, {file});
  const pid_t r2 = ::fork();
  if (r2 == 0) ReceiverMain(Port, R2, ready[1], {toGroup, file}, {toR1});
  const pid_t s = ::fork();
  if (s == 0) SenderMain(Port, udpPort, go[0], toR1, toGroup, file);
  ASSERT_GT(r1, 0);
  ASSERT_GT(r2, 0);
  ASSERT_GT(s, 0);
  // Both receivers joined: let the sender go.
  int readyCount = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        pollfd fd{ready[0], POLLIN, 0};
        char c;
        if (::poll(&fd, 1, 0) == 1 && ::read(ready[0], &c, 1) == 1) ++readyCount;
        return readyCount == 2;
      },
      std::chrono::seconds(20)));
  const char one = 1;
  ASSERT_EQ(::write(go[1], &one, 1), 1);
  std::map<pid_t, int> codes;
  ASSERT_TRUE(PumpUntil(
      [&] {
        int st = 0;
        const pid_t p = ::waitpid(-1, &st, WNOHANG);
        if (p > 0) codes[p] = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
        return codes.size() == 3;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(codes[r1], 0);
  EXPECT_EQ(codes[r2], 0);
  EXPECT_EQ(codes[s], 0);
  for (int f : {ready[0], ready[1], go[0], go[1]}) ::close(f);
}

}  // namespace
}  // namespace kelvora::test
