// The suite's own sender and receiver on loopback: a sender component pushes
// over TCP to a receiver component whose pipeline feeds a view; PNG frames
// arrive pixel-exact and user data byte-exact.
#include <gtest/gtest.h>

#include <mutex>

#include "fmxZkoReceiver_support.h"
#include "imaging/fmxZkoImg.h"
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

TEST(ReceiverEndToEndThreads, SenderPushesPngFramesAndUserDataOverTcp) {
  Word port = 0;
  ::close(ListenLoopback(port));
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  r.SetPort(port);
  r.SetVideoLatency(0);
  TRecordingView view;
  r.RegisterCamView(&view);
  Bytes user;  // main thread
  r.OnReceiveUserData = [&](TObject*, TKoSessionKey, TStream* AData, TKoSocket, const TGUID&, const TGUID&,
                            const TGUID&, Word) {
    user.resize(static_cast<size_t>(AData->Size()));
    AData->SetPosition(0);
    AData->ReadBuffer(user.data(), AData->Size());
  };
  r.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return r.State() == komsConnect; }));

  auto* s = new TKoCamSender(nullptr);
  s->SetProtocol(kopTCP);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(port);
  s->SetEncoding(koetPNG);
  s->SetGUIDFrom(kSender);
  TKoVideoSource source(nullptr);
  s->SetVideoSource(&source);
  s->SetActive(true);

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

  const Bytes payload = Pattern(20000, 3);
  TMemoryStream data;
  data.WriteBuffer(payload.data(), static_cast<Int64>(payload.size()));
  ASSERT_TRUE(s->SendUserData(&data, "", "", 0));
  ASSERT_TRUE(PumpUntil([&] { return user.size() == payload.size(); }));
  EXPECT_EQ(user, payload);

  s->SetActive(false);
  s->SetVideoSource(nullptr);
  s->Free();
  r.SetActive(false);
  r.UnRegisterCamView(&view);
}

}  // namespace
}  // namespace kelvora
