// The receiver pipeline's first stage, fed untrusted blocks: each input is a
// series of hand-ins (u8 key type, u8 source, u8 media index, u8 encoding,
// u16 length, bytes), run through all three stages without their threads.
#include "receiver_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace kelvora;
  fuzz::TFuzzHost host;
  auto* pipe = new TKoMultiGetData(&host);
  pipe->Decode()->paint()->VideoLatency = 0;
  size_t p = 0;
  while (p + 6 <= Size) {
    const uint8_t type = Data[p], source = Data[p + 1], index = Data[p + 2], encoding = Data[p + 3];
    const size_t len = std::min<size_t>(size_t(Data[p + 4] | Data[p + 5] << 8), Size - p - 6);
    p += 6;
    TKoHeaderPack header{};
    uint8_t guid[16] = {source};
    header.GUIDFrom = TGUID::FromBytes(guid);
    TKoInfo info;
    info.MediaIndex = index;
    info.VideoInfo.Encoding = TKoEncodingType(encoding % (koetMixFormatChange + 1));
    info.AudioInfo.SamplesPerSec = 8000;
    info.AudioInfo.BitsPerSample = TKoBitsPerSample(encoding & 1);
    info.AudioInfo.Channels = 1;
    TMemoryStream s;
    if (len > 0) s.WriteBuffer(Data + p, int64_t(len));
    p += len;
    pipe->CopyFrom(Integer(type) | 0x100, header, &s, 0, info);
    pipe->DoPass();
    pipe->Decode()->DoPass();
    pipe->Decode()->paint()->DoRepeat();
  }
  pipe->StopThread();
  KoxFreeThread(pipe);
  return 0;
}
