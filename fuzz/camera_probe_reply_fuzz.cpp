// The MJPEG probe's check of a camera's reply bytes, and the expansion of URL
// templates with user names and passwords typed by users. The whole input is
// the reply; split at its first zero byte it is also a template and a
// password.
#include <string>

#include "camera/fmxZkoIPCamList.h"
#include "camera_brand_host.h"
#include "net/fmxZkoURL.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string all = fuzz::TextOf(Data, Size);
  (void)KoIsMJPEGProbeReply(all);

  fuzz::BrandHostCam cam;
  std::string tmpl, secret;
  fuzz::SplitAtZero(Data, Size, tmpl, secret);
  cam.User = cam.Password = secret;
  const std::string url = PrepareURL(cam, tmpl);
  // An inserted value never brings a character that could end or split it.
  const std::string enc = URLEncodeComponent(secret);
  if (enc.find_first_of(":/@?&=# ") != std::string::npos) __builtin_trap();
  if (URLDecode(enc) != secret) __builtin_trap();
  (void)url;
  return 0;
}
