// Run-time library stand-in: the 16-byte GUID with its 38-character text
// form. Values only; any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "rtl/System.h"

namespace kelvora {

// In memory, on the wire and in files exactly as on Windows: D1, D2 and D3
// little-endian, then the eight bytes of D4 in order.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  // The GUID from its 16 bytes in the layout above.
  static TGUID FromBytes(const uint8_t* Bytes) {
    TGUID g;
    std::memcpy(&g, Bytes, sizeof g);
    return g;
  }
  void ToBytes(uint8_t* Bytes) const { std::memcpy(Bytes, this, sizeof *this); }
  bool IsEmpty() const;

  friend bool operator==(const TGUID& a, const TGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  friend bool operator!=(const TGUID& a, const TGUID& b) { return !(a == b); }
  // An arbitrary but fixed order (by D1, D2, D3, then D4), for ordered containers.
  friend bool operator<(const TGUID& a, const TGUID& b);
};
static_assert(sizeof(TGUID) == 16, "TGUID must be 16 bytes");
static_assert(std::endian::native == std::endian::little,
              "TGUID's memory layout assumes a little-endian host");

inline constexpr TGUID GUID_NULL{};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string GUIDToString(const TGUID& Guid);
// Parses the form GUIDToString produces (hex digits of either case); raises
// EConvertError on anything else.
TGUID StringToGUID(const std::string& Text);
// As StringToGUID, without raising: false leaves Guid untouched.
bool TryStringToGUID(const std::string& Text, TGUID& Guid);
bool IsEqualGUID(const TGUID& a, const TGUID& b);
// A random (version 4, RFC 4122 variant) GUID.
TGUID CreateGUID();

}  // namespace kelvora

template <>
struct std::hash<kelvora::TGUID> {
  size_t operator()(const kelvora::TGUID& g) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const uint8_t*>(&g) + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull) ^ (b >> 29));
  }
};
