// The plane coder of the HWL writer, in every form it runs in, against a
// plain one-coefficient-at-a-time coder of the same symbols, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "imaging/fmxZkoHWLStream.h"

namespace kelvora {
namespace {

// Least significant bit first, as the stream packs symbols and values.
struct TPlainBits {
  std::vector<uint8_t> Bytes;
  uint64_t Count = 0;
  void Put(uint32_t Value, uint32_t Bits) {
    for (uint32_t b = 0; b < Bits; ++b, ++Count) {
      if (Count % 8 == 0) Bytes.push_back(0);
      Bytes.back() |= static_cast<uint8_t>(((Value >> b) & 1) << (Count % 8));
    }
  }
};

// 0 a zero, 2 / 3 and the magnitude a positive / negative value, 1 h and a
// value l a run of h * 2^b + l + 1 zeros: a run starts where this and the
// next minRun + 1 coefficients are 0, never covers the last coefficient,
// holds at most 2^(b + 2) zeros after its first, and is not started where
// that limit would be minRun or less.
THWLCodedPlane PlainCode(const std::vector<int32_t>& q, int32_t bits) {
  const int64_t n = static_cast<int64_t>(q.size());
  const uint32_t mask = (1u << bits) - 1;
  const int64_t maxRun = (int64_t{1} << (bits + 2)) - 1, minRun = (bits + 4) / 2;
  TPlainBits symbols, values;
  auto zeroAt = [&](int64_t i) { return i < n && q[static_cast<size_t>(i)] == 0; };
  int64_t p = 0;
  bool noMoreRuns = false;
  while (p < n) {
    bool start = !noMoreRuns;
    for (int64_t k = 0; start && k <= minRun + 1; ++k) start = zeroAt(p + k);
    const int64_t limit = std::min(maxRun, n - 2 - p);
    if (start && limit <= minRun) {
      noMoreRuns = true;
      start = false;
    }
    if (!start) {
      const int32_t c = q[static_cast<size_t>(p)];
      symbols.Put(c == 0 ? 0 : c > 0 ? 2 : 3, 2);
      if (c != 0) values.Put((c < 0 ? 0u - static_cast<uint32_t>(c) : static_cast<uint32_t>(c)) & mask, bits);
      ++p;
      continue;
    }
    int64_t z = 0;
    while (z < limit && zeroAt(p + 1 + z)) ++z;
    symbols.Put(1, 2);
    symbols.Put(static_cast<uint32_t>(z >> bits), 2);
    values.Put(static_cast<uint32_t>(z) & mask, bits);
    p += z + 1;
  }
  THWLCodedPlane out;
  out.Symbols = symbols.Bytes;
  out.Values = values.Bytes;
  out.SymbolCount = static_cast<uint32_t>(symbols.Count / 2);
  out.ValueCount = static_cast<uint32_t>(values.Count / static_cast<uint64_t>(bits));
  return out;
}

// Planes with stretches of noise, of zeros of every length around the run
// thresholds, of in-range values and of values the writer must mask.
std::vector<int32_t> Plane(size_t n, int32_t bits, unsigned seed) {
  std::mt19937 rng(seed);
  const int32_t top = (1 << bits) - 1;
  std::vector<int32_t> q;
  while (q.size() < n) {
    const int kind = static_cast<int>(rng() % 6);
    const size_t len = 1 + rng() % (kind == 1 ? 1500 : 40);
    for (size_t i = 0; i < len && q.size() < n; ++i) {
      switch (kind) {
        case 0:  // sparse
          q.push_back(rng() % 4 == 0 ? static_cast<int32_t>(rng() % (2 * top + 1)) - top : 0);
          break;
        case 1:  // long zeros
        case 2:
          q.push_back(0);
          break;
        case 3:  // dense
          q.push_back(static_cast<int32_t>(rng() % (2 * top + 1)) - top);
          break;
        case 4:  // out of range, and the extremes of int32
          q.push_back(rng() % 3 == 0 ? INT32_MIN : rng() % 2 ? INT32_MAX : static_cast<int32_t>(rng()));
          break;
        default:  // small values
          q.push_back(static_cast<int32_t>(rng() % 3) - 1);
          break;
      }
    }
  }
  return q;
}

TEST(HWLCoder, EveryFormCodesAsThePlainCoder) {
  unsigned seed = 7;
  for (int32_t bits = 1; bits <= 8; ++bits) {
    for (size_t n : {size_t{1}, size_t{2}, size_t{5}, size_t{15}, size_t{16}, size_t{17}, size_t{63},
                     size_t{64}, size_t{65}, size_t{130}, size_t{1000}, size_t{4099}, size_t{40000}}) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << " n " << n);
      const auto q = Plane(n, bits, seed++);
      const THWLCodedPlane want = PlainCode(q, bits);
      for (bool plain : {false, true}) {
        const THWLCodedPlane got = HWLCodePlane(q, bits, plain);
        EXPECT_EQ(got.SymbolCount, want.SymbolCount) << plain;
        EXPECT_EQ(got.ValueCount, want.ValueCount) << plain;
        EXPECT_EQ(got.Symbols, want.Symbols) << plain;
        EXPECT_EQ(got.Values, want.Values) << plain;
      }
    }
  }
}

TEST(HWLCoder, AllZeroAndAllNonZeroPlanes) {
  for (int32_t bits : {1, 6, 8}) {
    for (size_t n : {size_t{3}, size_t{100}, size_t{5000}}) {
      for (int32_t v : {0, 1, -1, (1 << bits) - 1}) {
        const std::vector<int32_t> q(n, v);
        const THWLCodedPlane want = PlainCode(q, bits);
        for (bool plain : {false, true}) {
          const THWLCodedPlane got = HWLCodePlane(q, bits, plain);
          EXPECT_EQ(got.Symbols, want.Symbols) << bits << " " << n << " " << v;
          EXPECT_EQ(got.Values, want.Values) << bits << " " << n << " " << v;
          EXPECT_EQ(got.SymbolCount, want.SymbolCount);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvora
