// The texts of a GStreamer error that carry an HTTP peer's words: the debug
// part souphttpsrc writes for an error reply ("Not Found (404), URL: ...",
// the phrase the server's), from which the engine takes the status, and the
// engine's error text with its "(HTTP NNN)" note, from which the camera
// takes it back; and the debug part rtspsrc writes for an RTSP error reply
// ("Not Found (404)"), read as the status and the reply's phrase.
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
  // rtspsrc's debug part for an error reply ("Not Found (404)"): the status
  // and a printable, bounded phrase, which reads back from the RTSP note.
  std::string phrase = "untouched";
  const int rtsp = gst::RtspStatusOfDebug(text, phrase);
  if (rtsp == 0 ? phrase != "untouched" : (rtsp < 100 || rtsp > 999 || phrase.size() > 128)) __builtin_trap();
  for (const char c : phrase)
    if (rtsp != 0 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) __builtin_trap();
  if (rtsp != 0) {
    std::string note = phrase + " (RTSP " + std::to_string(rtsp) + ")";
    std::string protocol;
    if (KoxTakeHttpStatusNote(note, &protocol) != rtsp || note != phrase || protocol != "RTSP")
      __builtin_trap();
  }
  return 0;
}
