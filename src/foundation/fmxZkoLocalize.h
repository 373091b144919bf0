// The languages and message ids of the components' texts, and the look-up
// of a text. The texts are constants; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kelvora {

enum TKoxLanguage : uint8_t {
  komlEnglish,
  komlFrench,
  komlGerman,
  komlRussian,
  komlSpanish,
  komlPortugueseBr,
  komlChineseSimplified,
  komlChineseTraditional
};

// "&" in a text marks a label's accelerator letter; "%s" is the caller's
// value (the camera address, the device name).
enum TKoxMessageId : uint8_t {
  kommEnglishLanguageName,
  kommNativeLanguageName,
  kommAbort,
  kommAborting,
  kommAccessingCamera,
  kommSenderSent,
  kommReceiverReceived,
  kommCameraReceived,
  kommNoVideo,
  kommWebCamera,
  kommDesktop,
  kommTotal,
  komm_dlg_OK,
  komm_dlg_Cancel,
  komm_dlg_Apply,
  komm_dlg_Default,
  komm_wcd_Caption,
  komm_wcd_VideoProcAmp,
  komm_wcd_CameraControl,
  komm_wcd_Auto,
  komm_wcd_Pan,
  komm_wcd_Tilt,
  komm_wcd_Roll,
  komm_wcd_Zoom,
  komm_wcd_Exposure,
  komm_wcd_Iris,
  komm_wcd_Focus,
  komm_wcd_Brightness,
  komm_wcd_Contrast,
  komm_wcd_Hue,
  komm_wcd_Saturation,
  komm_wcd_Sharpness,
  komm_wcd_Gamma,
  komm_wcd_ColorEnable,
  komm_wcd_WhiteBalance,
  komm_wcd_BacklightCompensation,
  komm_wcd_Gain,
  komm_ld_Caption,
  komm_ld_Username,
  komm_ld_Password,
};

inline constexpr unsigned kKoxLanguageCount = komlChineseTraditional + 1;
inline constexpr unsigned kKoxMessageCount = komm_ld_Password + 1;

// The text of Id in Language, UTF-8. Every cell holds a text. A language
// outside the enumeration gives the English text, an id outside it an empty
// text.
std::string KoxGetMessage(TKoxLanguage Language, TKoxMessageId Id);

}  // namespace kelvora
