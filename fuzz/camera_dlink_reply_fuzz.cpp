// The D-Link replies: the "isystem.cgi" parameter lines and both probe
// pages' model names.
#include <string>

#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera_brand_host.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string reply = fuzz::TextOf(Data, Size);
  fuzz::BrandHostCam cam;
  (void)TKoDLinkAPI::ParseCameraParameters(&cam, reply);
  if (!cam.Balanced()) __builtin_trap();
  // A line value never runs past its line.
  if (cam.Parameters()->ID().find('\n') != std::string::npos) __builtin_trap();
  const std::string model = TKoDLinkAPI::GetModelNameOfProbeReply(reply);
  const Integer family = TKoDLinkAPI::GetModelIndex(model);
  if (family < 0 || family > 6) __builtin_trap();
  return 0;
}
