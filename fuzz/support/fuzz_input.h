// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtl/Streams.h"

namespace kelvora::fuzz {

// The input's bytes, for a TBytesStream over them.
inline std::vector<uint8_t> BytesOf(const uint8_t* Data, size_t Size) {
  return Size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(Data, Data + Size);
}

inline std::string TextOf(const uint8_t* Data, size_t Size) {
  return std::string(reinterpret_cast<const char*>(Data), Size);
}

// Splits the input at its first zero byte into two texts (the second empty
// when there is none), for routines that take a text and a key.
inline void SplitAtZero(const uint8_t* Data, size_t Size, std::string& First, std::string& Second) {
  const std::string all = TextOf(Data, Size);
  const size_t zero = all.find('\0');
  First = all.substr(0, zero);
  Second = zero == std::string::npos ? std::string() : all.substr(zero + 1);
}

}  // namespace kelvora::fuzz
