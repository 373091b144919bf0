// The UTF-8 and UTF-16 conversions, which take text from peers and files: any
// bytes in, well-formed text out, and well-formed text kept as it is.
#include <string>

#include "foundation/fmxZkoType.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string bytes = fuzz::TextOf(Data, Size);
  const std::string clean = KoUtf8ToString(bytes);
  if (KoUtf8ToString(clean) != clean) __builtin_trap();
  const std::u16string wide = KoxUtf8ToUtf16(bytes);
  if (KoxUtf16ToUtf8(wide) != clean) __builtin_trap();
  (void)StringToUtf8(bytes);

  // The same bytes as 16-bit code units, lone surrogates included.
  std::u16string units(Size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(Data[2 * i] | Data[2 * i + 1] << 8);
  const std::string narrow = KoxUtf16ToUtf8(units);
  if (KoUtf8ToString(narrow) != narrow) __builtin_trap();
  (void)KoUnicodeStringToAnsiString7(units);
  (void)KoAnsiStringToString7(bytes);
  return 0;
}
