// The suite's own sender and receiver on loopback: a sender component pushes
// over TCP and UDP to a receiver component whose pipeline feeds a view and an
// audio output; PNG frames arrive pixel-exact, audio, user data, commands and
// a file byte-exact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "fmxZkoReceiver_support.h"
#include "imaging/fmxZkoImg.h"
#include "receiver_port.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using namespace kelvora::test;

const std::string kSender = "{0000000D-0000-0000-0000-00000000000D}";

// A view that keeps a copy of every frame it is given (pipeline thread).
class TRecordingView : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID& AGUID, Word, bool) override {
    std::lock_guard<std::mutex> l(M);
    Width = Bmp->Width();
    Height = Bmp->Height();
    Pixels.assign(Bmp->Data.begin(), Bmp->Data.end());
    From = AGUID;
    ++Frames;
  }
  bool IsFullScreen() const override { return false; }
  int FrameCount() {
    std::lock_guard<std::mutex> l(M);
    return Frames;
  }
  std::mutex M;
  Integer Width = 0, Height = 0;  // guarded by M
  std::vector<uint32_t> Pixels;   // guarded by M
  TGUID From{};                   // guarded by M
  int Frames = 0;                 // guarded by M
};

// The audio subsystem comes later: audio is played to an output double.
class TOutputDouble : public IKoAudioOutput {
public:
  void PlayAudio(TMemoryStream* AStream, Integer& ADataSize, const TGUID&, Word, Int64&, Cardinal&, Integer&,
                 TKoBitsPerSample&, Integer&, bool, bool) override {
    std::lock_guard<std::mutex> l(M);
    const auto* p = static_cast<const uint8_t*>(AStream->Memory()) + AStream->Position();
    Played.insert(Played.end(), p, p + ADataSize);
  }
  void DeleteGUID(const TGUID&, Word) override {}
  void ClearBuffer(const TGUID&) override {}
  void SetAudioLatency(Int64) override {}
  void RegisterVideoSource(TKoVideoSource*) override {}
  void UnRegisterVideoSource(TKoVideoSource*) override {}
  size_t Size() {
    std::lock_guard<std::mutex> l(M);
    return Played.size();
  }
  std::mutex M;
  Bytes Played;  // guarded by M
};

class ReceiverEndToEndThreads : public testing::TestWithParam<TKoProtocol> {};

