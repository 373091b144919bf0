// Run-time library stand-in: the resources compiled into the package (our
// own images, cursors and texts), looked up by name and type as a Windows
// module's resources are. The table is read-only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvora {

// The resource type of raw data blocks (PNG images, for instance).
inline constexpr const char* RT_RCDATA = "RCDATA";

struct TKoxResource {
  const char* Name;
  const char* Type;
  const uint8_t* Data;
  size_t Size;
};

// The resource Name of type Type (names compare without regard to ASCII
// case, as Windows does); nil when the package has none.
const TKoxResource* KoxFindResource(const std::string& Name, const std::string& Type = RT_RCDATA);

}  // namespace kelvora
