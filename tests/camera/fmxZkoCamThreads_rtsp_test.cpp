// The RTSP handshake's playing path: a channel with a client port is set up
// and played, its channel thread lives while it plays, and the stop tears it
// down. Against the fake camera's RTSP answers on loopback.
#include <gtest/gtest.h>

#include "camera/camera_support.h"
#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamThreads.h"
#include "net/fmxZkoInet.h"

namespace kelvora {
namespace {

using namespace camtest;

std::vector<std::string> Methods(test::FakeIpCamera& Fake) {
  std::vector<std::string> r;
  for (const auto& q : Fake.Requests()) r.push_back(q.Line.substr(0, q.Line.find(' ')));
  return r;
}

TEST(CamRtspChannelThreads, APlayedChannelLivesUntilTheStopTearsItDown) {
  KoInetResetForTests();
  test::FakeIpCamera fake;
  TCameraRig rig;
  auto* t = new TKoCamRTSPGetThread(rig.Camera.get(), "agent",
                                    "rtsp://127.0.0.1:" + std::to_string(fake.Port()) + "/live", 0, "", "",
                                    nullptr, 25);
  t->SetClientPorts(5000, 0);
  std::vector<std::string> notices;  // main thread
  rig.Camera->SetDebugDataRead(
      [&notices](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
  t->SetDebugDataAssigned(true);
  bool ended = false, playingAtEnd = true, result = false;  // main thread
  t->OnTerminate = [&](TObject* Sender) {
    auto* self = static_cast<TKoCamRTSPGetThread*>(Sender);
    playingAtEnd = self->ChannelPlaying();
    result = self->Result();
    ended = true;
  };
  StartThread(t);
  ASSERT_TRUE(PumpUntil([&] { return t->ChannelPlaying(); }));
  EXPECT_EQ(Methods(fake), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}));
  const auto requests = fake.Requests();
  EXPECT_NE(requests[2].Head.find("client_port=5000-5001"), std::string::npos) << requests[2].Head;
  EXPECT_NE(requests[3].Head.find("Session: 4711"), std::string::npos) << requests[3].Head;
  // It plays until it is stopped, and says that no frame will come of it.
  EXPECT_TRUE(PumpUntil([&] {
    for (const auto& n : notices)
      if (n.find("own RTSP reader receives no media") != std::string::npos) return true;
    return false;
  }));
  EXPECT_FALSE(ended);
  t->AbortBySource();
  ASSERT_TRUE(PumpUntil([&] { return ended; }));
  EXPECT_FALSE(playingAtEnd);
  EXPECT_TRUE(result);
  // The stop does not wait for the reply: the server may log it a moment
  // later.
  EXPECT_TRUE(PumpUntil([&] { return Methods(fake).size() >= 5; }));
  EXPECT_EQ(Methods(fake), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN"}));
  rig.Camera->SetDebugDataRead(nullptr);
  KoInetResetForTests();
}

}  // namespace
}  // namespace kelvora
