// The project's own sender talking to its own receiver on 127.0.0.1: video
// through the receiver's pipeline into a registered view, audio into an
// audio-output double, user data, commands and a file through the events;
// over datagrams, HTTP push and pull mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/free_port.h"
#include "../support/pump.h"
#include "imaging/fmxZkoImg.h"
#include "receiver_port.h"
#include "sender_support.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

namespace kelvora {
namespace {

using namespace test;

// A view registered with the receiver: keeps the last frame it was given.
class TViewDouble : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID&, Word, bool) override {
    if (!Bmp) return;
    std::vector<uint32_t> px;
    for (int y = 0; y < Bmp->Height(); ++y)
      for (int x = 0; x < Bmp->Width(); ++x) px.push_back(Bmp->ScanLine(y)[x]);
    std::lock_guard<std::mutex> g(M);
    Width = Bmp->Width();
    Height = Bmp->Height();
    Pixels = std::move(px);
    ++Frames;
  }
  bool IsFullScreen() const override { return false; }
  int FrameCount() {
    std::lock_guard<std::mutex> g(M);
    return Frames;
  }

  std::mutex M;
  int Frames = 0;                // guarded by M
  int Width = 0, Height = 0;     // guarded by M
  std::vector<uint32_t> Pixels;  // guarded by M
};

// The receiver's audio output: records the samples of every block played.
class TAudioDouble : public IKoAudioOutput {
public:
  void PlayAudio(TMemoryStream* AStream, Integer& ADataSize, const TGUID&, Word, Int64&, Cardinal&,
                 Integer& ASamplesPerSec, TKoBitsPerSample&, Integer& AChannels, bool, bool) override {
    std::string s(static_cast<size_t>(std::max<Integer>(ADataSize, 0)), '\0');
    if (!s.empty()) AStream->ReadBuffer(s.data(), static_cast<Int64>(s.size()));
    std::lock_guard<std::mutex> g(M);
    Samples += s;
    Rate = ASamplesPerSec;
    Channels = AChannels;
  }
  void DeleteGUID(const TGUID&, Word) override {}
  void ClearBuffer(const TGUID&) override {}
  void SetAudioLatency(Int64) override {}
  void RegisterVideoSource(TKoVideoSource*) override {}
  void UnRegisterVideoSource(TKoVideoSource*) override {}
  std::string Got() {
    std::lock_guard<std::mutex> g(M);
    return Samples;
  }

  std::mutex M;
  std::string Samples;   // guarded by M
  Integer Rate = 0;      // guarded by M
  Integer Channels = 0;  // guarded by M
};

struct SenderDeleter {
  void operator()(TKoCamSender* S) const { S->Free(); }
};
using SenderPtr = std::unique_ptr<TKoCamSender, SenderDeleter>;

constexpr int kW = 40, kH = 30;

uint32_t PixelOf(int X, int Y, uint32_t Seed) {
  return 0xFF000000u | ((Seed * 2654435761u + uint32_t(X * 7919 + Y * 104729)) & 0xFFFFFFu);
}

// Smooth colours, so that JPEG stays close to them.
uint32_t SmoothPixelOf(int X, int Y) {
  return 0xFF000000u | (uint32_t(X * 6) << 16) | (uint32_t(Y * 8) << 8) | uint32_t(128 + X - Y);
}

std::unique_ptr<TKoImageWrapper> Picture(bool Smooth, uint32_t Seed = 1) {
  auto img = std::make_unique<TKoImageWrapper>();
  TKoxBitmap bmp(kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) bmp.ScanLine(y)[x] = Smooth ? SmoothPixelOf(x, y) : PixelOf(x, y, Seed);
  bmp.ModifiedData = true;
  img->GetBitmap()->AssignKoxBitmap(&bmp);
  return img;
}

std::vector<uint32_t> Expected(bool Smooth, uint32_t Seed = 1) {
  std::vector<uint32_t> px;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) px.push_back(Smooth ? SmoothPixelOf(x, y) : PixelOf(x, y, Seed));
  return px;
}

struct Stream : TMemoryStream {
  explicit Stream(const std::string& S) {
    if (!S.empty()) WriteBuffer(S.data(), int64_t(S.size()));
    SetPosition(0);
  }
};

