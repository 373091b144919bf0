#pragma once

#include <cstdint>

#include "rtl/Guid.h"

namespace kelvora {

// A distinct GUID per number, spread over all 16 bytes as a flood of
// made-up senders would be.
inline TGUID ForgedGuid(uint32_t N) {
  TGUID g;
  g.D1 = N * 2654435761u;
  g.D2 = static_cast<uint16_t>(N);
  g.D3 = static_cast<uint16_t>(N >> 16);
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>((N >> (i % 4 * 8)) ^ (0x5A + i));
  return g;
}

}  // namespace kelvora
