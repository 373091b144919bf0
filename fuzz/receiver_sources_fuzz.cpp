// The receiver's datagram intake and its pipeline together, under many
// made-up sources in one run: each input is a series of datagrams, each
// record u8 kind, u8 source, u8 media index, u8 length mode, u16 payload
// length, payload. The record becomes one datagram part with that sender
// GUID and media index; the length mode picks the length its header
// announces (the payload's, a little more, or one no sender writes) and
// whether the pipeline's clock jumps past its stale and idle times. After
// every datagram both stages run a pass and the pipeline's bounds must hold,
// and so must those of the sound playback it plays into (on a fake device).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/fmxZkoSound.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "receiver_fuzz_host.h"
#include "receiver_session_host.h"
#include "wave/FakeWave.h"

using namespace kelvora;

namespace {

Int64 gNow = 1000000;
Int64 FuzzNow() { return gNow; }

constexpr Integer kMaxSources = 8;
constexpr int64_t kMaxBytes = 65536;

// A pipeline host that plays through the real sound playback.
class TPlayingHost final : public fuzz::TFuzzHost {
public:
  IKoPlaySound* PlaySound() override { return &Sound; }
  TKoPlaySound Sound;
};

// A session host whose intake is the real pipeline.
class TPipelineHost : public fuzz::TFuzzSessionHost {
public:
  explicit TPipelineHost(TKoMultiGetData* APipe) : Pipe(APipe) {}
  void CopyFrom(Integer AKey, const TKoHeaderPack& APack, TMemoryStream* AData, Integer ASize,
                const TKoInfo& AInfo) override {
    Pipe->CopyFrom(AKey, APack, AData, ASize, AInfo);
  }
  TKoMultiGetData* Pipe;
};

Int64 Announced(uint8_t Mode, size_t Payload) {
  switch (Mode & 7) {
    case 0:
      return static_cast<Int64>(Payload);
    case 1:
      return static_cast<Int64>(Payload) + 5000;
    case 2:
      return KO_MAX_PACKET_SIZE + 16 * 1024 * 1024;
    case 3:
      return Int64(1) << 30;
    case 4:
      return -1;
    case 5:
      return INT64_MAX;
    default:
      return 9999999;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  gNow = 1000000;
  KoxSetGUIDInfoClock(&FuzzNow);
  auto wave = std::make_shared<TWaveFakeSystem>();
  wave->SetDevices(wdOut, {{"fake0", "Fake speakers"}});
  KoxSetWaveSystem(wave);
  auto pipeHost = std::make_unique<TPlayingHost>();
  auto* pipe = new TKoMultiGetData(pipeHost.get());
  TKoPendingLimits limits;
  limits.MaxSources = kMaxSources;
  limits.MaxBytes = kMaxBytes;
  limits.StaleMs = 5000;
  limits.IdleMs = 10000;
  pipe->SetPendingLimits(limits);
  pipeHost->Sound.SetSourceLimits(limits);
  pipe->Decode()->paint()->VideoLatency = 0;
  {
    TPipelineHost host(pipe);
    TKoReceiverThread thread(&host);
    size_t p = 0;
    while (p + 6 <= Size) {
      const uint8_t kind = Data[p], source = Data[p + 1], index = Data[p + 2], mode = Data[p + 3];
      const size_t len = std::min<size_t>(size_t(Data[p + 4] | Data[p + 5] << 8), Size - p - 6);
      p += 6;
      TKoInfo info;
      info.MediaIndex = index;
      info.VideoInfo.Encoding = TKoEncodingType((kind >> 5) % (koetMixFormatChange + 1));
      info.AudioInfo.SamplesPerSec = 8000;
      info.AudioInfo.Channels = 1;
      TGUID from{};
      from.D1 = source;
      const Word type = Word(1) << (kind % 5);
      const TKoCompressionType compression = (kind & 8) ? kotcParts : kotcNone;
      std::vector<uint8_t> dgram(1024);
      // Written as a stream header: its length field is taken as it is.
      const Integer h = FillHeader(dgram.data(), static_cast<Cardinal>(dgram.size()), type, compression, 0,
                                   Announced(mode, len), from, TGUID{}, TGUID{}, info, 0, true, kopTCP);
      if (h <= 0) {
        p += len;
        continue;
      }
      dgram.resize(static_cast<size_t>(h));
      dgram.insert(dgram.end(), Data + p, Data + p + len);
      p += len;
      TMemoryStream s;
      s.WriteBuffer(dgram.data(), static_cast<int64_t>(dgram.size()));
      s.SetPosition(0);
      alignas(8) TKoHeaderPack pack{};
      std::memcpy(pack.MARKER, "hmHU", 4);
      Word dataType = 0;
      Integer error = 0;
      thread.DoRead(&s, 7, pack, kopUDP, dataType, error);
      if (mode & 0x80) gNow += 6000;
      pipe->DoPass();
      pipe->Decode()->DoPass();
      pipe->Decode()->paint()->DoRepeat();
      // Between passes only the decoding stage and the audio reader hold
      // bytes, each list within its bounds.
      if (pipe->PendingSourceCount() > 2 * kMaxSources || pipe->PendingBytes() > 2 * kMaxBytes ||
          pipe->SourceCount() > 4 * kMaxSources || pipeHost->Sound.SourceCount() > kMaxSources)
        __builtin_trap();
    }
  }
  pipe->StopThread();
  KoxFreeThread(pipe);
  pipeHost.reset();
  KoxSetWaveSystem(nullptr);
  KoxSetGUIDInfoClock(nullptr);
  ClearAllGUID();
  return 0;
}
