// A receiver with two senders of different frame sizes, recorded with an
// empty source GUID: the recording follows the first sender it hears and is
// neither restarted nor resized by the second.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../streaming/fmxZkoReceiver_support.h"
#include "../streaming/stream_support.h"
#include "encode_support.h"
#include "engines/fmxZkoCamRecorder.h"
#include "engines/fmxZkoFFMpeg.h"

namespace kelvora::test {
namespace {

// Frames of W x H at 25 a second into a sender, from the test's "camera".
class SizedFeed {
public:
  SizedFeed(TKoCamSender* Sender, TKoVideoSource* Source, int W, int H)
      : FThread([=, this] {
          TKoImageWrapper img;
          TKoxBitmap bmp(W, H);
          auto next = std::chrono::steady_clock::now();
          for (int i = 1; !FStop; ++i) {
            bmp.FillData(Byte(i));
            bmp.ModifiedData = true;
            img.GetBitmap()->AssignKoxBitmap(&bmp);
            Sender->SenderGetImage(Source, &img, TGUID{}, 0);
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~SizedFeed() {
    FStop = true;
    FThread.join();
  }

private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST(RecorderReceiverThreads, EmptyGuidRecordsOneUninterruptedFileOfTheFirstSender) {
  if (!IsSupportedFFmpegLibs()) GTEST_SKIP() << "FFmpeg is not loadable";
  TStreamPair pair;
  ASSERT_TRUE(pair.Start());  // the first sender streams 320x176

  auto* recorder = new TKoCamRecorder(nullptr);
  std::atomic<int> firstFrames{0};
  recorder->OnFirstFrame = [&](TObject*) { ++firstFrames; };
  recorder->SetUseAudio(false);
  recorder->SetVideoSource(&pair.R);
  const std::string file = TestFolder() + "/recorder_receiver.mkv";
  recorder->SetOutputFileName(file);
  recorder->SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return firstFrames.load() >= 1; }, std::chrono::seconds(20)));
  ASSERT_EQ(recorder->VideoWidth(), kNumberW);

  // The second sender, 160x96, into the same receiver.
  TKoVideoSource source2{nullptr};
  std::unique_ptr<TKoCamSender, TSenderFree> s2(new TKoCamSender(nullptr));
  s2->SetProtocol(kopTCP);
  s2->SetReceiverHost("127.0.0.1");
  s2->SetReceiverPort(pair.Port);
  s2->SetEncoding(koetJPEG);
  s2->SetVideoSource(&source2);
  s2->SetActive(true);
  const size_t before = pair.View.Count();
  {
    SizedFeed feed(s2.get(), &source2, 160, 96);
    // Both stream for a while: the view sees frames of both.
    PumpUntil([&] { return pair.View.Count() >= before + 30u; }, std::chrono::seconds(20));
  }
  recorder->SetActive(false);
  EXPECT_EQ(firstFrames.load(), 1) << "the recording was restarted";
  EXPECT_EQ(recorder->VideoWidth(), kNumberW);
  recorder->Free();
  s2->SetActive(false);
  s2->SetVideoSource(nullptr);

  EXPECT_EQ(Probe(file, "v:0", "stream=width,height"),
            std::to_string(kNumberW) + "\n" + std::to_string(kNumberH));
  EXPECT_GE(VideoFrameCount(file), 10);
}

}  // namespace
}  // namespace kelvora::test
