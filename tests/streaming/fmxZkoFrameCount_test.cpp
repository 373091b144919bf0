// Every frame a sender writes to its TCP connection reaches the receiver's
// decoder, at any latency, and the view shows frames in order up to the last.
// Frames may be dropped only by the rules that say so: the sender's video
// queue keeps only the newest frame (a frame not yet written when the next
// comes is replaced), the drawing stage at latency 0 keeps one frame per
// source, and a late drawing pass shows only the newest due frame.
#include <gtest/gtest.h>

#include <memory>

#include "../support/free_port.h"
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

// Counts the frames its send threads wrote whole to the connection.
class TCountingSender : public TKoCamSender {
public:
  using TKoCamSender::TKoCamSender;
  void BatchSent(Word DataType, Word MediaIndex, Integer Entries) override {
    if (DataType == KO_DATA_VIDEO) Written += Entries;
    TKoCamSender::BatchSent(DataType, MediaIndex, Entries);
  }
  std::atomic<int> Written{0};
};

class FrameCountThreads : public ::testing::TestWithParam<Word> {};

TEST_P(FrameCountThreads, EveryFrameSentOverTcpReachesTheReceiver) {
  const Word latency = GetParam();
  const Word port = FreeLoopbackPort();
  TNumberView view;
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  r.SetPort(port);
  r.SetVideoLatency(latency);
  r.RegisterCamView(&view);
  std::atomic<int> decoded{0};
  // Assigned only to count: the pipeline decodes the block as it is.
  r.OnDecodeVideo = [&](TObject*, TMemoryStream*, Byte&) { ++decoded; };
  r.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return r.State() == komsConnect; }));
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
  // The last frame shown means every frame written before it was read.
  EXPECT_TRUE(PumpUntil([&] { return decoded.load() >= s->Written.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(decoded.load(), s->Written.load()) << "frames written but never decoded";
  // Generous: the sender's newest-frame rule drops only under heavy load.
  EXPECT_GE(s->Written.load(), kFrames * 9 / 10);
  const std::vector<int> order = view.Order();
  s->SetActive(false);
  s->SetVideoSource(nullptr);
  r.SetActive(false);
  r.UnRegisterCamView(&view);

  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), kFrames);
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << "shown out of order";
  // With a latency every frame waits its turn; only a late drawing pass
  // skips one, which a loaded machine makes (generous bound).
  if (latency > 0 && !kThreadSanitizer) {
    EXPECT_GE(int(order.size()), decoded.load() / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Latency, FrameCountThreads, ::testing::Values(Word(0), Word(1000)),
                         [](const auto& I) { return "Latency" + std::to_string(I.param); });

}  // namespace
}  // namespace kelvora
