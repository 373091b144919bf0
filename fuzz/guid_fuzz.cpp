// GUID text parsing (StringToGUID and its suite forms), which reads GUIDs from
// settings files and peers; whatever parses prints back to the same GUID.
#include <string>

#include "foundation/fmxZkoType.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text = fuzz::TextOf(Data, Size);
  TGUID guid{};
  if (TryStringToGUID(text, guid) && StringToGUID(GUIDToString(guid)) != guid) __builtin_trap();
  for (auto parse : {StringToGUID, StringToGUIDA, ConvertGUID}) {
    try {
      const TGUID g = parse(text);
      if (ConvertGUID(ConvertGUIDToStr(g)) != g) __builtin_trap();
    } catch (const EConvertError&) {
    }
  }
  return 0;
}
