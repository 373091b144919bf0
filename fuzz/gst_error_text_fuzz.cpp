// The texts of a GStreamer error that carry an HTTP peer's words: the debug
// part souphttpsrc writes for an error reply ("Not Found (404), URL: ...",
// the phrase the server's), from which the engine takes the status, and the
// engine's error text with its "(HTTP NNN)" note, from which the camera
// takes it back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "camera/fmxZkoCamEngines.h"
#include "engines/fmxZkoGSTErrors.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text = fuzz::TextOf(Data, Size);
  const int status = gst::HttpStatusOfDebug(text);
  if (status != 0 && (status < 100 || status > 999)) __builtin_trap();
  std::string said = text;
  const Integer noted = KoxTakeHttpStatusNote(said);
  if (noted == 0 ? said != text : (noted < 100 || noted > 999 || text.compare(0, said.size(), said) != 0))
    __builtin_trap();
  // What the engine writes, read back.
  std::string round = said + " (HTTP " + std::to_string(status ? status : 404) + ")";
  if (KoxTakeHttpStatusNote(round) != (status ? status : 404) || round != said) __builtin_trap();
  return 0;
}
