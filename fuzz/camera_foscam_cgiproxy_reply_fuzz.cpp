// The Foscam CGIProxy replies ("<CGI_Result>" XML) through every parser;
// the parsers that take several replies get the same text in each.
#include <string>

#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera_brand_host.h"
#include "net/fmxZkoURL.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string reply = fuzz::TextOf(Data, Size);
  fuzz::BrandHostCam cam;
  using API = TKoFoscamAPI_Ver1_2;
  for (auto parse : {&API::ParseDateTime, &API::ParseNetwork, &API::ParseWirelessLan, &API::ParseMailService,
                     &API::ParseFtpService, &API::ParsePTZSettings, &API::ParseLedSettings, &API::ParseUsers,
                     &API::ParseWirelessLanScanResults})
    parse(&cam, reply);
  API::ParseAlarmService(&cam, reply, reply, reply, reply);
  API::ParseCameraParameters(&cam, reply, reply);
  const std::string type = XML_GetValueDef(reply, "streamType", "0");
  API::ParseDecoder(&cam, type, reply, true);
  API::ParseImageSettings(&cam, type, reply, reply, reply);
  if (!cam.Balanced()) __builtin_trap();
  if (cam.Users()->Count() > cam.Users()->MaxUsers()) __builtin_trap();
  // Whatever was read writes back without trouble.
  for (Integer i = 0; i < 3; ++i) API::SetAlarmServiceURL(&cam, i);
  API::SetWirelessLanURL(&cam, 0);
  API::SetMailServiceURL(&cam, 0);
  API::SetFtpServiceURL(&cam, 0);
  API::SetDateTimeURL(&cam, 0);
  for (Integer day = 1; day <= 7; ++day)
    for (Integer h = 0; h < 24; ++h)
      if (cam.Parameters()->AlarmService()->GetScheduler(h, day) & ~5) __builtin_trap();
  return 0;
}
