/*
 * Converts GUIDs to and from their 38-character text, orders them and makes random ones. Parsing
 * has one path: StringToGUID turns a false result of TryStringToGUID into EConvertError, and
 * TryStringToGUID checks length and punctuation before ReadHex decodes each group of digits. No
 * state is kept between calls.
 */
#include "rtl/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <tuple>

namespace kelvora {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads Digits hex digits at Text[Pos]; false on any non-hex character.
bool ReadHex(const std::string& Text, size_t Pos, int Digits, uint64_t& Value) {
  Value = 0;
  for (int i = 0; i < Digits; ++i) {
    int v = HexValue(Text[Pos + i]);
    if (v < 0) return false;
    // Each digit shifts the earlier ones up four bits: "1F" gives 1, then 16 | 15 = 31.
    Value = (Value << 4) | static_cast<uint64_t>(v);
  }
  return true;
}

}  // namespace

bool TGUID::IsEmpty() const { return *this == GUID_NULL; }

bool operator<(const TGUID& a, const TGUID& b) {
  // D1 to D3 compare as numbers; memcmp over their little-endian bytes would put 0x0100 before
  // 0x0001.
  return std::tie(a.D1, a.D2, a.D3) < std::tie(b.D1, b.D2, b.D3) ||
         (std::tie(a.D1, a.D2, a.D3) == std::tie(b.D1, b.D2, b.D3) && std::memcmp(a.D4, b.D4, 8) < 0);
}

std::string GUIDToString(const TGUID& g) {
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3,
                g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return std::string(buf, 38);
}

bool TryStringToGUID(const std::string& Text, TGUID& Guid) {
  // The length test comes first, so the fixed offsets used from here on stay inside the string.
  if (Text.size() != 38 || Text[0] != '{' || Text[9] != '-' || Text[14] != '-' || Text[19] != '-' ||
      Text[24] != '-' || Text[37] != '}')
    return false;
  TGUID g;
  uint64_t v;
  if (!ReadHex(Text, 1, 8, v)) return false;
  g.D1 = static_cast<uint32_t>(v);
  if (!ReadHex(Text, 10, 4, v)) return false;
  g.D2 = static_cast<uint16_t>(v);
  if (!ReadHex(Text, 15, 4, v)) return false;
  g.D3 = static_cast<uint16_t>(v);
  // The step from 22 to 25 skips the dash at 24.
  static constexpr size_t kD4At[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(Text, kD4At[i], 2, v)) return false;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  Guid = g;
  return true;
}

TGUID StringToGUID(const std::string& Text) {
  TGUID g;
  if (!TryStringToGUID(Text, g)) throw EConvertError("'" + Text + "' is not a valid GUID value");
  return g;
}

bool IsEqualGUID(const TGUID& a, const TGUID& b) { return a == b; }

TGUID CreateGUID() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // May deliver fewer bytes than asked, so the loop goes on from got.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel entropy call: fall back to the library's device.
    std::random_device rd;
    // Refills all sixteen bytes, keeping the low eight bits of each draw.
    for (auto& b : bytes) b = static_cast<uint8_t>(rd());
  }
  TGUID g = TGUID::FromBytes(bytes);
  // Only the top four bits change: 0xABCD becomes 0x4BCD.
  g.D3 = static_cast<uint16_t>((g.D3 & 0x0FFF) | 0x4000);   // version 4
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

}  // namespace kelvora
