// The replies the discovery rungs read: the first-generation refusal test,
// the D-Link probe pages and their model, the Panasonic pan/tilt page, the
// Axis list's level, and the preparation's reads of "get_params" and the
// Axis list through every parser they feed.
#include <string>

#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera/fmxZkoSearchCamThreads.h"
#include "camera_brand_host.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string reply = fuzz::TextOf(Data, Size);
  std::string lower = reply;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  const bool answered = TIsFoscamThread::Answered(lower);
  if (answered && lower.rfind("<html>", 0) == 0) __builtin_trap();
  (void)TIsDLinkThread::IsProbePage(reply);
  const Integer family = TIsDLinkThread::ModelIndexOfProbePage(reply);
  if (family < 0 || family > 6) __builtin_trap();
  if (TIsPanasonicThread::LevelOfPage(lower) > uaOperator) __builtin_trap();
  if (TIsAxisThread::LevelOfList(lower) > uaOperator) __builtin_trap();

  fuzz::BrandHostCam cam;
  TKoFoscamAPI_Ver1::ParseCameraParameters(&cam, reply);
  TKoFoscamAPI_Ver1::ParseUsers(&cam, reply);
  TKoFoscamAPI_Ver1::ParseNetwork(&cam, reply);
  TKoFoscamAPI_Ver1::ParseDateTime(&cam, reply);
  TKoFoscamAPI_Ver1::ParseWirelessLan(&cam, reply);
  TKoFoscamAPI_Ver1::ParseADSL(&cam, reply);
  TKoFoscamAPI_Ver1::ParseMailService(&cam, reply);
  TKoFoscamAPI_Ver1::ParseFtpService(&cam, reply);
  TKoFoscamAPI_Ver1::ParseAlarmService(&cam, reply);
  TKoFoscamAPI_Ver1::ParseDecoder(&cam, reply);
  (void)KoKeyValue(reply, "upnp_enable");
  TKoAxisAPI::ParseCameraParameters(&cam, reply);
  TKoAxisAPI::ParseNetwork(&cam, reply);
  TKoAxisAPI::ParseDateTime(&cam, reply);
  (void)KoLineValue(reply, "Network.UPnP.Enabled");
  if (!cam.Balanced()) __builtin_trap();
  return 0;
}