// One block as the sender's encoder makes it, caught in a single datagram:
// the header's size, the header's media info and the block's bytes.
struct TCaught {
  Integer Head = 0;
  TKoInfo Info;
  std::string Block;
};

TCaught Parse(const std::string& D) {
  TCaught c;
  TKoParsedHeader h;
  if (D.empty() || KoParseMediaHeader(reinterpret_cast<const uint8_t*>(D.data()), Int64(D.size()), h) !=
                       TKoHeaderParse::kohpOk)
    return c;
  c.Head = h.Size;
  c.Info = h.Info;
  c.Block = D.substr(size_t(h.Size));
  return c;
}

TCaught CatchVideo(TKoEncodingType Encoding) {
  UdpReader rd;
  SenderPtr s(new TKoCamSender(nullptr));
  TKoVideoSource src(nullptr);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(rd.port);
  s->SetBufferSize(65507);
  s->SetEncoding(Encoding);
  s->SetVideoSource(&src);
  s->SetActive(true);
  auto img = Picture(false);
  s->SenderGetImage(&src, img.get(), TGUID{}, 0);
  TCaught c = Parse(rd.Next());
  s->SetActive(false);
  s->SetVideoSource(nullptr);
  return c;
}

const std::string kPcm = Pattern(1600, 9);

TCaught CatchAudio() {
  UdpReader rd;
  SenderPtr s(new TKoCamSender(nullptr));
  TKoAudioSource mic(nullptr);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(rd.port);
  s->SetBufferSize(65507);
  s->SetAudioSource(&mic);
  s->SetActive(true);
  Stream pcm(kPcm);
  s->SenderGetAudio(&mic, &pcm, Integer(kPcm.size()), TGUID{}, 0, 1000, 100, 8000, kobps16, 1);
  TCaught c = Parse(rd.Next());
  s->SetActive(false);
  s->SetAudioSource(nullptr);
  return c;
}

// ---- datagram payload length ----

struct LastDatagramCase {
  const char* Name;
  bool Audio;
  Integer Last;  // bytes in the last datagram; 0: every datagram exactly full
  // Sent in compression blocks: the length fields count uncompressed bytes,
  // and only the payload is checked.
  bool Compressed = false;
};

class DatagramPayloadTest : public ::testing::TestWithParam<LastDatagramCase> {};

