// The audio output and the source bound to it: registration, the chunk's way
// to the output, and bindings that follow frees.
#include "audio/fmxZkoAudioOutput.h"

#include <gtest/gtest.h>

#include "audio/fmxZkoMicrophone.h"
#include "audio/mic_support.h"
#include "rtl/System.h"

namespace kelvora {
namespace {

// A source whose OutputSound the test calls directly.
class TTestSource : public TKoAudioSourceWithOutput {
public:
  TTestSource() : TKoAudioSourceWithOutput(nullptr) {}
};

TEST(AudioOutput, SourceHandsChunksOnWithStampAndDuration) {
  auto* src = new TTestSource();
  auto* out = new TCustomKoAudioOutput(nullptr);
  src->SetAudioOutput(out);
  EXPECT_EQ(out->AudioSources().Count(), 1);
  int calls = 0;
  Int64 seen = -1;
  out->SetOnGetAudio([&](TObject* Sender, TMemoryStream* S, Integer& Size, Word Index, Int64& Start,
                         Cardinal& Duration, Integer& Rate, TKoBitsPerSample& Bits, Integer& Channels,
                         bool AllowUpdate) {
    ++calls;
    EXPECT_EQ(Sender, out);
    EXPECT_EQ(S->Position(), 0);
    EXPECT_EQ(Size, 800);
    EXPECT_EQ(Index, 0);
    EXPECT_EQ(Duration, 50u);  // 800 bytes of 8000 Hz 16-bit mono
    EXPECT_EQ(Rate, 8000);
    EXPECT_EQ(Bits, kobps16);
    EXPECT_EQ(Channels, 1);
    EXPECT_FALSE(AllowUpdate);
    seen = Start;
  });
  TMemoryStream chunk;
  chunk.SetSize(800);
  Integer size = 800, rate = 8000, channels = 1;
  TKoBitsPerSample bits = kobps16;
  const Int64 before = KoxGetTickCountSinceStart();
  src->OutputSound(&chunk, size, TGUID{}, rate, bits, channels);
  EXPECT_EQ(calls, 1);
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, KoxGetTickCountSinceStart());
  src->Free();
  EXPECT_EQ(out->AudioSources().Count(), 0);
  out->Free();
}

TEST(AudioOutput, FreeingTheOutputUnbindsItsSources) {
  auto* mic = new TKoMicrophone(nullptr);
  auto* out = new TCustomKoAudioOutput(nullptr);
  mic->SetAudioOutput(out);
  out->Free();
  EXPECT_EQ(mic->AudioOutput(), nullptr);
  // A plain delete does the same.
  out = new TCustomKoAudioOutput(nullptr);
  mic->SetAudioOutput(out);
  delete out;
  EXPECT_EQ(mic->AudioOutput(), nullptr);
  mic->Free();
}

TEST(AudioOutput, UnregisteringWhatIsNotRegisteredIsAnAssertion) {
  auto* out = new TCustomKoAudioOutput(nullptr);
  auto* src = new TTestSource();
  EXPECT_THROW(out->UnRegisterAudioSource(src), EAssertionFailed);
  test::TLevelViewer viewer;
  EXPECT_THROW(out->UnRegisterAudioViewer(&viewer), EAssertionFailed);
  // No duplicate check: twice registered, twice to unregister.
  out->RegisterAudioViewer(&viewer);
  out->RegisterAudioViewer(&viewer);
  out->UnRegisterAudioViewer(&viewer);
  EXPECT_EQ(out->AudioViewers().Count(), 1);
  out->UnRegisterAudioViewer(&viewer);
  EXPECT_EQ(out->Volume(), 0);  // no device here
  src->Free();
  out->Free();
}

}  // namespace
}  // namespace kelvora