TEST_P(ReceiverEndToEndThreads, SenderPushesFramesAudioUserDataCommandsAndAFile) {
  const TKoProtocol protocol = GetParam();
  // Declared first: they outlive the receiver that links them.
  TRecordingView view;
  TOutputDouble out;
  TKoCamReceiver r(nullptr);
  r.SetProtocol(protocol);
  r.SetVideoLatency(0);
  r.RegisterCamView(&view);
  r.SetAudioOutput(&out);
  Bytes user;                      // main thread
  std::vector<std::string> names;  // main thread
  r.OnReceiveUserData = [&](TObject*, TKoSessionKey, TStream* AData, TKoSocket, const TGUID&, const TGUID&,
                            const TGUID&, Word) {
    user.resize(static_cast<size_t>(AData->Size()));
    AData->SetPosition(0);
    AData->ReadBuffer(user.data(), AData->Size());
  };
  r.OnReceiveCmdData = [&](TObject*, TKoSessionKey, TKoCmd* Cmd, TKoSocket, const TGUID& From, const TGUID&,
                           const TGUID&, Word) {
    EXPECT_EQ(From, StringToGUIDA(kSender));
    names.push_back(Cmd->Cmd());
  };
  std::mutex fm;
  Bytes file;  // guarded by fm
  r.OnReceiveFileData = [&](TObject*, TKoSessionKey, const std::string&, Int64 Offs, Int64, TStream* Chunk,
                            TKoSocket, const TGUID&, Word) {
    std::lock_guard<std::mutex> l(fm);
    EXPECT_EQ(Offs, static_cast<Int64>(file.size()));
    const size_t at = file.size();
    file.resize(at + static_cast<size_t>(Chunk->Size()));
    Chunk->SetPosition(0);
    Chunk->ReadBuffer(file.data() + at, Chunk->Size());
  };
  const Word port = ListenOnFreePort(r);
  ASSERT_NE(port, 0);

  auto* s = new TKoCamSender(nullptr);
  s->SetProtocol(protocol);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(port);
  s->SetEncoding(koetPNG);
  s->SetGUIDFrom(kSender);
  TKoVideoSource source(nullptr);
  TKoAudioSource mic(nullptr);
  s->SetVideoSource(&source);
  s->SetAudioSource(&mic);
  s->SetActive(true);

  // A PNG frame arrives pixel-exact.
  TKoImageWrapper img;
  TKoxBitmap bmp(40, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) bmp.ScanLine(y)[x] = 0xFF000000u | uint32_t(x * 6151 + y * 977);
  bmp.ModifiedData = true;
  img.GetBitmap()->AssignKoxBitmap(&bmp);
  s->SenderGetImage(&source, &img, StringToGUIDA(kSender), 0);
  ASSERT_TRUE(PumpUntil([&] { return view.FrameCount() >= 1; }));
  {
    std::lock_guard<std::mutex> l(view.M);
    EXPECT_EQ(view.Width, 40);
    EXPECT_EQ(view.Height, 30);
    EXPECT_EQ(view.Pixels, std::vector<uint32_t>(bmp.Data.begin(), bmp.Data.end()));
    EXPECT_EQ(view.From, StringToGUIDA(kSender));
  }

  // PCM reaches the linked output.
  const Bytes pcm = Pattern(1600, 7);
  TMemoryStream pcmStream;
  pcmStream.WriteBuffer(pcm.data(), static_cast<Int64>(pcm.size()));
  pcmStream.SetPosition(0);
  s->SenderGetAudio(&mic, &pcmStream, 1600, StringToGUIDA(kSender), 0, 0, 100, 8000, kobps16, 1);
  ASSERT_TRUE(PumpUntil([&] { return out.Size() >= pcm.size(); }));
  {
    std::lock_guard<std::mutex> l(out.M);
    EXPECT_EQ(out.Played, pcm);
  }

  // User data and a command, on the main thread.
  // Over datagrams each datagram is delivered as it comes, so a block that
  // is to arrive whole fits one datagram there.
  const Bytes payload = Pattern(protocol == kopUDP ? 4000 : 20000, 3);
  TMemoryStream data;
  data.WriteBuffer(payload.data(), static_cast<Int64>(payload.size()));
  ASSERT_TRUE(s->SendUserData(&data, "", "", 0));
  ASSERT_TRUE(PumpUntil([&] { return user.size() == payload.size(); }));
  EXPECT_EQ(user, payload);
  auto* cmd = new TKoCmd();
  cmd->SetCmd("note");
  ASSERT_TRUE(s->SendCmd(cmd, "", "", 0));
  ASSERT_TRUE(PumpUntil([&] { return !names.empty(); }));
  EXPECT_EQ(names, std::vector<std::string>{"note"});

  // A file byte-exact.
  const Bytes content = Pattern(30000, 9);
  const std::string path = std::string(KELVORA_TEST_BINARY_DIR) + "/e2e_" +
                           (protocol == kopUDP ? "udp" : "tcp") + "_" + std::to_string(::getpid()) + ".bin";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  ASSERT_TRUE(s->SendFile(path, 0, "", "", 0));
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> l(fm);
    return file.size() >= content.size();
  }));
  {
    std::lock_guard<std::mutex> l(fm);
    EXPECT_EQ(file, content);
  }

  s->SetActive(false);
  s->SetVideoSource(nullptr);
  s->SetAudioSource(nullptr);
  s->Free();
  std::remove(path.c_str());
  r.SetActive(false);
  r.SetAudioOutput(nullptr);
  r.UnRegisterCamView(&view);
}

INSTANTIATE_TEST_SUITE_P(Push, ReceiverEndToEndThreads, testing::Values(kopTCP, kopUDP),
                         [](const testing::TestParamInfo<TKoProtocol>& I) {
                           return std::string(I.param == kopTCP ? "Tcp" : "Udp");
                         });

}  // namespace
}  // namespace kelvora
