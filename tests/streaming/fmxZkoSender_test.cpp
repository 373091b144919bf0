// The sender's encoding: frame states, full-frame and audio blocks, the
// resolution reduction and the difference-frame encoder, checked through a
// recording routing sink and a receiver-side decoder of the areas.
#include "streaming/fmxZkoSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace kelvora {
namespace {

std::atomic<Int64> gNow{1000000};
Int64 FakeTick() { return gNow.load(); }

template <class T>
T Read(const std::string& S, size_t At) {
  T v{};
  std::memcpy(&v, S.data() + At, sizeof v);
  return v;
}

struct Block {
  Word Index;
  Byte Info;
  std::string Bytes;
  Int64 Time;
};

class Sink : public IKoSendSink {
public:
  bool Accept = true;
  std::vector<Block> Video, Audio;
  TKoAudioInfo LastAudioInfo;
  bool SendVideoStream(Word I, TKoVideoInfo V, TMemoryStream* S, Int64 T) override {
    EXPECT_EQ(S->Position(), 0);
    Video.push_back({I, static_cast<Byte>(V.Encoding),
                     std::string(static_cast<const char*>(S->Memory()), static_cast<size_t>(S->Size())), T});
    return Accept;
  }
  bool SendAudioStream(Word I, const TKoAudioInfo& A, TMemoryStream* S, Int64 T) override {
    LastAudioInfo = A;
    Audio.push_back(
        {I, 0, std::string(static_cast<const char*>(S->Memory()), static_cast<size_t>(S->Size())), T});
    return Accept;
  }
};

struct Fixture {
  Sink sink;
  TKoSenderClock clock;
  TKoSenderEncoder enc{&sink, &clock};
  Fixture() {
    clock.Tick = FakeTick;
    enc.ImageInfoList.Tick = FakeTick;
  }
  void Set(TKoEncodingType E, Cardinal FFI = 25, Cardinal FDI = 0) {
    TKoSenderEncodeSettings s = enc.Settings();
    s.Encoding = E;
    s.FullFrameInterval = FFI;
    s.FrameDifferenceInterval = FDI;
    enc.SetSettings(s);
  }
};

TGUID Guid(uint8_t Last) {
  TGUID g;
  g.D4[7] = Last;
  return g;
}

// An opaque noisy picture (so that no coder makes full pictures tiny) with a
// square of Colour at (X, Y).
void Paint(TKoxBitmap& B, Integer W, Integer H, Integer X = -1, Integer Y = -1,
           uint32_t Colour = 0xFF2060A0u) {
  B.SetSize(W, H);
  for (Integer y = 0; y < H; ++y)
    for (Integer x = 0; x < W; ++x)
      B.ScanLine(y)[x] = 0xFF000000u | ((uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u) & 0x00FFFFFFu);
  if (X >= 0)
    for (Integer y = Y; y < std::min(Y + 12, H); ++y)
      for (Integer x = X; x < std::min(X + 12, W); ++x) B.ScanLine(y)[x] = Colour;
  B.ModifiedData = true;
}

bool SamePixels(TKoxBitmap& A, TKoxBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height()) return false;
  for (Integer y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.ScanLine(y), B.ScanLine(y), size_t(A.Width()) * 4) != 0) return false;
  return true;
}

// ---- extra media sources ----

struct SenderDouble : IKoCamSender {
  void SenderGetImage(TObject*, TKoImageWrapper*, const TGUID&, Word) override {}
  void SenderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                      TKoBitsPerSample, Integer) override {}
  Int64 GetTickCountSinceStart() override { return 0; }
  void SenderBeginVideoStream(TObject*) override {}
  void SenderDoneVideoStream(TObject*, Integer) override {}
  void SenderDoneControl(TObject*, Integer) override {}
  void SenderSearchCamera(TObject*) override {}
  void SenderDoneSearchCamera(TObject*, Integer) override {}
};

