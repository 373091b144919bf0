// What a server says that reaches the FFmpeg engine through FFmpeg's log:
// the lines FFmpeg's FTP protocol reads from a server, and the status of an
// RTSP request FFmpeg logged as failed. Each input line is one line a server
// sent; a line starting with "!" is an RTSP method failure with that status.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engines/fmxZkoFFMpeg.h"
#include "support/fuzz_input.h"

using namespace kelvora;

namespace {

// A logging context as FFmpeg's are: its first member points to its class,
// whose first member is the class name.
struct TFakeClass {
  const char* Name;
};
struct TFakeContext {
  const TFakeClass* Class;
};
const TFakeClass kFtp{"ftp"};
const TFakeClass kOther{"tcp"};

void Log(void* Avcl, int Level, const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  KoxFFmpegLogCallback(Avcl, Level, Fmt, args);
  va_end(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text = fuzz::TextOf(Data, Size);
  TFakeContext ftp{&kFtp}, other{&kOther};
  Integer code = 0;
  std::string line;
  (void)KoxFFmpegTakeFtpReply(code, line);
  (void)KoxFFmpegTakeRtspStatus();
  bool anyFtp = false;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty() && piece[0] == '!') {
      Log(nullptr, 16, "method %s failed: %d%s\n", "DESCRIBE", int(piece.size()), piece.c_str());
    } else {
      Log(&ftp, 48, "%s\n", piece.c_str());
      Log(&other, 48, "%s\n", piece.c_str());
      anyFtp = true;
    }
    start = end + 1;
  }
  const bool said = KoxFFmpegTakeFtpReply(code, line);
  // The peer's words in a reason: short, printable, and a code only where
  // the line starts with one.
  if (said != anyFtp || line.size() > 80 || code < 0 || code > 999) __builtin_trap();
  for (const char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) __builtin_trap();
  if (code != 0 && (line.size() < 3 || std::stoi(line.substr(0, 3)) != code)) __builtin_trap();
  // Taken once: the next open starts from nothing.
  if (KoxFFmpegTakeFtpReply(code, line) || code != 0 || !line.empty()) __builtin_trap();
  (void)KoxFFmpegTakeRtspStatus();
  if (KoxFFmpegTakeRtspStatus() != 0) __builtin_trap();
  return 0;
}