// A block split so that its last datagram carries 1, 2 or 6 bytes, or fills
// the datagram exactly: the receiver gets every byte, so the frame is drawn
// pixel-exact and the samples play whole. Compressed, the block is cut in
// three or more datagrams.
TEST_P(DatagramPayloadTest, EveryByteOfTheLastDatagramArrives) {
  const LastDatagramCase& k = GetParam();
  const TCaught c = k.Audio ? CatchAudio() : CatchVideo(koetPNG);
  ASSERT_GT(c.Head, 0);
  const Integer b = Integer(c.Block.size());
  ASSERT_GT(b, 100);
  // Room for the payload of one datagram, so that the block ends as asked.
  Integer room = b - k.Last;
  if (k.Last == 0) room = b % 2 == 0 ? b / 2 : b;
  if (k.Compressed) room = b / 3;
  const Integer lastSize = k.Last == 0 ? room : k.Last;

  TViewDouble view;
  TAudioDouble audio;
  std::mutex m;
  std::vector<Int64> sizes;  // guarded by m: the datagrams as read
  int packed = 0;            // guarded by m: datagrams in compression blocks
  TKoCamReceiver r(nullptr);
  r.SetVideoLatency(0);
  r.RegisterCamView(&view);
  r.SetAudioOutput(&audio);
  r.SetDataRead(
      [&](TObject*, TKoSessionKey, TStream* d, TKoSocket, const TGUID&, const TGUID&, const TGUID&, Word) {
        TKoParsedHeader h;
        auto* ms = dynamic_cast<TMemoryStream*>(d);
        const bool blocks = ms &&
                            KoParseMediaHeader(static_cast<const uint8_t*>(ms->Memory()), ms->Size(), h) ==
                                TKoHeaderParse::kohpOk &&
                            h.Compression != kotcNone;
        std::lock_guard<std::mutex> g(m);
        sizes.push_back(d->Size());
        packed += blocks;
      });
  const Word port = ListenOnFreePort(r);  // the default transport: datagrams
  ASSERT_NE(port, 0);

  SenderPtr s(new TKoCamSender(nullptr));
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(port);
  s->SetBufferSize(Cardinal(c.Head + room));
  if (k.Compressed) {
    s->CompressionOptions()->SetVideo(kotcFully);
    s->CompressionOptions()->SetAudio(kotcFully);
  }
  s->SetActive(true);
  Stream block(c.Block);
  if (k.Audio)
    ASSERT_TRUE(s->SendAudioStream(0, c.Info.AudioInfo, &block, 0));
  else
    ASSERT_TRUE(s->SendVideoStream(0, c.Info.VideoInfo, &block, 0));

  if (k.Audio) {
    EXPECT_TRUE(PumpUntil([&] { return audio.Got().size() >= kPcm.size(); }));
    EXPECT_TRUE(audio.Got() == kPcm) << "the samples differ (" << audio.Got().size() << " bytes)";
  } else {
    ASSERT_TRUE(PumpUntil([&] { return view.FrameCount() >= 1; }));
    std::lock_guard<std::mutex> g(view.M);
    EXPECT_EQ(view.Width, kW);
    EXPECT_EQ(view.Height, kH);
    EXPECT_TRUE(view.Pixels == Expected(false)) << "the frame is not pixel-exact";
  }
  // A datagram is handed on before its read is reported: the last one's
  // report may still be on its way when the picture or the samples are in.
  const size_t datagrams = k.Compressed ? 3u : size_t((b + room - 1) / room);
  EXPECT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return sizes.size() >= datagrams;
  }));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(packed, k.Compressed ? int(sizes.size()) : 0);
    if (k.Compressed) {
      EXPECT_GE(sizes.size(), 3u);
    } else {
      ASSERT_EQ(sizes.size(), size_t((b + room - 1) / room));
      EXPECT_EQ(sizes.back(), Int64(c.Head + lastSize));
    }
  }
  s->SetActive(false);
  r.SetActive(false);
  r.UnRegisterCamView(&view);
  r.SetAudioOutput(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    SenderReceiver, DatagramPayloadTest,
    ::testing::Values(LastDatagramCase{"Video1", false, 1}, LastDatagramCase{"Video2", false, 2},
                      LastDatagramCase{"Video6", false, 6}, LastDatagramCase{"VideoFull", false, 0},
                      LastDatagramCase{"Audio1", true, 1}, LastDatagramCase{"Audio2", true, 2},
                      LastDatagramCase{"Audio6", true, 6}, LastDatagramCase{"AudioFull", true, 0},
                      LastDatagramCase{"VideoCompressed", false, 0, true},
                      LastDatagramCase{"AudioCompressed", true, 0, true}),
    [](const auto& I) { return std::string(I.param.Name); });

// ---- end to end ----

enum class Mode { Udp, Http, Pull };

const char* ModeName(Mode M) {
  switch (M) {
    case Mode::Udp:
      return "Udp";
    case Mode::Http:
      return "Http";
    case Mode::Pull:
      return "Pull";
  }
  return "";
}

// A receiver and a sender wired to each other in one of the modes.
class Pair {
public:
  explicit Pair(Mode M) : S(new TKoCamSender(nullptr)), R(nullptr) {
    R.SetVideoLatency(0);
    R.RegisterCamView(&View);
    R.SetAudioOutput(&Audio);
    R.OnSessionConnected = [this](TObject*, TKoSessionKey) { ++Sessions; };
    if (M == Mode::Pull) {
      S->SetTCPConnectionType(kotcpReceiverToSender);
      S->SetProtocol(kopTCP);
      S->SetActive(true);
      R.SetProtocol(kopTCP);
      R.SetTCPConnectionType(kotcpReceiverToSender);
      TKoSenderItemEx* item = R.Senders()->Add();
      item->SenderHost = "127.0.0.1";
      item->SenderPort = S->ListenPort();
      R.SetActive(true);
    } else {
      const TKoProtocol p = M == Mode::Udp ? kopUDP : kopHTTP;
      R.SetProtocol(p);
      const Word port = ListenOnFreePort(R);  // 0: Ready says it did not start
      S->SetProtocol(p);
      S->SetReceiverHost("127.0.0.1");
      S->SetReceiverPort(port);
      S->SetActive(true);
    }
  }
  ~Pair() {
    S->SetActive(false);
    S->SetVideoSource(nullptr);
    S->SetAudioSource(nullptr);
    R.SetActive(false);
    R.UnRegisterCamView(&View);
    R.SetAudioOutput(nullptr);
  }
  // Ready to receive: in pull mode every poller has asked once (its first
  // request clears what the sender held for it).
  bool Ready(Mode M) {
    if (M == Mode::Pull) return PumpUntil([&] { return Sessions >= 1; });
    return PumpUntil([&] { return R.State() == komsConnect; });
  }