TEST(TKoMediaSourceCollection, ItemsNameThemselvesAndMoveTheRegistration) {
  SenderDouble sender;
  TComponent owner(nullptr);
  TKoVideoSource a(nullptr), b(nullptr);
  TKoAudioSource mic(nullptr);
  {
    TKoMediaSourceCollection c(&owner, &sender);
    TKoMediaSourceItem* first = c.Add();
    c.Add();
    TKoMediaSourceItem* third = c.Add();
    EXPECT_EQ(first->GetDisplayName(), "MediaSource1");
    EXPECT_EQ(third->Name(), "MediaSource3");

    third->SetVideoSource(&a);
    third->SetVideoSource(&a);
    EXPECT_EQ(a.CamSenders().Count(), 1);
    EXPECT_EQ(c.FindVideoIndex(&a), 2);
    EXPECT_EQ(c.FindVideoIndex(&b), -1);
    third->SetVideoSource(&b);
    EXPECT_EQ(a.CamSenders().Count(), 0);
    EXPECT_EQ(b.CamSenders().Count(), 1);
    first->SetAudioSource(&mic);
    EXPECT_EQ(c.FindAudioIndex(&mic), 0);
    EXPECT_EQ(mic.CamSenders().Count(), 1);

    TKoMediaSourceItem* copy = c.Add();
    copy->Assign(third);
    EXPECT_EQ(copy->Name(), "MediaSource3");
    EXPECT_EQ(b.CamSenders().Count(), 2);
    c.Delete(copy->Index());
    EXPECT_EQ(b.CamSenders().Count(), 1);
  }
  // The collection's end takes the sender out of every source.
  EXPECT_EQ(b.CamSenders().Count(), 0);
  EXPECT_EQ(mic.CamSenders().Count(), 0);
}

// ---- frame state ----

TEST(TKoImageInfo, FullFrameDecision) {
  TKoImageInfo s(Guid(1), 0);
  s.Tick = FakeTick;
  s.IsNeedSendFullFrame = false;
  EXPECT_TRUE(s.IsSendFullImage(0, 0));  // no full picture written yet
  s.OldBufferSingleFrame = 500;
  struct Case {
    Int64 Ago;
    bool Full;
  };
  for (const Case& c : {Case{3000, false}, Case{5000, false}, Case{5001, true}}) {
    s.LastTime = gNow - c.Ago;
    EXPECT_EQ(s.IsSendFullImage(0, 0), c.Full) << c.Ago;
  }
  s.LastTime = gNow;
  s.IsNeedSendFullFrame = true;
  EXPECT_TRUE(s.IsSendFullImage(0, 0));
  EXPECT_FALSE(s.IsSendFullImage(0, 0));  // the request is used up
  s.IncCounter(25, 0);
  EXPECT_EQ(s.FrameDifferenceCounter, 0);
  EXPECT_EQ(s.FullFrameCounter, 1u);
  for (int i = 0; i < 24; ++i) s.IncCounter(25, 0);
  EXPECT_TRUE(s.IsSendFullImage(25, 0));
  s.ResetCounter();
  for (int i = 0; i < 3; ++i) s.IncCounter(0, 3);
  EXPECT_TRUE(s.IsSendFullImage(0, 3));
}

TEST(TKoImageInfoList, LookupsRequestsAndSettings) {
  TKoImageInfoList list;
  list.SetMinChangeAreaSize(5);
  TKoImageInfo* a0 = list.Add(Guid(1), 0);
  TKoImageInfo* b0 = list.Add(Guid(2), 0);
  TKoImageInfo* a2 = list.GetImageInfo(Guid(1), 2);
  EXPECT_EQ(list.Add(Guid(1), 0), a0);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItem(-1), nullptr);
  EXPECT_EQ(list.GetItem(3), nullptr);
  EXPECT_EQ(list.IndexOf(Guid(1), 2), 2);
  EXPECT_EQ(list.IndexBy(Guid(1), 1), 2);
  EXPECT_EQ(a0->MotionDetector.MinChangeAreaSize(), 5);
  list.SetPixelColorThreshold(20);
  EXPECT_EQ(b0->MotionDetector.PixelColorThreshold(), 20);

  for (TKoImageInfo* s : {a0, b0, a2}) s->IsNeedSendFullFrame = false;
  list.SetNeedSendFullFrameByGUID(GUIDToStringA(Guid(1)));
  EXPECT_TRUE(a0->IsNeedSendFullFrame);
  EXPECT_TRUE(a2->IsNeedSendFullFrame);
  EXPECT_FALSE(b0->IsNeedSendFullFrame);
  list.SetNeedSendFullFrameByGUID("not a guid");
  list.Delete(Guid(1));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItem(0), b0);
}

