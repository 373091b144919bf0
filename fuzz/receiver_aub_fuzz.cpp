// The receiver pipeline's reader of audio blocks, fed untrusted bytes: once
// whole, then in pieces as hand-ins bring them. Read in pieces, the blocks
// found must be those of a plain scan of everything kept so far from its
// start, and the reading must examine a bounded number of positions per byte.
#include <cstdlib>
#include <vector>

#include "receiver_fuzz_host.h"

using namespace kelvora;

namespace {

void Check(bool Ok) {
  if (!Ok) std::abort();
}

struct TFound {
  int64_t Pos;  // from the first byte of the input
  uint32_t Size;
  Int64 Start;
  bool operator==(const TFound&) const = default;
};

uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The plain reading: every pass scans all it kept from the start and keeps
// what follows the last block found.
std::vector<TFound> PlainReading(const uint8_t* D, const std::vector<int64_t>& Cuts) {
  std::vector<TFound> out;
  std::vector<uint8_t> kept;
  int64_t base = 0;
  for (size_t k = 0; k + 1 < Cuts.size(); ++k) {
    kept.insert(kept.end(), D + Cuts[k], D + Cuts[k + 1]);
    const int64_t size = int64_t(kept.size());
    int64_t i = 0, used = 0;
    while (i < size - 2) {
      const uint8_t* p = kept.data();
      if (!(p[i] == 'A' && p[i + 1] == 'U' && p[i + 2] == 'B') || i + 7 > size) {
        ++i;
        continue;
      }
      const uint32_t l = U32(p + i + 3);
      const int64_t e = i + 23 + int64_t(l);
      if (l == 0 || e >= size - 2 || !(p[e] == 'A' && p[e + 1] == 'U' && p[e + 2] == 'E') ||
          U32(p + e - 4) != l) {
        ++i;
        continue;
      }
      Int64 start = 0;
      std::memcpy(&start, p + i + 7, 8);
      out.push_back({base + i, l, start});
      used = i = e + 3;
    }
    kept.erase(kept.begin(), kept.begin() + used);
    base += used;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Whole, through the pipeline's own step.
  {
    fuzz::TFuzzHost host;
    auto* pipe = new TKoMultiGetData(&host);
    TMemoryStream s;
    if (Size > 0) s.WriteBuffer(Data, int64_t(Size));
    TKoInfo info;
    info.AudioInfo.SamplesPerSec = 8000;
    info.AudioInfo.BitsPerSample = kobps16;
    info.AudioInfo.Channels = 1;
    TKoAudioBlockScanner scanner;
    const int64_t dead = pipe->DecodeAudio(KO_KEY_AUDIO, &s, TKoHeaderPack{}, 0, info.AudioInfo, scanner);
    Check(dead >= 0 && dead <= int64_t(Size));
    KoxFreeThread(pipe);
  }

  // In pieces: the first byte chooses how the rest is cut.
  if (Size < 1) return 0;
  const uint8_t* d = Data + 1;
  const int64_t n = int64_t(Size) - 1;
  std::vector<int64_t> cuts{0};
  uint32_t r = Data[0] * 2654435761u + 1;
  while (cuts.back() < n) {
    r = r * 1103515245u + 12345u;
    const int64_t piece = Data[0] & 0x80 ? 1 + (r >> 16) % 3 : 1 + (r >> 16) % 97;
    cuts.push_back(std::min(n, cuts.back() + piece));
  }
  // Starts beyond the scanner's limit are given up oldest first; the plain
  // reading keeps them all, so compare only below it.
  int64_t starts = 0;
  for (int64_t i = 0; i + 2 < n; ++i) starts += d[i] == 'A' && d[i + 1] == 'U' && d[i + 2] == 'B';

  std::vector<TFound> found;
  TKoAudioBlockScanner scanner;
  std::vector<uint8_t> buf;
  int64_t base = 0;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    buf.insert(buf.end(), d + cuts[k], d + cuts[k + 1]);
    const int64_t size = int64_t(buf.size());
    const int64_t dead = scanner.Scan(buf.data(), size, [&](const TKoAudioBlock& b) {
      Check(b.Offset >= 0 && b.Offset + 26 + int64_t(b.Size) <= size);
      found.push_back({base + b.Offset, b.Size, b.StartTime});
      return true;
    });
    Check(dead >= 0 && dead <= size);
    // Drop what can no longer begin a block, as the pipeline may.
    buf.erase(buf.begin(), buf.begin() + dead);
    scanner.Drop(dead);
    base += dead;
  }
  // Each position once, each start at most twice more.
  Check(scanner.Examined() <= uint64_t(2 * n + 2));
  if (starts <= int64_t(kKoMaxPendingAudioStarts)) Check(found == PlainReading(d, cuts));
  return 0;
}
