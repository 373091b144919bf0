// The first-generation Foscam replies ("var key='value';" lines) through
// every parser.
#include <string>

#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera_brand_host.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string reply = fuzz::TextOf(Data, Size);
  fuzz::BrandHostCam cam;
  using API = TKoFoscamAPI_Ver1;
  for (auto parse :
       {&API::ParseImageSettings, &API::ParseUsers, &API::ParseNetwork, &API::ParseWirelessLan,
        &API::ParseDateTime, &API::ParseADSL, &API::ParseMailService, &API::ParseFtpService,
        &API::ParseAlarmService, &API::ParsePTZSettings, &API::ParseDecoder, &API::ParseCameraParameters})
    parse(&cam, reply);
  if (!cam.Balanced()) __builtin_trap();
  if (cam.Users()->Count() > cam.Users()->MaxUsers()) __builtin_trap();
  // Every stored schedule entry fits its four bits.
  for (Integer day = 1; day <= 7; ++day)
    for (Integer h = 0; h < 24; ++h)
      if (cam.Parameters()->AlarmService()->GetScheduler(h, day) & ~0xF) __builtin_trap();
  return 0;
}