// ---- full-frame blocks ----

TEST(TKoSenderEncoder, FrameBlockLayoutFollowsThePayload) {
  struct Case {
    Integer SetSize;  // what the hook answers
    size_t Payload;
  };
  for (const Case& c : {Case{1000, 1000}, Case{0, 0}, Case{5000, 1000}}) {
    Fixture f;
    f.enc.SetOnEncodeVideo([&](TObject*, TMemoryStream* s, Integer& size, Word index, Byte type) {
      EXPECT_EQ(index, 3);
      EXPECT_EQ(type, 1);
      s->Clear();
      const std::string mine(1000, 'j');
      s->WriteBuffer(mine.data(), 1000);
      size = c.SetSize;
    });
    TKoImageWrapper img;
    Paint(*img.GetBitmap(), 32, 24);
    ASSERT_TRUE(f.enc.SendVideoJPEG(&img, 3));
    ASSERT_EQ(f.sink.Video.size(), 1u);
    const std::string& b = f.sink.Video[0].Bytes;
    ASSERT_EQ(b.size(), c.Payload + 30);
    EXPECT_EQ(b.substr(0, 3), "JGB");
    EXPECT_EQ(Read<uint32_t>(b, 3), c.Payload);
    EXPECT_EQ(Read<uint32_t>(b, 23 + c.Payload), c.Payload);
    EXPECT_EQ(b.substr(27 + c.Payload), "JGE");
    EXPECT_EQ(f.sink.Video[0].Info, koetJPEG);
  }
}

TEST(TKoSenderEncoder, EachFormatWritesItsOwnImage) {
  Fixture f;
  TKoImageWrapper img;
  Paint(*img.GetBitmap(), 40, 30);
  TKoxBitmap* bmp = img.GetBitmap();
  TKoImageInfo* state = f.enc.ImageInfoList.GetImageInfo(Guid(1), 0);
  ASSERT_TRUE(f.enc.SendVideoJPEG(&img, 0));
  ASSERT_TRUE(f.enc.SendVideoBMP(bmp, 0));
  ASSERT_TRUE(f.enc.SendVideoPNG(bmp, 0));
  ASSERT_TRUE(f.enc.SendVideoHWL(bmp, state, 0));
  ASSERT_EQ(f.sink.Video.size(), 4u);
  EXPECT_EQ(f.sink.Video[0].Bytes.substr(23, 2), "\xFF\xD8");
  EXPECT_EQ(f.sink.Video[1].Bytes.substr(0, 3), "BMB");
  EXPECT_EQ(f.sink.Video[1].Bytes.substr(23, 2), "BM");
  EXPECT_EQ(f.sink.Video[2].Bytes.substr(23 + 1, 3), "PNG");
  EXPECT_EQ(f.sink.Video[3].Bytes.substr(0, 3), "HWB");
  const Byte infos[] = {koetJPEG, koetBMP, koetPNG, koetHWL};
  for (size_t i = 0; i < 4; ++i) {
    const std::string& b = f.sink.Video[i].Bytes;
    EXPECT_EQ(f.sink.Video[i].Info, infos[i]);
    EXPECT_GT(Read<uint32_t>(b, 3), 10u) << i;
    EXPECT_EQ(Read<uint32_t>(b, 3) + 30, b.size()) << i;
  }
  // The BMP payload reads back as the frame.
  TMemoryStream s;
  s.WriteBuffer(f.sink.Video[1].Bytes.data() + 23, Read<uint32_t>(f.sink.Video[1].Bytes, 3));
  s.SetPosition(0);
  TKoxBitmap back;
  back.LoadFromStream(&s);
  EXPECT_TRUE(SamePixels(back, *bmp));
}

