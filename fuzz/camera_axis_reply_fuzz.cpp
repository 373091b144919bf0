// The Axis replies: the parameter list through every parser, the "pwdgrp"
// groups, and the POSIX time zone text.
#include <string>

#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera_brand_host.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string reply = fuzz::TextOf(Data, Size);
  fuzz::BrandHostCam cam;
  TKoAxisAPI::ParseCameraParameters(&cam, reply);
  TKoAxisAPI::ParseNetwork(&cam, reply);
  TKoAxisAPI::ParseMailService(&cam, reply);
  TKoAxisAPI::ParseFtpService(&cam, reply);
  TKoAxisAPI::ParseDateTime(&cam, reply);
  TKoAxisAPI::ParsePTZSettings(&cam, reply);
  const bool users = TKoAxisAPI::ParseUsers(&cam, reply);
  if (!cam.Balanced()) __builtin_trap();
  if (!users && cam.Users()->Count() != 0) __builtin_trap();
  // Names are stored trimmed, each once.
  for (int i = 0; i < cam.Users()->Count(); ++i) {
    const std::string name = cam.Users()->Items(i)->UserName();
    if (name.empty() || name.front() == ' ' || name.back() == ' ') __builtin_trap();
    if (cam.Users()->FindUser(name) != i) __builtin_trap();
  }
  Integer seconds = 0;
  if (TKoAxisAPI::PosixTimeZoneOffset(reply, seconds) && (seconds > 25 * 3600 || seconds < -25 * 3600))
    __builtin_trap();
  return 0;
}
