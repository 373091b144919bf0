// RFC 1321 MD5 digests of strings, buffers, streams and files, with their hex
// text forms. Stateless routines: any thread.
#include "net/fmxZkoMD5.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "rtl/Classes.h"

namespace kelvora {

namespace {

// Per-step shift amounts, four per round.
constexpr uint32_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32), i = 0..63.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must lie in 1..31, since a shift by 32 would be undefined; the amounts in kShift run from 4 to
// 23.
inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLE32(const Byte* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void StoreLE32(Byte* p, uint32_t x) {
  p[0] = static_cast<Byte>(x);
  p[1] = static_cast<Byte>(x >> 8);
  p[2] = static_cast<Byte>(x >> 16);
  p[3] = static_cast<Byte>(x >> 24);
}

// Mixes one 64-byte block into state: 64 steps in four rounds of 16, where each step computes one
// new word and the four working words change places.
void Transform(uint32_t state[4], const Byte block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i / 16) {
      case 0:  // F
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:  // G
        f = (b & d) | (c & ~d);
        // The multipliers 5, 3 and 7 are odd, so each round visits all 16 message words exactly
        // once, in its own order. Here i = 16 picks word 1 and i = 17 picks word 6.
        g = (5 * i + 1) % 16;
        break;
      case 2:  // H
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:  // I
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    const uint32_t rotated = RotateLeft(a + f + kSine[i] + x[g], kShift[i / 16][i % 4]);
    // The order of these moves matters: each word is copied on before it is overwritten, and the
    // last line still adds to the old b.
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // The block's result is added to the state it started from, modulo 2^32, which chains the blocks
  // together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Hashes the stream from position 0 up to the size it has now, in blocks of
// 4096 bytes, stopping early when a read gives nothing; Hashed tells how far
// it got.
TMD5Digest DigestFromStart(TStream& Stream, int64_t Size, int64_t& Hashed) {
  TMD5Context context;
  MD5Init(context);
  Stream.SetPosition(0);
  Byte block[4096];
  Hashed = 0;
  while (Hashed < Size) {
    // The request is capped at what is left of Size, so data appended to the stream meanwhile
    // stays out of the digest.
    const int64_t n = Stream.Read(block, std::min<int64_t>(sizeof(block), Size - Hashed));
    if (n <= 0) break;
    MD5Update(context, block, static_cast<size_t>(n));
    Hashed += n;
  }
  TMD5Digest digest;
  MD5Final(context, digest);
  return digest;
}

std::string ToHex(const TMD5Digest& D, const char* digits) {
  std::string s(32, '0');
  for (int i = 0; i < 16; ++i) {
    // The high half of the byte comes first: 0xA5 becomes "A5" or "a5", depending on the digits
    // given.
    s[2 * i] = digits[D.v[i] >> 4];
    s[2 * i + 1] = digits[D.v[i] & 0x0F];
  }
  return s;
}

}  // namespace

void MD5Init(TMD5Context& Context) {
  Context.state[0] = 0x67452301;
  Context.state[1] = 0xefcdab89;
  Context.state[2] = 0x98badcfe;
  Context.state[3] = 0x10325476;
  Context.count[0] = 0;
  Context.count[1] = 0;
  std::memset(Context.buffer, 0, sizeof(Context.buffer));
}

// Input may arrive in pieces of any length: the digest depends only on the joined bytes. A partly
// filled buffer is completed first, whole blocks follow, and the rest waits in the buffer for the
// next call.
void MD5Update(TMD5Context& Context, const void* Input, size_t Length) {
  if (Length == 0) return;
  const Byte* in = static_cast<const Byte*>(Input);
  // Must be read before the count moves on. After 100 bytes the count is 800 bits, and 100 modulo
  // 64 leaves 36 bytes pending.
  size_t pending = (Context.count[0] >> 3) & 0x3F;

  // The bit count is kept modulo 2^64, as RFC 1321 asks.
  const uint64_t bits =
      ((uint64_t{Context.count[1]} << 32) | Context.count[0]) + static_cast<uint64_t>(Length) * 8;
  Context.count[0] = static_cast<uint32_t>(bits);
  Context.count[1] = static_cast<uint32_t>(bits >> 32);

  if (pending != 0) {
    const size_t room = 64 - pending;
    if (Length < room) {
      std::memcpy(Context.buffer + pending, in, Length);
      return;
    }
    std::memcpy(Context.buffer + pending, in, room);
    Transform(Context.state, Context.buffer);
    in += room;
    Length -= room;
  }
  // Nothing is pending at this point, so whole blocks are hashed straight from the input and the
  // tail is stored from the start of the buffer.
  for (; Length >= 64; in += 64, Length -= 64) Transform(Context.state, in);
  if (Length != 0) std::memcpy(Context.buffer, in, Length);
}

void MD5Final(TMD5Context& Context, TMD5Digest& Digest) {
  Byte length[8];
  // The bit count is saved before padding, because MD5Update counts the padding bytes too and the
  // digest needs the length of the message alone.
  StoreLE32(length, Context.count[0]);
  StoreLE32(length + 4, Context.count[1]);

  // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the bit count.
  static const Byte kPadding[64] = {0x80};
  const size_t pending = (Context.count[0] >> 3) & 0x3F;
  // Eight bytes must stay free for the count. With 3 pending, 53 bytes of padding reach 56; with
  // 60 pending there is no room, so another 60 reach 120, which is 56 in the next block. The
  // longest case, 56 pending, takes all 64 bytes of kPadding.
  MD5Update(Context, kPadding, pending < 56 ? 56 - pending : 120 - pending);
  MD5Update(Context, length, 8);

  for (int i = 0; i < 4; ++i) StoreLE32(Digest.v + 4 * i, Context.state[i]);
  // The cleared context no longer holds the starting state, so it needs MD5Init before it can hash
  // again.
  std::memset(&Context, 0, sizeof(Context));
}

TMD5Digest MD5Buffer(const void* Buffer, size_t Size) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, Buffer, Size);
  TMD5Digest digest;
  MD5Final(context, digest);
  return digest;
}

TMD5Digest MD5String(const std::string& S) { return MD5Buffer(S.data(), S.size()); }

TMD5Digest MD5Stream(TStream& Stream) {
  const int64_t saved = Stream.Position();
  TMD5Digest digest;
  try {
    int64_t hashed;
    // The hashed count is not looked at: a stream that ends early still yields the digest of what
    // was read, where MD5File would report failure.
    digest = DigestFromStart(Stream, Stream.Size(), hashed);
  } catch (...) {
    Stream.SetPosition(saved);
    throw;
  }
  Stream.SetPosition(saved);
  return digest;
}

bool MD5File(const std::string& FileName, TMD5Digest& Digest) {
  // Cleared first and assigned only after a complete read, so a partial digest never reaches the
  // caller.
  Digest = TMD5Digest{};
  try {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    const int64_t size = file.Size();
    int64_t hashed;
    const TMD5Digest digest = DigestFromStart(file, size, hashed);
    // A file that cannot be read to its end has no digest to give.
    if (hashed != size) return false;
    Digest = digest;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool MD5DigestCompare(const TMD5Digest& D1, const TMD5Digest& D2) {
  return D1.A() == D2.A() && D1.B() == D2.B() && D1.C() == D2.C() && D1.D() == D2.D();
}

std::string MD5DigestToStr(const TMD5Digest& D) { return ToHex(D, "0123456789ABCDEF"); }

std::string MD5Print(const TMD5Digest& D) { return ToHex(D, "0123456789abcdef"); }

}  // namespace kelvora