TEST(TKoSenderEncoder, TimeFieldsStartAtTheFirstBlockAndCapGaps) {
  Fixture f;
  TKoxBitmap b;
  Paint(b, 8, 8);
  ASSERT_TRUE(f.enc.SendVideoBMP(&b, 0));
  gNow += 2500;
  ASSERT_TRUE(f.enc.SendVideoBMP(&b, 0));
  gNow += 100;
  ASSERT_TRUE(f.enc.SendVideoBMP(&b, 0));
  const auto& v = f.sink.Video;
  EXPECT_EQ(Read<Int64>(v[0].Bytes, 7), 0);
  EXPECT_EQ(Read<Int64>(v[0].Bytes, 15), 0);
  EXPECT_EQ(Read<Int64>(v[1].Bytes, 7), 2500);
  EXPECT_EQ(Read<Int64>(v[1].Bytes, 15), 0);  // a gap above 2000 ms
  EXPECT_EQ(Read<Int64>(v[2].Bytes, 7), 2600);
  EXPECT_EQ(Read<Int64>(v[2].Bytes, 15), 100);
  EXPECT_EQ(v[2].Time, 2600);
}

TEST(TKoSenderEncoder, MixFormatSendsTheSmallest) {
  Fixture f;
  TKoImageWrapper img;
  // A flat picture: PNG beats JPEG, which beats the raw size.
  TKoxBitmap* b = img.GetBitmap();
  b->SetSize(200, 150);
  b->FillRect(b->ClientRect(), 0xFF808080u);
  TKoImageInfo* state = f.enc.ImageInfoList.GetImageInfo(Guid(1), 0);
  EXPECT_EQ(f.enc.BestSize(b, state), 4);
  ASSERT_TRUE(f.enc.SendVideoMixFormat(&img, state, 0));
  EXPECT_EQ(f.sink.Video[0].Bytes.substr(0, 3), "PNB");
  EXPECT_EQ(f.sink.Video[0].Info, koetPNG);
}

TEST(TKoSenderEncoder, ResolutionReduction) {
  struct Case {
    TKoVideoResolution Target;
    Integer W, H, NW, NH;
  };
  for (const Case& c : {Case{ko640_480, 1920, 1080, 640, 360}, Case{ko320_240, 200, 150, 320, 240},
                        Case{ko320_240, 160, 120, 160, 120}, Case{ko320_240, 0, 0, 0, 0},
                        Case{koDefault, 1920, 1080, 1920, 1080}}) {
    Fixture f;
    TKoSenderEncodeSettings s = f.enc.Settings();
    s.VideoResolution = c.Target;
    f.enc.SetSettings(s);
    TKoxBitmap b;
    if (c.W) Paint(b, c.W, c.H);
    f.enc.ConvertBMP(&b, Guid(1), 0);
    EXPECT_EQ(b.Width(), c.NW) << c.W << "x" << c.H;
    EXPECT_EQ(b.Height(), c.NH) << c.W << "x" << c.H;
  }
}

// ---- audio ----

