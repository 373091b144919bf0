/*
 * Turns engine error codes into text, hands errors to the engine's events, and digs reply statuses
 * out of GStreamer debug strings. A code goes through the table lookup and then ReportError, which
 * callers also use directly when they have a longer text of their own. The two parsers keep no
 * state and return 0 when the text does not fit. The engine's message handler tries the HTTP form
 * first and the RTSP form only when that gives 0.
 */
#include "engines/fmxZkoGSTErrors.h"

#include "engines/fmxZkoGSTObject.h"

namespace kelvora::gst {

namespace {

// Indexed by code minus kGstErrorFirst, so order matters: a text inserted in the middle shifts
// every later code. The size comes from the two constants; raising kGstErrorLast without adding a
// text leaves a null entry, which must not reach std::string.
constexpr const char* kTexts[kGstErrorLast - kGstErrorFirst + 1] = {
    "Error link image_filter to encode",           // 4097
    "Error link encode to encode",                 // 4098
    "Error link encode to sink",                   // 4099
    "Error link image_filter to sink",             // 4100
    "Error gstreamer init",                        // 4101
    "Error create loop",                           // 4102
    "One element could not be created. Exiting.",  // 4103
    "Error set device-index",                      // 4104
    "Error set timeout",                           // 4105
    "Error set location",                          // 4106
    "Error set automatic-redirect",                // 4107
    "Error set user-agent",                        // 4108
    "Error set proxy",                             // 4109
    "Error set typefind",                          // 4110
    "Error set uri",                               // 4111
    "Error set url",                               // 4112
    "Error set is-live",                           // 4113
    "Error set do-timestamp",                      // 4114
    "Error set user-id",                           // 4115
    "Error set user-pw",                           // 4116
    "Error set device-name",                       // 4117
    "Error link videosource to capsfilter",        // 4118
    "Error link capsfilter to image_filter",       // 4119
    "Error link queue to depayer",                 // 4120
    "Error link depayer to videoconvert",          // 4121
    "Error link videoconvert to capsfilter",       // 4122
    "Error link capsfilter to decode",             // 4123
    "Error link decode to image_filter",           // 4124
    "Error link videosource to mux",               // 4125
    "Error link videosource to decode",            // 4126
    "Error set udp-buffer-size",                   // 4127
    "Error set drop-on-latency",                   // 4128
    "Error set bitrate",                           // 4129
    "Error set threads",                           // 4130
    "Error set sliced-threads",                    // 4131
    "Error set add-borders",                       // 4132
    "Error set dither",                            // 4133
    "Error set envelope",                          // 4134
    "Error set sharpen",                           // 4135
    "Error set sharpness",                         // 4136
    "Error set videoscale method",                 // 4137
    "Error link queue to application/sdp",         // 4138
    "Error link application/sdp to sdpdemux",      // 4139
    "Error link sdpdemux to rtpjitterbuffer",      // 4140
    "Error link rtpjitterbuffer to depayer",       // 4141
    "Error link videosource to videoconvert",      // 4142
    "Error link videosource to application/sdp",   // 4143
    "Error link rtpjitterbuffer to videoconvert",  // 4144
    "Error link rtpjitterbuffer to mux",           // 4145
};

}  // namespace

// The range check keeps the index inside the table; 4106, for example, reads entry 9, "Error set
// location".
std::string GetErrorMessage(int Code) {
  if (Code < kGstErrorFirst || Code > kGstErrorLast) return {};
  return kTexts[Code - kGstErrorFirst];
}

// A code outside the table is still reported, with an empty text.
void ShowError(TKoxGstreamer* Engine, int Code) {
  if (Engine) ReportError(Engine, Code, GetErrorMessage(Code));
}

// Both engine methods strip user info from the text before raising their event, so Text may quote
// a location.
void ReportError(TKoxGstreamer* Engine, int Code, const std::string& Text) {
  if (!Engine) return;
  Engine->DoError(Code, Text);
  Engine->DoLog(Text);
}

int HttpStatusOfDebug(const std::string& Debug) {
  // The last "(NNN), URL: " in the text: the phrase before it is the peer's.
  const std::string mark = "), URL: ";
  const size_t at = Debug.rfind(mark);
  // Here at is the index of the closing parenthesis, so the opening one must sit four places
  // before it. In "Not Found (404), URL: " at is 14 and the parenthesis is at 10; a four-digit
  // number fails this test.
  if (at == std::string::npos || at < 4 || Debug[at - 4] != '(') return 0;
  int status = 0;
  for (size_t i = at - 3; i < at; ++i) {
    if (Debug[i] < '0' || Debug[i] > '9') return 0;
    status = status * 10 + (Debug[i] - '0');
  }
  // Three digits below 100, such as 099, are no status.
  return status >= 100 ? status : 0;
}

int RtspStatusOfDebug(const std::string& Debug, std::string& Phrase) {
  // The debug text's last line: "Phrase (NNN)".
  const size_t start = Debug.find_last_of('\n');
  // A text ending in a newline gives an empty line here, and so 0.
  const std::string line = start == std::string::npos ? Debug : Debug.substr(start + 1);
  // Six characters is the least that fits: one before the parenthesis, then "(NNN)". The size test
  // must come first, as back() and the index rely on it.
  if (line.size() < 6 || line.back() != ')' || line[line.size() - 5] != '(') return 0;
  int status = 0;
  for (size_t i = line.size() - 4; i < line.size() - 1; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return 0;
  // The peer's words go into reasons: printable, and bounded.
  std::string phrase;
  // Stops before the "(NNN)" tail: the 15 characters of "Not Found (404)" yield the first 10, and
  // the trailing space is trimmed below. The bound of 128 counts bytes.
  for (size_t i = 0; i + 5 < line.size() && phrase.size() < 128; ++i)
    if (static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7f) phrase.push_back(line[i]);
  while (!phrase.empty() && phrase.back() == ' ') phrase.pop_back();
  // Assigned only after every check has passed. It may be empty beside a valid status; the message
  // handler then falls back to the error's own message.
  Phrase = phrase;
  return status;
}

}  // namespace kelvora::gst
