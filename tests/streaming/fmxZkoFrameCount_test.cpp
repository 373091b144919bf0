// Every frame a sender writes to its TCP connection reaches the receiver's
// decoder, at any latency, and the view shows frames in order up to the last.
// Frames may be dropped only by the rules that say so, and each drop is
// counted by its rule: the sender's video queue keeps only the newest frame
// (a frame not yet written when the next comes is replaced); the decoding
// stage passes on only the newest frames of a pass that fit in the latency
// window; a frame waiting to be drawn gives way to a newer one of its source
// (at latency 0 one waits); a late drawing pass shows only the newest due
// frame.
#include <gtest/gtest.h>

#include <memory>

#include "../support/pump.h"
#include "foundation/fmxZkoType_Packets.h"
#include "stream_support.h"
#include "streaming/fmxZkoReceiver.h"

namespace kelvora {
namespace {

using namespace test;

struct SenderDeleter {
  void operator()(TKoCamSender* S) const { S->Free(); }
};

// Counts what becomes of each frame its video queue takes: written whole to
// the connection, replaced by a newer one before it was written, or lost
// with a broken connection.
class TCountingSender : public TKoCamSender {
public:
  using TKoCamSender::TKoCamSender;
  bool SendVideoStream(Word AVideoIndex, Byte AInfo, TMemoryStream* AStream, Int64 AStartTime) override {
    const bool taken = TKoCamSender::SendVideoStream(AVideoIndex, AInfo, AStream, AStartTime);
    if (taken) ++Taken;
    return taken;
  }
  void BlocksReplaced(Word DataType, Word, Integer Entries) override {
    if (DataType == KO_DATA_VIDEO) Replaced += Entries;
  }
  void BatchSent(Word DataType, Word MediaIndex, Integer Entries) override {
    if (DataType == KO_DATA_VIDEO) Written += Entries;
    TKoCamSender::BatchSent(DataType, MediaIndex, Entries);
  }
  void BatchLost(Word DataType, Word MediaIndex, Integer Entries, Integer Commands) override {
    if (DataType == KO_DATA_VIDEO) Lost += Entries;
    TKoCamSender::BatchLost(DataType, MediaIndex, Entries, Commands);
  }
  // Every frame taken is accounted for.
  bool Settled() const { return Taken.load() == Written.load() + Replaced.load() + Lost.load(); }
  std::atomic<int> Taken{0}, Written{0}, Replaced{0}, Lost{0};
};

class FrameCountThreads : public ::testing::TestWithParam<Word> {};

// How many frames each rule drops depends on the machine's speed; that every
// frame is shown or dropped by one of them does not.
TEST_P(FrameCountThreads, EveryFrameSentOverTcpReachesTheReceiver) {
  const Word latency = GetParam();
  TNumberView view;
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  r.SetVideoLatency(latency);
  r.RegisterCamView(&view);
  std::atomic<int> decoded{0};
  // Assigned only to count: the pipeline decodes the block as it is.
  r.OnDecodeVideo = [&](TObject*, TMemoryStream*, Byte&) { ++decoded; };
  const Word port = ListenOnFreePort(r);
  ASSERT_NE(port, 0);
  std::unique_ptr<TCountingSender, SenderDeleter> s(new TCountingSender(nullptr));
  TKoVideoSource src(nullptr);
  s->SetProtocol(kopTCP);
  s->SetReceiverHost("127.0.0.1");
  s->SetReceiverPort(port);
  s->SetEncoding(koetJPEG);
  s->SetCompressionQuality(85);
  s->SetVideoSource(&src);
  s->SetActive(true);

  constexpr int kFrames = 150;  // six seconds at 25 a second
  {
    TCameraFeed camera(s.get(), &src, kFrames);
    EXPECT_TRUE(
        PumpUntil([&] { return camera.Sent() == kFrames && view.Has(kFrames); }, std::chrono::seconds(60)));
  }
  // The last frame shown: every frame before it was written or replaced,
  // and every frame written was read and decoded or passed over by a rule.
  auto viewSettled = [&] {
    const TKoSkippedFrames k = r.SkippedFrames();
    return int64_t(view.Count()) + k.Window + k.Replaced + k.Late == decoded.load();
  };
  EXPECT_TRUE(PumpUntil([&] { return s->Settled() && decoded.load() == s->Written.load() && viewSettled(); },
                        std::chrono::seconds(10)));
  const TKoSkippedFrames skipped = r.SkippedFrames();
  const std::vector<int> order = view.Order();
  // What each rule dropped, for a look at a run (--gtest_output=xml).
  RecordProperty("written", s->Written.load());
  RecordProperty("replaced_by_sender", s->Replaced.load());
  RecordProperty("shown", int(order.size()));
  RecordProperty("window", int(skipped.Window));
  RecordProperty("replaced_waiting", int(skipped.Replaced));
  RecordProperty("late", int(skipped.Late));
  s->SetActive(false);
  s->SetVideoSource(nullptr);
  r.SetActive(false);
  r.UnRegisterCamView(&view);

  // The sender: every frame the camera gave was taken, and each was written
  // or gave way to a newer one while it waited (the connection never broke).
  EXPECT_EQ(s->Taken.load(), kFrames);
  EXPECT_EQ(s->Lost.load(), 0);
  EXPECT_EQ(s->Written.load() + s->Replaced.load(), s->Taken.load())
      << "frames taken but neither written nor replaced";
  // The receiver: every frame written was decoded, and each decoded frame
  // was shown or passed over for a newer one by a rule of the pipeline.
  EXPECT_EQ(decoded.load(), s->Written.load()) << "frames written but never decoded";
  EXPECT_EQ(int64_t(order.size()) + skipped.Window + skipped.Replaced + skipped.Late, int64_t(decoded.load()))
      << "frames decoded but neither shown nor passed over (window " << skipped.Window << ", replaced "
      << skipped.Replaced << ", late " << skipped.Late << ")";
  // Without a latency no frame waits for its time, so no pass is late.
  if (latency == 0) EXPECT_EQ(skipped.Late, 0);
  // Shown in order, up to the last.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), kFrames);
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << "shown out of order";
}

INSTANTIATE_TEST_SUITE_P(Latency, FrameCountThreads, ::testing::Values(Word(0), Word(1000)),
                         [](const auto& I) { return "Latency" + std::to_string(I.param); });

}  // namespace
}  // namespace kelvora