TEST(TKoSenderEncoder, AudioBlockCarriesExactlyTheDataSize) {
  Fixture f;
  TMemoryStream pcm;
  const std::string samples(3200, '\x11');
  pcm.WriteBuffer(samples.data(), 3200);
  const TKoAudioInfo fmt{16000, kobps16, 1};
  ASSERT_TRUE(f.enc.SendAudioTrack(2, 777, fmt, &pcm));
  const std::string& b = f.sink.Audio[0].Bytes;
  ASSERT_EQ(b.size(), 3226u);
  EXPECT_EQ(b.substr(0, 3), "AUB");
  EXPECT_EQ(Read<uint32_t>(b, 3), 3200u);
  EXPECT_EQ(Read<Int64>(b, 7), 777);
  EXPECT_EQ(Read<uint32_t>(b, 15), 100u);
  EXPECT_EQ(b.substr(3223), "AUE");

  // A handler that shortens the data: the block holds what it says it holds.
  f.enc.SetOnEncodeAudio([](TObject*, TMemoryStream*, Integer& size, Word, Int64& start, Cardinal& dur,
                            Integer&, TKoBitsPerSample&, Integer& channels) {
    size = 1000;
    start = 5;
    dur = 31;
    channels = 2;
  });
  ASSERT_TRUE(f.enc.SendAudioTrack(2, 777, fmt, &pcm));
  const std::string& c = f.sink.Audio[1].Bytes;
  ASSERT_EQ(c.size(), 1026u);
  EXPECT_EQ(Read<uint32_t>(c, 1019), 1000u);
  EXPECT_EQ(f.sink.LastAudioInfo.Channels, 2);
  EXPECT_EQ(f.sink.Audio[1].Time, 5);

  TKoSenderEncodeSettings s = f.enc.Settings();
  s.SendAudio = false;
  f.enc.SetSettings(s);
  EXPECT_FALSE(f.enc.SendAudioTrack(2, 0, fmt, &pcm));
  EXPECT_EQ(f.sink.Audio.size(), 2u);
}

// ---- difference frames ----

struct DiffFrame {
  Word W, H;
  Byte Number;
  struct Area {
    Word X, Y, Wd, Ht, Mode;
    Byte Format;
  };
  std::vector<Area> Areas;
  bool CrcOk;
};

DiffFrame ParseDiff(const std::string& B) {
  DiffFrame d{};
  EXPECT_EQ(B.substr(0, 4), "DMIB");
  EXPECT_EQ(B.substr(B.size() - 4), "DMIE");
  EXPECT_EQ(Read<uint32_t>(B, 8), B.size());
  std::string zeroed = B;
  std::memset(zeroed.data() + 4, 0, 8);
  d.CrcOk = Crc32(zeroed.data(), static_cast<Cardinal>(zeroed.size())) == Read<uint32_t>(B, 4);
  d.W = Read<Word>(B, 12);
  d.H = Read<Word>(B, 14);
  d.Number = static_cast<Byte>(B[32]);
  size_t p = 33;
  while (p + 4 <= B.size() && B.compare(p, 4, "DMIE") != 0) {
    d.Areas.push_back({Read<Word>(B, p), Read<Word>(B, p + 2), Read<Word>(B, p + 4), Read<Word>(B, p + 6),
                       Read<Word>(B, p + 9), static_cast<Byte>(B[p + 8])});
    p += 15 + Read<uint32_t>(B, p + 11);
  }
  return d;
}

// A receiver's picture, kept by decoding every block that arrived.
struct Receiver {
  TKoxBitmap Picture;
  TKoImageWrapper Jpg;
  TWavelet Wavelet;
  void Take(const std::string& B) {
    const Word w = Read<Word>(B, 12), h = Read<Word>(B, 14);
    if (Picture.Width() != w || Picture.Height() != h) {
      Picture.SetSize(w, h);
      Picture.FillRect(Picture.ClientRect(), 0xFF000000u);
    }
    KoDecodeDiffAreas(reinterpret_cast<const uint8_t*>(B.data()), B.size(), &Picture, &Jpg, &Wavelet);
  }
};

