// RFC 1321 MD5 digests of strings, buffers, streams and files, with their hex
// text forms; the HTTP client's Digest authentication is its main user.
// Stateless routines: any thread; a context belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtl/System.h"

namespace kelvora {

class TStream;

// The 16 digest bytes in RFC 1321 output order; A..D read them as four
// little-endian words (A's low byte is v[0]).
struct TMD5Digest {
  Byte v[16] = {};

  uint32_t A() const { return Word32(0); }
  uint32_t B() const { return Word32(4); }
  uint32_t C() const { return Word32(8); }
  uint32_t D() const { return Word32(12); }
  bool operator==(const TMD5Digest&) const = default;

private:
  uint32_t Word32(int i) const {
    return uint32_t{v[i]} | uint32_t{v[i + 1]} << 8 | uint32_t{v[i + 2]} << 16 | uint32_t{v[i + 3]} << 24;
  }
};

// The running state of one digest.
struct TMD5Context {
  uint32_t state[4];
  uint32_t count[2];  // bits hashed so far, modulo 2^64, low word first
  Byte buffer[64];    // input not yet transformed: (count[0] / 8) % 64 bytes
};

void MD5Init(TMD5Context& Context);
void MD5Update(TMD5Context& Context, const void* Input, size_t Length);
// Writes the digest, then clears the whole context to zero.
void MD5Final(TMD5Context& Context, TMD5Digest& Digest);

// Digest of the string's bytes (UTF-8), no terminator.
TMD5Digest MD5String(const std::string& S);
TMD5Digest MD5Buffer(const void* Buffer, size_t Size);
// Digest of the whole stream from position 0, reading until a read gives
// nothing or the size it had at the start has been read; the position is
// restored afterwards, also when the stream raises.
TMD5Digest MD5Stream(TStream& Stream);
// Digest of the file's contents. Never raises: False (and a zero digest)
// when the file cannot be opened or not all of it can be read.
[[nodiscard]] bool MD5File(const std::string& FileName, TMD5Digest& Digest);

bool MD5DigestCompare(const TMD5Digest& D1, const TMD5Digest& D2);
// 32 hex digits, two per byte in byte order: upper case ...
std::string MD5DigestToStr(const TMD5Digest& D);
// ... and lower case, as HTTP Digest authentication writes it.
std::string MD5Print(const TMD5Digest& D);

}  // namespace kelvora
