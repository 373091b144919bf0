// The Panasonic brightness reply ("Data:" and a code).
#include <string>

#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera_brand_host.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string reply = fuzz::TextOf(Data, Size);
  fuzz::BrandHostCam cam;
  const bool stored = TKoPanasonicAPI::ParseImageSettings(&cam, reply);
  if (!cam.Balanced()) __builtin_trap();
  // What is stored can always be written back.
  if (stored && TKoPanasonicAPI::ValueCode(cam.Brightness()).empty()) __builtin_trap();
  if (!stored && cam.Brightness() != 0) __builtin_trap();
  return 0;
}