TEST(TKoSenderEncoder, DifferenceFramesWithResidualsUntilTheNextFullPicture) {
  for (const auto& [encoding, format] : {std::pair{koetBMPChange, 3}, std::pair{koetPNGChange, 4}}) {
    SCOPED_TRACE(int(encoding));
    Fixture f;
    f.Set(encoding, 0, 3);
    f.enc.ImageInfoList.SetChangedAreaProcessingMode(kocapmOriginalSize);
    TKoImageInfo* state = f.enc.ImageInfoList.GetImageInfo(Guid(9), 0);
    Receiver rx;
    TKoxBitmap frame;
    const Integer spots[][2] = {{-1, -1}, {10, 10}, {30, 20}, {50, 30}};
    const char* kinds[] = {"full", "diff", "diff", "full"};
    for (int i = 0; i < 4; ++i) {
      Paint(frame, 80, 60, spots[i][0], spots[i][1]);
      ASSERT_TRUE(f.enc.SendImageEx(&frame, state, Guid(9), 0)) << i;
      ASSERT_EQ(f.sink.Video.size(), size_t(i + 1)) << i;
      const Block& b = f.sink.Video.back();
      EXPECT_EQ(b.Info, encoding);
      const DiffFrame d = ParseDiff(b.Bytes);
      EXPECT_TRUE(d.CrcOk) << i;
      EXPECT_EQ(d.W, 80);
      EXPECT_EQ(d.H, 60);
      if (std::string(kinds[i]) == "full") {
        ASSERT_EQ(d.Areas.size(), 1u) << i;
        EXPECT_EQ(d.Areas[0].X, 0);
        EXPECT_EQ(d.Areas[0].Wd, 80);
        EXPECT_EQ(d.Areas[0].Mode, 0);
        EXPECT_EQ(d.Number, i == 0 ? 1 : 2);
      } else {
        ASSERT_GE(d.Areas.size(), 1u) << i;
        for (const auto& a : d.Areas) {
          EXPECT_EQ(a.Mode, i) << i;  // the difference counter
          EXPECT_EQ(a.Format, format);
        }
        EXPECT_EQ(d.Number, 1);  // the full picture it builds on
      }
      rx.Take(b.Bytes);
      // The receiver shows exactly what the sender believes it shows.
      EXPECT_TRUE(SamePixels(rx.Picture, state->RealSendBt)) << i;
      if (i == 0 || i == 3) {
        EXPECT_TRUE(SamePixels(rx.Picture, frame)) << i;  // lossless full pictures
      }
    }
  }
}

TEST(TKoSenderEncoder, UnchangedFrameSendsNothing) {
  Fixture f;
  f.Set(koetBMPChange, 25, 0);
  f.enc.ImageInfoList.SetChangedAreaProcessingMode(kocapmOriginalSize);
  TKoImageInfo* state = f.enc.ImageInfoList.GetImageInfo(Guid(9), 0);
  TKoxBitmap frame;
  Paint(frame, 64, 48);
  ASSERT_TRUE(f.enc.SendImageEx(&frame, state, Guid(9), 0));
  const Cardinal counter = state->FullFrameCounter;
  ASSERT_TRUE(f.enc.SendImageEx(&frame, state, Guid(9), 0));
  EXPECT_EQ(f.sink.Video.size(), 1u);
  EXPECT_EQ(state->FullFrameCounter, counter);
  // A size change resizes the references and sends a full picture.
  Paint(frame, 32, 24);
  ASSERT_TRUE(f.enc.SendImageEx(&frame, state, Guid(9), 0));
  ASSERT_EQ(f.sink.Video.size(), 2u);
  EXPECT_EQ(ParseDiff(f.sink.Video[1].Bytes).Areas.size(), 1u);
  EXPECT_EQ(state->RealSendBt.Width(), 32);
}

TEST(TKoSenderEncoder, LostFramesBringAFullPicture) {
  Fixture f;
  f.Set(koetBMPChange, 25, 0);
  f.enc.ImageInfoList.SetChangedAreaProcessingMode(kocapmOriginalSize);
  TKoImageInfo* state = f.enc.ImageInfoList.GetImageInfo(Guid(9), 0);
  TKoxBitmap frame;
  Paint(frame, 80, 60);
  ASSERT_TRUE(f.enc.SendImageEx(&frame, state, Guid(9), 0));  // full, taken
  f.sink.Accept = false;
  Paint(frame, 80, 60, 10, 10);
  ASSERT_TRUE(f.enc.SendImageEx(&frame, state, Guid(9), 0));  // a difference, refused
  ASSERT_EQ(ParseDiff(f.sink.Video[1].Bytes).Number, 1);
  EXPECT_NE(ParseDiff(f.sink.Video[1].Bytes).Areas[0].Wd, 80);
  f.sink.Accept = true;
  Paint(frame, 80, 60, 30, 30);
  ASSERT_TRUE(f.enc.SendImageEx(&frame, state, Guid(9), 0));
  const DiffFrame d = ParseDiff(f.sink.Video[2].Bytes);
  ASSERT_EQ(d.Areas.size(), 1u);
  EXPECT_EQ(d.Areas[0].Wd, 80);
  EXPECT_EQ(d.Number, 2);
  // A receiver that got only the full pictures shows the frame.
  Receiver rx;
  rx.Take(f.sink.Video[0].Bytes);
  rx.Take(f.sink.Video[2].Bytes);
  EXPECT_TRUE(SamePixels(rx.Picture, frame));

  // A loss reported later by the transport does the same.
  Paint(frame, 80, 60, 50, 20);
  f.enc.ImageInfoList.SetNeedSendFullFrame(Guid(9), 0);
  ASSERT_TRUE(f.enc.SendImageEx(&frame, state, Guid(9), 0));
  EXPECT_EQ(ParseDiff(f.sink.Video[3].Bytes).Number, 3);
}

