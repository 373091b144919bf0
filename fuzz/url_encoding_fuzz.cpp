// DecodeBase64 and URLDecode, which read credentials and parameters from
// peers, with the round trips their encoders promise.
#include <string>

#include "net/fmxZkoURL.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text = fuzz::TextOf(Data, Size);
  const std::string decoded = DecodeBase64(text);
  if (decoded.size() > text.size()) __builtin_trap();
  (void)URLDecode(text);
  if (DecodeBase64(EncodeBase64(text)) != text) __builtin_trap();
  // "+" encodes as %2B, so every byte comes back.
  if (URLDecode(URLEncode(text)) != text) __builtin_trap();
  return 0;
}
