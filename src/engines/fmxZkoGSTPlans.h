// Pipeline descriptions of the GStreamer engine, built from its settings
// without touching GStreamer: the 1.0 launch text with the values that come
// from outside (URL, credentials, proxy) kept apart as element properties, and
// the element-by-element plans of GStreamer 0.10 (also instantiated under 1.0
// where every element has a 1.0 name). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera/fmxZkoCamEngines.h"

namespace kelvora::gst {

// The engine's enumerations and formats are the camera's (fmxZkoCamEngines).
using kelvora::TKoGAspect;
using kelvora::TKoGColorMask;
using kelvora::TKoGFormat;
using kelvora::TKoGFormatName;
using kelvora::TKoGFramerate;
using kelvora::TKoGSettings;
using kelvora::TKoGSourceDevice;
using kelvora::TKoGState;
using kelvora::TKoGVideoFormat;
using kelvora::TKoGVideoScaleMethod;

enum TKoGDestDevice : uint8_t {
  kogddWindow,
  kogddGrabber,
  kogddFile,
  kogddRTSP,
  kogddMJPEG,
  kogddMemory,
  kogddTV_OUT
};
enum TKoGProtocol : uint8_t { kogpUDP, kogpTCP };

// The caps text of a format name ("I420"); empty for kogfnNone.
std::string FormatNameText(TKoGFormatName Name);

// What the builders read: the camera's settings and the engine's own
// (destination, capture device, HTTP options).
struct TKoGstSettings : TKoGSettings {
  TKoGDestDevice DestDevice = kogddGrabber;
  std::string DestFile;
  TKoGProtocol DestProtocol = kogpUDP;
  std::string DestHost;
  int32_t DestPort = 7777;
  bool AutoRedirectURL = true;
  std::string UserAgent = "Kelvora";
  int32_t DeviceIndex = 0;
  std::string DeviceName;
  uint16_t JPEGQuality = 85;
};

// ---- descriptions ----

struct TKoGstValue {
  enum TKind : uint8_t { kInt, kBool, kDouble, kString, kCaps };
  TKind Kind = kInt;
  int64_t Int = 0;
  double Real = 0;
  std::string Text;  // kString, kCaps
  static TKoGstValue OfInt(int64_t V) { return {kInt, V, 0, {}}; }
  static TKoGstValue OfBool(bool V) { return {kBool, V ? 1 : 0, 0, {}}; }
  static TKoGstValue OfDouble(double V) { return {kDouble, 0, V, {}}; }
  static TKoGstValue OfString(std::string V) { return {kString, 0, 0, std::move(V)}; }
  static TKoGstValue OfCaps(std::string V) { return {kCaps, 0, 0, std::move(V)}; }
  std::string Describe() const;
};

struct TKoGstProperty {
  std::string Name;
  TKoGstValue Value;
  int Code = 0;                // reported when the set fails
  bool OnlyIfPresent = false;  // set only when the element has the property
};

struct TKoGstElementPlan {
  std::string Factory, Name;  // an empty name lets GStreamer choose one
  std::vector<TKoGstProperty> Properties;
};

struct TKoGstLinkPlan {
  enum TKind : uint8_t {
    kStatic,     // element to element (pads chosen by GStreamer, or the named ones)
    kPadAdded,   // each new source pad to the target's "sink" pad
    kFirstVideo  // the first new video pad to the target's "sink" pad
  };
  TKind Kind = kStatic;
  int From = 0, To = 0;  // element indices
  std::string FromPad, ToPad;
  std::string Caps;  // caps of a filtered link
  int Code = 0;
};

struct TKoGstPlan {
  std::vector<TKoGstElementPlan> Elements;
  std::vector<TKoGstLinkPlan> Links;
  int Source = -1, Sink = -1, AppSrc = -1;  // element indices, -1 when none
  // A plan that cannot be built: Code and Reason are reported.
  int FailCode = 0;
  std::string FailReason;
  // One line per element, link and failure, for logs and tests.
  std::string Text() const;
};

// ---- GStreamer 1.0 launch text ----

struct TKoGstLaunch {
  std::string Text;          // the launch text; the source is named kLaunchSourceName
  bool NamedSource = false;  // false when the application gave the head
  // Set on the named source after parsing: outside values never enter Text.
  std::vector<TKoGstProperty> SourceProperties;
  TKoGSourceDevice SourceDevice = kogdsVideoTest;  // as the URL's scheme decides
};
inline constexpr const char* kLaunchSourceName = "kosrc";
inline constexpr const char* kLaunchSinkName = "mysink";

TKoGstLaunch BuildLaunch(const TKoGstSettings& Settings);
// The pieces of the launch text, exposed for tests.
std::string LaunchScaler(const TKoGstSettings& Settings);
std::string LaunchCapsFilter(const TKoGstSettings& Settings);
std::string LaunchDecoderChain(TKoGFormat Format, bool RTPSource);
// Shortest decimal form with a point, whatever the locale.
std::string FormatReal(double Value);

// ---- element plans ----

// Gst010: the 0.10 element names; otherwise the 1.0 ones.
TKoGstPlan BuildElementPlan(const TKoGstSettings& Settings, bool Gst010);
// Caps text of a video format; WithSize adds width, height and frame rate.
std::string FormatCaps(const TKoGVideoFormat& Format, bool WithSize, bool Gst010);
// True when SourceName names an SDP file (".SDP" in any letter case).
bool IsSdpName(const std::string& SourceName);

}  // namespace kelvora::gst