TEST(TKoSenderEncoder, TestModeSendsTheDetectorsPictureAsTheOnlyArea) {
  Fixture f;
  f.Set(koetBMPChange, 25, 0);
  TKoSenderEncodeSettings s = f.enc.Settings();
  s.TestMode = kostmRectangles;
  f.enc.SetSettings(s);
  f.enc.ImageInfoList.SetTestMode(kostmRectangles);
  f.enc.ImageInfoList.SetChangedAreaProcessingMode(kocapmOriginalSize);
  TKoImageInfo* state = f.enc.ImageInfoList.GetImageInfo(Guid(9), 0);
  TKoxBitmap frame;
  for (int i = 0; i < 3; ++i) {
    Paint(frame, 40, 30, 5 + i * 8, 5);
    ASSERT_TRUE(f.enc.SendImageEx(&frame, state, Guid(9), 0));
  }
  ASSERT_EQ(f.sink.Video.size(), 3u);
  for (const Block& b : f.sink.Video) {
    const DiffFrame d = ParseDiff(b.Bytes);
    ASSERT_EQ(d.Areas.size(), 1u);
    EXPECT_EQ(d.Areas[0].Wd, 40);
    EXPECT_EQ(d.Areas[0].Mode, 0);
    EXPECT_EQ(d.Number, 0);  // no full picture is ever sent
  }
}

TEST(KoResidual, UnchangedPixelReconstructsOneLower) {
  struct Case {
    Byte New, Ref, V, Back;
  };
  for (const Case& c : {Case{100, 100, 127, 99}, Case{0, 0, 127, 0}, Case{105, 100, 130, 105},
                        Case{104, 100, 129, 103}, Case{255, 0, 255, 255}, Case{0, 255, 0, 0}}) {
    EXPECT_EQ(KoResidual(c.New, c.Ref), c.V) << int(c.New) << " " << int(c.Ref);
    EXPECT_EQ(KoReconstruct(c.Ref, c.V), c.Back) << int(c.New) << " " << int(c.Ref);
  }
}

TEST(TKoSenderEncoder, BlurAveragesAndKeepsTheLastRowAndColumn) {
  TKoxBitmap b(4, 3);
  b.FillRect(b.ClientRect(), 0xFF000000u);
  b.ScanLine(0)[0] = 0xFF909090u;  // one bright pixel in the corner
  TKoxBitmap before;
  before.AssignKoxBitmap(&b);
  TKoSenderEncoder::Blur(&b);
  const auto byte0 = [&](Integer x, Integer y) { return b.ScanLine(y)[x] & 0xFF; };
  // Row 0 sees itself as the row above and the corner as its left column.
  EXPECT_EQ(byte0(0, 0), (0x90u * 4) / 9);
  EXPECT_EQ(b.ScanLine(0)[0] >> 24, 0xFFu);
  for (Integer x = 0; x < 4; ++x) EXPECT_EQ(b.ScanLine(2)[x], before.ScanLine(2)[x]);
  for (Integer y = 0; y < 3; ++y) EXPECT_EQ(b.ScanLine(y)[3], before.ScanLine(y)[3]);
}

}  // namespace
}  // namespace kelvora
