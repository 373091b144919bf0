// The sender's blocks read by the real receive pipeline (the decoding and
// drawing stages of the display subsystem): what the viewer is shown must be
// the picture the sender believes its receivers hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../fuzz/receiver_fuzz_host.h"
#include "streaming/fmxZkoSender.h"

namespace kelvora {
namespace {

// Feeds blocks made by TKoSenderEncoder into a TKoMultiDecode and compares the bitmap that comes
// out with the sender's own. Sink keeps a copy of each video block, Receiver.Take pushes one block
// through decoding and drawing, and CaptureView holds the latest picture and a frame count. All of
// it is called in turn from the test body, so a result can be checked as soon as Take returns.
class CaptureView : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID&, Word, bool) override {
    Shown.AssignKoxBitmap(Bmp);
    ++Frames;
  }
  bool IsFullScreen() const override { return false; }
  TKoxBitmap Shown;
  int Frames = 0;
};

class Sink : public IKoSendSink {
public:
  std::vector<std::string> Video;
  bool SendVideoStream(Word, TKoVideoInfo, TMemoryStream* S, Int64) override {
    // Copied by length, so zero bytes inside a block survive and the block outlives the stream it
    // came in.
    Video.emplace_back(static_cast<const char*>(S->Memory()), static_cast<size_t>(S->Size()));
    return true;
  }
  bool SendAudioStream(Word, const TKoAudioInfo&, TMemoryStream*, Int64) override { return true; }
};

// One receiver: each block goes through the decoding stage, then the drawing
// stage hands the picture to the view.
struct Receiver {
  fuzz::TFuzzHost host;
  CaptureView view;
  TKoMultiDecode* decode;
  TKoHeaderPack header{};
  TKoDataItem item{KO_KEY_VIDEO, header};
  TKoInfo info;
  explicit Receiver(TKoEncodingType E) {
    host.Views.Clear();
    host.Views.Add(&view);
    decode = new TKoMultiDecode(&host);
    decode->paint()->VideoLatency = 0;
    info.VideoInfo.Encoding = E;
  }
  // Freed in the destructor body, before the members host and view that decode was given are
  // destroyed.
  ~Receiver() { KoxFreeThread(decode); }
  void Take(const std::string& Block) {
    TMemoryStream s;
    s.WriteBuffer(Block.data(), static_cast<int64_t>(Block.size()));
    TKoBaseDataItem* sub = item.AddDataStream(&s, 0, info);
    decode->Decode(item.Key, header, sub);
    sub->Data.Clear();
    decode->DoPass();
    decode->paint()->DoRepeat();
  }
};

// The background depends only on x and y, so two calls of one size differ at most where the 12 by
// 12 square was or is. Moving X from 4 to 14 changes columns 4 to 13 and 16 to 25 of rows 10 to
// 21. Callers must keep X + 12 within W and H at 22 or more.
void Paint(TKoxBitmap& B, Integer W, Integer H, Integer X) {
  B.SetSize(W, H);
  for (Integer y = 0; y < H; ++y)
    for (Integer x = 0; x < W; ++x)
      B.ScanLine(y)[x] = 0xFF000000u | ((uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u) & 0x00FFFFFFu);
  for (Integer y = 10; y < 22; ++y)
    for (Integer x = X; x < X + 12; ++x) B.ScanLine(y)[x] = 0xFF2060A0u;
  B.ModifiedData = true;
}

// Sizes are compared first so that memcmp stays inside both rows; alpha counts too, at four bytes
// a pixel.
bool SamePixels(TKoxBitmap& A, TKoxBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height()) return false;
  for (Integer y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.ScanLine(y), B.ScanLine(y), size_t(A.Width()) * 4) != 0) return false;
  return true;
}

TEST(SenderToReceiver, DifferenceFramesShowWhatTheSenderHolds) {
  for (TKoEncodingType e : {koetBMPChange, koetPNGChange}) {
    SCOPED_TRACE(int(e));
    Sink sink;
    TKoSenderClock clock;
    TKoSenderEncoder enc(&sink, &clock);
    TKoSenderEncodeSettings s;
    s.Encoding = e;
    s.FullFrameInterval = 0;
    s.FrameDifferenceInterval = 3;
    enc.SetSettings(s);
    enc.ImageInfoList.SetChangedAreaProcessingMode(kocapmOriginalSize);
    TGUID g;
    TKoImageInfo* state = enc.ImageInfoList.GetImageInfo(g, 0);
    // One receiver takes all five frames, because a difference block only makes sense on top of
    // the picture before it.
    Receiver rx(e);
    TKoxBitmap frame;
    for (int i = 0; i < 5; ++i) {
      Paint(frame, 80, 60, 4 + 10 * i);
      ASSERT_TRUE(enc.SendImageEx(&frame, state, g, 0)) << i;
      ASSERT_EQ(sink.Video.size(), size_t(i + 1)) << i;
      rx.Take(sink.Video.back());
      ASSERT_EQ(rx.view.Frames, i + 1) << i;
      EXPECT_TRUE(SamePixels(rx.view.Shown, state->RealSendBt)) << i;
    }
  }
}

TEST(SenderToReceiver, FullFrameBlocksDecode) {
  Sink sink;
  TKoSenderClock clock;
  TKoSenderEncoder enc(&sink, &clock);
  TKoxBitmap frame;
  Paint(frame, 64, 48, 8);
  ASSERT_TRUE(enc.SendVideoBMP(&frame, 0));
  ASSERT_TRUE(enc.SendVideoPNG(&frame, 0));
  // Must list the encodings in the order of the two send calls above, since the index also selects
  // the block.
  const TKoEncodingType kinds[] = {koetBMP, koetPNG};
  for (size_t i = 0; i < 2; ++i) {
    // A new receiver for each block proves that a full frame needs no earlier picture.
    Receiver rx(kinds[i]);
    rx.Take(sink.Video[i]);
    ASSERT_EQ(rx.view.Frames, 1) << i;
    EXPECT_TRUE(SamePixels(rx.view.Shown, frame)) << i;
  }
}

}  // namespace
}  // namespace kelvora