  SenderPtr S;
  TKoCamReceiver R;
  TViewDouble View;
  TAudioDouble Audio;
  int Sessions = 0;  // main thread
};

struct VideoCase {
  Mode M;
  TKoEncodingType Encoding;
};

class EndToEndVideoTest : public ::testing::TestWithParam<VideoCase> {};

// A picture from the sender's video source is drawn by the receiver's view:
// PNG pixel-exact, JPEG within a small tolerance per channel.
TEST_P(EndToEndVideoTest, FrameReachesTheView) {
  const VideoCase& k = GetParam();
  const bool jpeg = k.Encoding == koetJPEG;
  TKoVideoSource src(nullptr);
  Pair p(k.M);
  p.S->SetEncoding(k.Encoding);
  p.S->SetCompressionQuality(95);
  p.S->SetVideoSource(&src);
  ASSERT_TRUE(p.Ready(k.M));
  auto img = Picture(jpeg);
  p.S->SenderGetImage(&src, img.get(), TGUID{}, 0);
  ASSERT_TRUE(PumpUntil([&] { return p.View.FrameCount() >= 1; }, std::chrono::seconds(20)));
  const std::vector<uint32_t> want = Expected(jpeg);
  std::lock_guard<std::mutex> g(p.View.M);
  ASSERT_EQ(p.View.Width, kW);
  ASSERT_EQ(p.View.Height, kH);
  ASSERT_EQ(p.View.Pixels.size(), want.size());
  if (!jpeg) {
    EXPECT_TRUE(p.View.Pixels == want) << "the frame is not pixel-exact";
    return;
  }
  int worst = 0;
  for (size_t i = 0; i < want.size(); ++i)
    for (int shift : {0, 8, 16})
      worst =
          std::max(worst, std::abs(int((p.View.Pixels[i] >> shift) & 0xFF) - int((want[i] >> shift) & 0xFF)));
  EXPECT_LE(worst, 12);
}

INSTANTIATE_TEST_SUITE_P(SenderReceiver, EndToEndVideoTest,
                         ::testing::Values(VideoCase{Mode::Udp, koetPNG}, VideoCase{Mode::Udp, koetJPEG},
                                           VideoCase{Mode::Http, koetPNG}, VideoCase{Mode::Http, koetJPEG},
                                           VideoCase{Mode::Pull, koetPNG}, VideoCase{Mode::Pull, koetJPEG}),
                         [](const auto& I) {
                           return std::string(ModeName(I.param.M)) +
                                  (I.param.Encoding == koetJPEG ? "Jpeg" : "Png");
                         });

class EndToEndDataTest : public ::testing::TestWithParam<Mode> {
protected:
  void SetUp() override {
    Path = (std::filesystem::temp_directory_path() /
            ("kelvora_e2e_" + std::to_string(::getpid()) + "_" + ModeName(GetParam()) + ".bin"))
               .string();
    std::ofstream(Path, std::ios::binary) << Content;
  }
  void TearDown() override { std::filesystem::remove(Path); }
  std::string Path;
  const std::string Content = Pattern(30000, 5);
};

// User data, a command with a binary parameter and a file arrive byte-exact;
// audio samples reach the audio output whole.
TEST_P(EndToEndDataTest, UserDataCommandFileAndAudioArriveByteExact) {
  const Mode mode = GetParam();
  // What the events collect outlives the pair, whose threads raise them.
  std::vector<std::string> users;                                  // main thread (synchronised delivery)
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cmds;  // main thread
  std::mutex m;
  std::string file;                   // guarded by m
  std::vector<std::string> received;  // main thread
  TKoAudioSource mic(nullptr);
  Pair p(mode);
  p.S->SetAudioSource(&mic);

  p.R.OnReceiveUserData = [&](TObject*, TKoSessionKey, TStream* d, TKoSocket, const TGUID&, const TGUID&,
                              const TGUID&, Word) {
    std::string s(size_t(d->Size()), '\0');
    d->SetPosition(0);
    if (!s.empty()) d->ReadBuffer(s.data(), d->Size());
    users.push_back(s);
  };
  p.R.OnReceiveCmdData = [&](TObject*, TKoSessionKey, TKoCmd* c, TKoSocket, const TGUID&, const TGUID&,
                             const TGUID&, Word) {
    const TKoCmdParamItem* item = c->ParamByName("BLOB");
    cmds.emplace_back(c->Cmd(), item ? item->Value() : std::vector<uint8_t>{});
  };
  p.R.OnReceiveFileData = [&](TObject*, TKoSessionKey, const std::string&, Int64 offs, Int64 total,
                              TStream* chunk, TKoSocket, const TGUID&, Word) {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(offs, Int64(file.size()));
    EXPECT_EQ(total, Int64(Content.size()));
    const size_t at = file.size();
    file.resize(at + size_t(chunk->Size()));
    chunk->SetPosition(0);
    chunk->ReadBuffer(file.data() + at, chunk->Size());
  };
  p.R.OnReceivedFile = [&](TObject*, TKoSessionKey, const std::string& name, Int64, TKoSocket, const TGUID&,
                           const TGUID&, const TGUID&) { received.push_back(name); };
  ASSERT_TRUE(p.Ready(mode));

  const std::string user = Pattern(3000, 2) + std::string("\0mdBD\0", 6);
  Stream u(user);
  p.S->SendUserData(&u, "", "", 0);
  ASSERT_TRUE(PumpUntil([&] { return !users.empty(); }));
  EXPECT_EQ(users[0], user);

  const std::string blob = Pattern(700, 3);
  auto* c = new TKoCmd();
  c->SetCmd("e2e_note");
  TKoCmdParamItem* item = c->Params()->Add();
  item->SetName("BLOB");
  item->SetParamType(koptString);
  item->WriteValue(blob.data(), Integer(blob.size()));
  ASSERT_TRUE(p.S->SendCmd(c, "", "", 0));
  ASSERT_TRUE(PumpUntil([&] { return !cmds.empty(); }));
  EXPECT_EQ(cmds[0].first, "e2e_note");
  EXPECT_EQ(cmds[0].second, std::vector<uint8_t>(blob.begin(), blob.end()));

  p.S->SendFile(Path, 0, "", "", 0);
  ASSERT_TRUE(PumpUntil(
      [&] {
        std::lock_guard<std::mutex> g(m);
        return file.size() >= Content.size() && !received.empty();
      },
      std::chrono::seconds(20)));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(file == Content) << "the file differs (" << file.size() << " bytes)";
  }
  EXPECT_EQ(received[0], std::filesystem::path(Path).filename().string());

  Stream pcm(kPcm);
  p.S->SenderGetAudio(&mic, &pcm, Integer(kPcm.size()), TGUID{}, 0, 1000, 100, 8000, kobps16, 1);
  ASSERT_TRUE(PumpUntil([&] { return p.Audio.Got().size() >= kPcm.size(); }));
  EXPECT_TRUE(p.Audio.Got() == kPcm) << "the samples differ (" << p.Audio.Got().size() << " bytes)";
  std::lock_guard<std::mutex> g(p.Audio.M);
  EXPECT_EQ(p.Audio.Rate, 8000);
  EXPECT_EQ(p.Audio.Channels, 1);
}

INSTANTIATE_TEST_SUITE_P(SenderReceiver, EndToEndDataTest,
                         ::testing::Values(Mode::Udp, Mode::Http, Mode::Pull),
                         [](const auto& I) { return std::string(ModeName(I.param)); });

}  // namespace
}  // namespace kelvora
