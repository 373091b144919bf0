/*
 * Drives a web camera through GStreamer and offers its picture settings through V4L2 controls.
 * CreateVideoDeviceList fills parallel lists of devices, names, ids and modes; Set_VideoDevice
 * picks one, gives the mode's caps to the sample grabber, links the graph and opens the controls.
 * PlayVideoStream then starts the graph, and samples arrive in SampleCB, which has them converted
 * into FFrame and handed to the camera component. FCriticalSection guards changes to the graph,
 * and FAborting makes frames drop while a stop or change is under way. The free Kox functions hold
 * the parsing of caps, the choice of rate and the pixel conversion, and need no camera object.
 */
#include "windows/fmxZkoWinWebCamera.h"

#include <cmath>
#include <thread>

#include "camera/fmxZkoCamera.h"
#include "engines/fmxZkoGStreamer_Api.h"
#include "foundation/fmxZkoFormatInfo.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoYUV.h"
#include "rtl/Streams.h"

namespace kelvora {

using gst::KoGst;

namespace {

// ---- GUIDs of the mode records, as DirectShow names them ----
constexpr TGUID kMediaTypeVideo{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr TGUID kFormatVideoInfo{
    0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

TGUID SubTypeGuid(const std::string& SubType) {
  // FOURCC subtypes: the code in the first field of the base GUID.
  uint32_t fourcc = 0;
  // Five letters do not fit a four-byte code. The first letter goes to the lowest byte, so "YUY2"
  // gives 0x32595559, and a shorter name leaves the high bytes zero.
  const std::string code = SubType == "MJPEG" ? "MJPG" : SubType;
  for (size_t i = 0; i < 4 && i < code.size(); ++i) fourcc |= uint32_t(uint8_t(code[i])) << (8 * i);
  return TGUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// The match is exact and case sensitive. "MJPEG" and "Other" are in neither table and come out as
// kocmOther.
TKoColorModel SubTypeToColorModel(const std::string& SubType) {
  static const char* const kYV[] = {"AYUV", "YUY2", "UYVY", "YV12", "NV12",
                                    "IYUV", "I420", "YVU9", "YVYU", "Y41B"};
  static const char* const kRGB[] = {"RGB8", "RGB565", "RGB555", "RGB24", "RGB32"};
  for (const char* s : kYV)
    if (SubType == s) return kocmYV;
  for (const char* s : kRGB)
    if (SubType == s) return kocmRGB;
  if (SubType == "ARGB32") return kocmARGB;
  return kocmOther;
}

// Average bits per pixel. The 4:2:0 formats have 8 bits of luma and two chroma samples shared by
// four pixels, 8 + 16 / 4 = 12. An unknown name gives 0.
Byte BitsOf(const std::string& SubType) {
  if (SubType == "RGB32" || SubType == "ARGB32" || SubType == "AYUV") return 32;
  if (SubType == "RGB24" || SubType == "MJPEG") return 24;
  if (SubType == "YUY2" || SubType == "UYVY" || SubType == "YVYU" || SubType == "RGB555" ||
      SubType == "RGB565")
    return 16;
  if (SubType == "I420" || SubType == "YV12" || SubType == "NV12") return 12;
  if (SubType == "RGB8") return 8;
  return 0;
}

// GLib's g_value_get_int is not bound: an int GValue keeps its value in the
// first data word.
Integer g_value_get_int_inline(const GValue* V) { return V->data[0].v_int; }

// An absent field arrives as null and becomes the invalid type, which matches no branch in the
// callers.
GType ValueType(const GValue* V) { return V ? G_VALUE_TYPE(V) : G_TYPE_INVALID; }

// Adds the rates of one framerate field to M. A list is walked by recursion, so its items may be
// fractions or ranges; a second range replaces the first. Other types add nothing, and M keeps the
// rates it had.
void AddRates(const GValue* V, TKoDeviceMode& M) {
  const auto& api = KoGst();
  const GType t = ValueType(V);
  if (t == api.TypeFraction) {
    M.Rates.emplace_back(api.gst_value_get_fraction_numerator(V), api.gst_value_get_fraction_denominator(V));
  } else if (t == api.gst_value_list_get_type()) {
    const guint n = api.gst_value_list_get_size(V);
    for (guint i = 0; i < n && i < 256; ++i) AddRates(api.gst_value_list_get_value(V, i), M);
  } else if (t == api.gst_fraction_range_get_type()) {
    const GValue* lo = api.gst_value_get_fraction_range_min(V);
    const GValue* hi = api.gst_value_get_fraction_range_max(V);
    // Both ends are checked before either is read, so RateRange is never set with half a range.
    if (ValueType(lo) == api.TypeFraction && ValueType(hi) == api.TypeFraction) {
      M.RateRange = true;
      M.RateMin = {api.gst_value_get_fraction_numerator(lo), api.gst_value_get_fraction_denominator(lo)};
      M.RateMax = {api.gst_value_get_fraction_numerator(hi), api.gst_value_get_fraction_denominator(hi)};
    }
  }
}

// The sizes a width or height field allows: one value, a list or a range.
struct TSizeSet {
  std::vector<Integer> Values;
  bool Range = false;
  Integer Min = 0, Max = 0;
};

// Reads a field into a set of values or a range. List items that are not integers are passed over,
// and a missing field gives an empty set, which allows no size.
TSizeSet ReadSize(const GValue* V) {
  const auto& api = KoGst();
  TSizeSet s;
  const GType t = ValueType(V);
  if (t == G_TYPE_INT) {
    s.Values.push_back(g_value_get_int_inline(V));
  } else if (t == api.gst_int_range_get_type()) {
    s.Range = true;
    s.Min = api.gst_value_get_int_range_min(V);
    s.Max = api.gst_value_get_int_range_max(V);
  } else if (t == api.gst_value_list_get_type()) {
    const guint n = api.gst_value_list_get_size(V);
    for (guint i = 0; i < n && i < 256; ++i) {
      const GValue* e = api.gst_value_list_get_value(V, i);
      if (ValueType(e) == G_TYPE_INT) s.Values.push_back(g_value_get_int_inline(e));
    }
  }
  return s;
}

// Both ends of a range count as allowed.
bool Allows(const TSizeSet& S, Integer V) {
  if (S.Range) return V >= S.Min && V <= S.Max;
  for (Integer x : S.Values)
    if (x == V) return true;
  return false;
}

}  // namespace

// Depends on the order of the enumeration: camera controls up to focus, then picture settings up
// to gain, anything later unknown.
TKoWebCamPropertyGroup GetPropertyGroup(TKoWebCamProperty Prop) {
  if (Prop <= kowcpFocus) return kowcpgCameraControl;
  if (Prop <= kowcpGain) return kowcpgVideoProcAmp;
  return kowcpgUnknown;
}

// ---- modes ----

std::vector<TKoDeviceMode> KoxReadVideoModes(const GstCaps* Caps) {
  // Structures with the same media, format and size are merged into one mode that collects all
  // their rates. A mode's Index equals its position in this vector, and the positions passed
  // around by TKoWebCam count on that.
  std::vector<TKoDeviceMode> modes;
  if (!Caps || !KoxGraphLayerAvailable()) return modes;
  const auto& api = KoGst();
  const guint n = api.gst_caps_get_size(Caps);
  // A device lists a few dozen structures; far more is not a camera.
  for (guint i = 0; i < n && i < 1024; ++i) {
    const GstStructure* s = api.gst_caps_get_structure(Caps, i);
    const gchar* name = s ? api.gst_structure_get_name(s) : nullptr;
    if (!name) continue;
    std::string media = name, format, subType;
    if (media == "image/jpeg") {
      subType = "MJPEG";
    } else if (media == "video/x-raw") {
      const gchar* f = api.gst_structure_get_string(s, "format");
      // A raw structure without a single format string cannot be told apart by format, so it is
      // left out.
      if (!f) continue;
      format = f;
      subType = KoxGstFormatToSubType(format);
      // Listed all the same: the mode can be chosen, its frames are dropped.
      if (subType.empty()) subType = "Other";
    } else {
      continue;
    }
    const TSizeSet w = ReadSize(api.gst_structure_get_value(s, "width"));
    const TSizeSet h = ReadSize(api.gst_structure_get_value(s, "height"));
    std::vector<std::pair<Integer, Integer>> sizes;
    // A range can hold thousands of sizes, so only the standard resolutions that fit are listed.
    // Allows takes a range or a set of values, so a fixed width beside a ranged height works too.
    if (w.Range || h.Range) {
      for (TKoVideoResolution r = ko160_120; r <= ko1900_1280; r = TKoVideoResolution(r + 1)) {
        Integer rw = 0, rh = 0;
        GetSizeFromResolution(r, rw, rh);
        if (Allows(w, rw) && Allows(h, rh)) sizes.emplace_back(rw, rh);
      }
    } else {
      // Every width is paired with every height: widths 640 and 320 with heights 480 and 240 give
      // four sizes.
      for (Integer x : w.Values)
        for (Integer y : h.Values) sizes.emplace_back(x, y);
    }
    for (const auto& [sw, sh] : sizes) {
      // The upper bound is the one KoxConvertWebCamFrame applies to frames.
      if (sw <= 0 || sh <= 0 || sw > 16384 || sh > 16384) continue;
      TKoDeviceMode* m = nullptr;
      for (auto& old : modes)
        if (old.Media == media && old.GstFormat == format && old.Mode.Width == sw && old.Mode.Height == sh)
          m = &old;
      if (!m) {
        // Ends the sizes of this structure only. Later structures are still read, so modes already
        // listed can gain more rates.
        if (modes.size() >= 4096) break;
        modes.emplace_back();
        m = &modes.back();
        m->Media = media;
        m->GstFormat = format;
        m->Mode.Index = static_cast<Integer>(modes.size() - 1);
        m->Mode.Width = sw;
        m->Mode.Height = sh;
        m->Mode.ColorDepth = BitsOf(subType);
        m->Mode.ColorModel = SubTypeToColorModel(subType);
        m->Mode.VideoFormat = subType;
        m->Mode.majortype = kMediaTypeVideo;
        // An "Other" mode has no subtype code of its own, so the GUID is made from the first four
        // letters of the GStreamer format name.
        m->Mode.subtype = SubTypeGuid(subType == "Other" ? format : subType);
        m->Mode.formattype = kFormatVideoInfo;
      }
      // The limit is tested before the call, so one last list may carry the count past 256.
      if (m->Rates.size() < 256) AddRates(api.gst_structure_get_value(s, "framerate"), *m);
    }
  }
  return modes;
}

std::vector<TKoDeviceMode> KoxReadVideoModesFromString(const std::string& Caps) {
  if (!KoxGraphLayerAvailable()) return {};
  GstCaps* caps = KoGst().gst_caps_from_string(Caps.c_str());
  if (!caps) return {};
  std::vector<TKoDeviceMode> modes = KoxReadVideoModes(caps);
  // The parsed caps belong to this function; the modes hold copies, so the caps can go before
  // returning.
  KoGst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
  return modes;
}

// The frame time in units of 100 ns: 30 frames per second give 333333 and 25 give 400000. The
// negated test also catches NaN, so zero, negative and undefined rates all give 0.
int64_t KoxFrameInterval(Double FramePerSec) {
  if (!(FramePerSec > 0)) return 0;
  return static_cast<int64_t>(std::nearbyint(10000000.0 / FramePerSec));
}

// Picks the rate closest to the wanted one from the listed fractions and the range. With 30/1,
// 25/1 and 15/1 listed, an interval of 333333 wants about 30.00003 and gets 30/1. An interval of 0
// wants rate 0 and so gets the lowest. On a tie the earlier candidate stays. When nothing is
// usable the result is false, and Num and Den keep their old contents.
bool KoxNearestRate(const TKoDeviceMode& Mode, int64_t Interval, Integer& Num, Integer& Den) {
  const double want = Interval > 0 ? 10000000.0 / double(Interval) : 0;
  bool found = false;
  double best = 0;
  for (const auto& [n, d] : Mode.Rates) {
    // Keeps a zero denominator out of the division, and drops 0/1, by which GStreamer marks a
    // variable rate.
    if (n <= 0 || d <= 0) continue;
    const double diff = std::fabs(double(n) / d - want);
    if (!found || diff < best) {
      found = true;
      best = diff;
      Num = n;
      Den = d;
    }
  }
  if (Mode.RateRange && Mode.RateMin.second > 0 && Mode.RateMax.second > 0) {
    const double lo = double(Mode.RateMin.first) / Mode.RateMin.second;
    const double hi = double(Mode.RateMax.first) / Mode.RateMax.second;
    // Clamps the wish into the range: for 5 to 30, a wish of 60 gives 30 and a wish of 1 gives 5.
    const double pick = std::min(std::max(want, lo), hi);
    const double diff = std::fabs(pick - want);
    if (!found || diff < best) {
      found = true;
      // Whole rates as n/1, others in thousandths.
      if (std::fabs(pick - std::round(pick)) < 1e-9) {
        Num = static_cast<Integer>(std::round(pick));
        Den = 1;
      } else {
        // A pick of 29.97 becomes 29970/1000. The 30.00003 that comes from an interval of 333333
        // is not whole by the test above and becomes 30000/1000, the same rate as 30/1.
        Num = static_cast<Integer>(std::round(pick * 1000));
        Den = 1000;
      }
    }
  }
  return found;
}

// ---- frames ----

namespace {
// The caps' own name of a frame's format ("GRAY8", "video/x-h264"), for notices.
std::string CapsFormatName(const GstCaps* Caps) {
  const auto& api = KoGst();
  const GstStructure* s =
      Caps && api.gst_caps_get_size(Caps) > 0 ? api.gst_caps_get_structure(Caps, 0) : nullptr;
  const gchar* media = s ? api.gst_structure_get_name(s) : nullptr;
  if (!media) return "(none)";
  const gchar* format = api.gst_structure_get_string(s, "format");
  return format ? format : media;
}
}  // namespace

// True means that a size was found, not that the format is known: an unknown format leaves SubType
// empty, and ProcessWebCamSample reports it by name. JPEG is called "MJPG" here, while the mode
// list says "MJPEG". Only the first structure is read, as the caps of a sample describe one fixed
// format.
bool KoxFrameFormatFromCaps(const GstCaps* Caps, TKoFrameFormat& Format) {
  Format = TKoFrameFormat{};
  if (!Caps) return false;
  const auto& api = KoGst();
  if (api.gst_caps_get_size(Caps) < 1) return false;
  const GstStructure* s = api.gst_caps_get_structure(Caps, 0);
  const gchar* name = s ? api.gst_structure_get_name(s) : nullptr;
  if (!name) return false;
  const std::string media = name;
  if (media == "image/jpeg") {
    Format.SubType = "MJPG";
  } else if (media == "video/x-raw") {
    const gchar* f = api.gst_structure_get_string(s, "format");
    Format.SubType = f ? KoxGstFormatToSubType(f) : std::string();
  }
  // A missing field leaves its zero in place, which turns the result to false.
  gint w = 0, h = 0;
  api.gst_structure_get_int(s, "width", &w);
  api.gst_structure_get_int(s, "height", &h);
  Format.Width = w;
  Format.Height = h;
  return w > 0 && h > 0;
}

namespace {
// Adding 3 and clearing the two low bits rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
int64_t RoundUp4(int64_t V) { return (V + 3) & ~int64_t{3}; }
int64_t RoundUp2(int64_t V) { return (V + 1) & ~int64_t{1}; }

// Where GStreamer's default layout puts the planes of a 4:2:0 frame: every
// row padded to a multiple of 4 bytes, the luma plane an even number of rows
// tall, the chroma planes (Width + 1) / 2 samples wide and (Height + 1) / 2
// rows tall.
struct TPlanarLayout {
  int64_t YStride = 0, CStride = 0;
  int64_t U = 0, V = 0;  // offsets of the first U and the first V sample
  // The distance in bytes between neighbouring samples of one chroma channel: 1 in separate
  // planes, 2 where U and V alternate.
  int CStep = 1;
  int64_t Size = 0;
};

// Computes plane offsets without touching pixel data. I420 at 640 x 480 has its second plane at
// 307200, its third at 384000 and a size of 460800. An odd 5 x 3 frame gets a luma stride of 8
// over 4 rows and a chroma stride of 4 over 2 rows, so the planes start at 32 and 40 and the size
// is 48. For other subtypes the result is false and L is not changed.
bool PlanarLayout(const TKoFrameFormat& F, TPlanarLayout& L) {
  const std::string& s = F.SubType;
  if (s != "I420" && s != "YV12" && s != "NV12") return false;
  const int64_t w = F.Width, h = F.Height, rows = RoundUp2(h), chromaRows = rows / 2;
  L = TPlanarLayout{};
  L.YStride = RoundUp4(w);
  const int64_t second = L.YStride * rows;
  // NV12 has a single chroma plane with U and V bytes in turn, as wide in bytes as the luma plane,
  // so V starts one byte after U.
  if (s == "NV12") {
    L.CStride = L.YStride;
    L.CStep = 2;
    L.U = second;
    L.V = second + 1;
    L.Size = second + L.CStride * chromaRows;
    return true;
  }
  L.CStride = RoundUp4(RoundUp2(w) / 2);
  const int64_t third = second + L.CStride * chromaRows;
  // I420 and YV12 differ only in which chroma plane comes first.
  L.U = s == "I420" ? second : third;
  L.V = s == "I420" ? third : second;
  L.Size = third + L.CStride * chromaRows;
  return true;
}
}  // namespace

// The number of bytes a frame must have. A 638-pixel RGB24 row is 1914 bytes and padded to 1916.
// The products are formed in 64 bits, so large sizes do not overflow. Zero means the size cannot
// be told from the format, and KoxConvertWebCamFrame then skips its length check.
int64_t KoxFrameSize(const TKoFrameFormat& F) {
  if (F.Width <= 0 || F.Height <= 0) return 0;
  const int64_t w = F.Width, h = F.Height;
  const std::string& s = F.SubType;
  if (s == "YUY2" || s == "UYVY" || s == "YVYU" || s == "RGB555" || s == "RGB565") return RoundUp4(w * 2) * h;
  if (s == "RGB24") return RoundUp4(w * 3) * h;
  if (s == "RGB32" || s == "ARGB32" || s == "AYUV") return w * 4 * h;
  if (TPlanarLayout l; PlanarLayout(F, l)) return l.Size;
  return 0;
}

// Converts one frame into Bitmap; Data is only read. The refusals up to the length check leave
// Bitmap as it was. A format that has a name but no converter here, such as "RGB8", ends as
// kofrNotConverted after the bitmap has been resized.
TKoFrameResult KoxConvertWebCamFrame(const TKoFrameFormat& Format, const uint8_t* Data, size_t Size,
                                     TKoxBitmap* Bitmap) {
  const Integer w = Format.Width, h = Format.Height;
  // The caps come from the device: a size past what a bitmap holds is refused.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || !Data || !Bitmap) return kofrDropped;
  const std::string& s = Format.SubType;
  if (s.empty()) return kofrDropped;
  if (s == "MJPG") {
    TMemoryStream stream;
    stream.WriteBuffer(Data, static_cast<int64_t>(Size));
    stream.SetPosition(0);
    TKoxBitmap decoded;
    // The loader takes a 32-bit length, so the size is checked before the cast.
    if (Size == 0 || Size > size_t(INT32_MAX) || !FMLoadImgFromStream(&stream, Integer(Size), &decoded) ||
        decoded.IsEmpty())
      return kofrDropped;
    // The size comes from the decoded picture, not from the caps, which may disagree with it.
    Bitmap->SetSize(decoded.Width(), decoded.Height());
    Bitmap->AssignKoxBitmap(&decoded);
    Bitmap->Modified = true;
    return kofrConverted;
  }
  const int64_t need = KoxFrameSize(Format);
  // A short sample (a USB bandwidth error) is dropped, never read past.
  if (need > 0 && static_cast<uint64_t>(need) > Size) return kofrDropped;
  Bitmap->SetSize(w, h);
  Bitmap->Modified = true;
  // Taken after SetSize, because the row memory belongs to the bitmap at its new size.
  Cardinal* px = Bitmap->ScanLine(0);
  const int64_t size = static_cast<int64_t>(Size);
  bool ok = true;
  if (s == "RGB24" || s == "RGB32" || s == "ARGB32" || s == "RGB555" || s == "RGB565") {
    const Integer bits = s == "RGB24" ? 24 : s == "RGB555" ? 15 : s == "RGB565" ? 16 : 32;
    Bitmap->AssignFromDIB(bits, w, h, Data, false, false);
  } else if (s == "YUY2" && w % 2 == 0) {
    // The packed 4:2:2 formats share one chroma pair between two pixels, so an odd width does not
    // enter these branches and ends as kofrNotConverted.
    ok = YUY2ToRGB(Data, size, px, w, h);
  } else if (s == "UYVY" && w % 2 == 0) {
    ok = UYVYToRGB(Data, size, px, w, h);
  } else if (s == "YVYU" && w % 2 == 0) {
    ok = YVYUToRGB(Data, size, px, w, h);
  } else if (TPlanarLayout l; PlanarLayout(Format, l)) {
    // The size check above covers every plane of the layout.
    KoxYUV420ToRGB({Data, l.YStride, Data + l.U, Data + l.V, l.CStride, l.CStep}, px, w, h);
  } else {
    return kofrNotConverted;
  }
  return ok ? kofrConverted : kofrDropped;
}

// ---- the web camera ----

TKoWebCam::TKoWebCam(bool CreateSuspended) : TKoCustomWebCam(CreateSuspended) {
  // The graph, the filter and the grabber are created without an owner, so DestroyVideoDevice has
  // to free them.
  FFilterGraph = new TKoFilterGraph(nullptr);
  FVideoCaptureFilter = new TKoFilter(nullptr);
  FVideoCaptureFilter->SetName("Capture");
  FVideoCaptureFilter->SetFilterGraph(FFilterGraph);
  // Without GStreamer there is no grabber: the camera then sees no devices.
  if (TKoSampleGrabber::CheckFilter()) {
    FSampleGrabber = new TKoSampleGrabber(nullptr);
    FSampleGrabber->SetName("Grabber");
    FSampleGrabber->OnSample = [this](TObject* Sender, Double Time, const TKoMediaSample& Sample) {
      return SampleCB(Sender, Time, Sample);
    };
    FSampleGrabber->SetFilterGraph(FFilterGraph);
  }
  Event = new TEvent(false, false);
}

// The stream is ended before anything its callback uses goes away. The device references are
// dropped last, after the capture filter that was given one of them has been freed.
TKoWebCam::~TKoWebCam() {
  DestroyVideoDevice();
  delete Event;
  Event = nullptr;
  for (GstDevice* d : FDevices) KoGst().gst_object_unref(d);
}

// Synchronize returns only after Fn has run on the main thread, which is why callers may capture
// their locals by reference.
void TKoWebCam::Sync(const std::function<void()>& Fn) { TThread::Synchronize(this, Fn); }

void TKoWebCam::EndVideoStream() {
  const Integer code = FErrCode.load();
  // The shared pointer is loaded once, so the test and the call use the same value.
  TKoCamera* camera = KoCamera.load();
  if (camera) Sync([&] { FEndVideoStream.Raise(static_cast<TObject*>(camera), code); });
}

// ---- devices ----

void TKoWebCam::CreateVideoDeviceList() {
  if (!FSampleGrabber) return;
  TKoxSafeLock lock(FCriticalSection);
  const auto& api = KoGst();
  // Positions in the old list mean nothing in the new one, so the selection is dropped before the
  // lists are emptied.
  FVideoDeviceIndex = -1;
  for (GstDevice* d : FDevices) api.gst_object_unref(d);
  FDevices.clear();
  FNames.clear();
  FIds.clear();
  FModes.clear();
  if (VideoDevices) VideoDevices->Clear();
  GstDeviceMonitor* monitor = api.gst_device_monitor_new();
  if (!monitor) return;
  api.gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  GList* list = api.gst_device_monitor_get_devices(monitor);
  for (GList* l = list; l; l = l->next) {
    GstDevice* device = static_cast<GstDevice*>(l->data);
    gchar* name = api.gst_device_get_display_name(device);
    std::string id;
    if (GstStructure* props = api.gst_device_get_properties(device)) {
      // The first key with a text wins, in the order given. The text is copied into id before the
      // structure that holds it is freed.
      for (const char* key : {"device.path", "api.v4l2.path", "object.path"})
        if (const gchar* v = api.gst_structure_get_string(props, key); v && id.empty()) id = v;
      api.gst_structure_free(props);
    }
    FNames.push_back(name ? name : "");
    // A device without any path is identified by its name. The name must already be in FNames for
    // this, and the lists must each grow by one entry per device because they share an index.
    FIds.push_back(id.empty() ? FNames.back() : id);
    api.g_free(name);
    // Missing caps give an empty mode list, but the entry is still added so that the positions
    // match; Set_VideoDevice refuses such a device.
    GstCaps* caps = api.gst_device_get_caps(device);
    FModes.push_back(KoxReadVideoModes(caps));
    if (caps) api.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
    FDevices.push_back(device);  // the list's reference is kept
    if (VideoDevices) {
      VideoDevices->AddVideoDevice(FNames.back(), FIds.back());
      // Modes are added only to an entry that has none, so a second device with the same name and
      // id does not double them.
      if (TKoxVideoDevice* d = VideoDevices->FindVideoDevice(FNames.back(), FIds.back());
          d && d->GetVideoModeCount() == 0)
        for (const TKoDeviceMode& m : FModes.back()) d->AddVideoMode(m.Mode);
    }
  }
  // Frees the list nodes only; the device references now belong to FDevices.
  api.g_list_free(list);
  api.gst_object_unref(monitor);
}

Integer TKoWebCam::GetVideoDeviceCount() {
  // -1 says that there is no GStreamer grabber, while 0 says that no device was found.
  return FSampleGrabber ? static_cast<Integer>(FDevices.size()) : -1;
}

std::string TKoWebCam::GetVideoDeviceList(Integer Index) {
  return Index >= 0 && Index < Integer(FNames.size()) ? FNames[Index] : std::string();
}

std::string TKoWebCam::GetVideoDeviceIdList(Integer Index) {
  return Index >= 0 && Index < Integer(FIds.size()) ? FIds[Index] : std::string();
}

void TKoWebCam::FillVideoDeviceList(TStrings* List) {
  if (!List) return;
  List->Clear();
  for (const std::string& n : FNames) List->Add(n);
}

void TKoWebCam::SetVideoDeviceIndex(Integer Index) {
  // Too high an index selects the last device: with two devices, 5 becomes 1. With none it becomes
  // negative, and Set_VideoDevice ignores it.
  SetVideoDevice(std::min(Index, GetVideoDeviceCount() - 1));
}

void TKoWebCam::SetVideoDevice(Integer Index) {
  // A negative mode asks Set_VideoDevice to choose the mode from the resolution.
  Set_VideoDevice(Index, -2, FVideoResolution.load());
  // The new device has its own controls and ranges, so the next property access reads them afresh.
  FPropertiesRead = false;
}

// Returns a pointer into FModes, or null when no device is selected. CreateVideoDeviceList empties
// FModes, so the pointer must not be kept across a new listing.
const std::vector<TKoDeviceMode>* TKoWebCam::CurrentModes() {
  const Integer i = FVideoDeviceIndex.load();
  return i >= 0 && i < Integer(FModes.size()) ? &FModes[i] : nullptr;
}

// Describes the mode at Position as caps fields with the rate nearest to FramePerSec. A bad
// position returns false before MediaType is touched, so callers may pass in the grabber's live
// type. Without a usable rate the rate fields keep their defaults.
bool TKoWebCam::MediaTypeOfMode(Integer Position, Double FramePerSec, TKoDSMediaType& MediaType) {
  const std::vector<TKoDeviceMode>* modes = CurrentModes();
  if (!modes || Position < 0 || Position >= Integer(modes->size())) return false;
  const TKoDeviceMode& m = (*modes)[Position];
  MediaType = TKoDSMediaType{};
  MediaType.MajorType = m.Media;
  // JPEG has no raw pixel format; its media name alone identifies it.
  MediaType.SubType = m.Media == "image/jpeg" ? std::string() : KoxGstFormatToSubType(m.GstFormat);
  // An "Other" mode asks the device for its own format.
  if (MediaType.SubType.empty()) MediaType.GstFormat = m.GstFormat;
  MediaType.Width = m.Mode.Width;
  MediaType.Height = m.Mode.Height;
  Integer num = 0, den = 0;
  if (KoxNearestRate(m, KoxFrameInterval(FramePerSec), num, den)) {
    MediaType.RateNum = num;
    MediaType.RateDen = den;
  }
  return true;
}

void TKoWebCam::ApplyModeToGrabber(Integer Position) {
  // The grabber's own media type is filled in place and then has to be announced by
  // UpdateMediaType.
  if (!FSampleGrabber || !MediaTypeOfMode(Position, FFramePerSec.load(), FSampleGrabber->MediaType())) return;
  FSampleGrabber->UpdateMediaType();
}

Integer TKoWebCam::GetRealVideoModeIndex(Integer Position) {
  const std::vector<TKoDeviceMode>* modes = CurrentModes();
  if (!modes || Position < 0 || Position >= Integer(modes->size())) return -1;
  return (*modes)[Position].Mode.Index;
}

bool TKoWebCam::GetCamPAMT(Integer Position, TKoDSMediaType& MediaType) {
  return MediaTypeOfMode(Position, FFramePerSec.load(), MediaType);
}

bool TKoWebCam::GetDeviceVideoMode(Integer Position, TKoCamVideoMode& Mode) {
  if (GetCamVideoMode(Position, Mode)) return true;
  // On failure the size and index are set to -1, so a stale or zeroed record is not taken for a
  // real mode.
  Mode = TKoCamVideoMode{};
  Mode.Index = Mode.Width = Mode.Height = -1;
  Mode.ColorModel = kocmOther;
  return false;
}

bool TKoWebCam::GetCamCurrentPAMT(TKoDSMediaType& MediaType) {
  return MediaTypeOfMode(GetCamVideoModeIndex(), FFramePerSec.load(), MediaType);
}

HRESULT TKoWebCam::GetVideoParams(TKoDSMediaType& MediaType) {
  if (!FFilterGraph || !FFilterGraph->Active() || !FSampleGrabber) return E_FAIL;
  MediaType = FSampleGrabber->MediaType();
  return S_OK;
}

HRESULT TKoWebCam::SetVideoParams(Double FramePerSec) {
  if (!FFilterGraph || !FFilterGraph->Active() || !FSampleGrabber) return E_FAIL;
  TKoDSMediaType type;
  // The new type is worked out before the stream is touched, so an impossible request leaves the
  // camera running as it was.
  if (!MediaTypeOfMode(GetCamVideoModeIndex(), FramePerSec, type)) return E_FAIL;
  TKoxSafeLock lock(FCriticalSection);
  // While this is set, SampleCB drops frames, and Stop and PlayVideoStream do nothing if called
  // from elsewhere.
  FAborting = true;
  // Caps cannot change under a negotiated stream: stop around the change.
  const bool wasRunning = FFilterGraph->State() == State_Running;
  HRESULT result = S_OK;
  if (wasRunning && !FFilterGraph->Stop()) result = E_FAIL;
  FSampleGrabber->MediaType() = type;
  FSampleGrabber->UpdateMediaType();
  if (wasRunning) {
    try {
      if (!FFilterGraph->Play()) result = E_FAIL;
    } catch (const std::exception&) {
      result = E_FAIL;
    }
  }
  FAborting = false;
  return result;
}

void TKoWebCam::SetParamFramePerSec(Double FramePerSec) {
  // The rate is remembered only when the change succeeded, since later mode changes take it from
  // FFramePerSec.
  if (FFilterGraph && FFilterGraph->Active() && SetVideoParams(FramePerSec) >= 0) FFramePerSec = FramePerSec;
}

std::string TKoWebCam::CurrentCaps() { return FSampleGrabber ? FSampleGrabber->MediaType().ToCaps() : ""; }

// Selects the device at Index and prepares it without starting a stream that was not running. Mode
// is a position, or negative to choose by Resolution. A bad index returns before the current
// device is disturbed. On failure the index is set to -1 and FErrCode tells which step failed.
void TKoWebCam::Set_VideoDevice(Integer Index, Integer Mode, TKoVideoResolution Resolution) {
  FAlias.clear();
  if (!FSampleGrabber || Index < 0 || Index >= Integer(FDevices.size())) return;
  FireOperation(FBeginOperation, kodoInit);
  const bool wasRunning = IsVideoPlaying();
  // Done before the lock block below, while the old device is still selected, so the end-of-stream
  // events go out for it.
  if (wasRunning) Stop();
  {
    TKoxSafeLock lock(FCriticalSection);
    FFilterGraph->ClearGraph();
    FFilterGraph->SetActive(false);
    FVideoCaptureFilter->SetDevice(FDevices[Index]);
    FFilterGraph->SetActive(true);
    FControls.reset();
    // Set before the mode is chosen, because CurrentModes, and through it ApplyModeToGrabber and
    // Set_CamVideoMode, looks up the modes by this index.
    FVideoDeviceIndex = Index;
    if (!FFilterGraph->Active() || FModes[Index].empty() || !FVideoCaptureFilter->GetFilter()) {
      FErrCode = kKoWebCamErrDevice;
      FVideoDeviceIndex = -1;
    } else {
      // Starts from mode 0 when none is given, so the grabber has valid caps even if no resolution
      // matches.
      FModePosition = std::max(Mode, 0);
      ApplyModeToGrabber(FModePosition);
      if (Mode >= 0)
        Set_CamVideoMode(Mode);
      else
        SetVideoResolutionOnStart(Resolution);
      // Linked only now, when the grabber already holds the chosen caps. The controls are opened
      // after the link has succeeded.
      if (FFilterGraph->RenderStream(FVideoCaptureFilter->GetFilter(), FSampleGrabber->GetFilter(),
                                     nullptr) != S_OK) {
        FVideoDeviceIndex = -1;
        FErrCode = kKoWebCamErrRender;
      } else {
        FControls = KoxOpenVideoControls(FIds[Index]);
      }
    }
  }
  FireOperation(FDoneOperation, kodoInit);
  // An earlier stream is resumed only if the new device was accepted.
  if (wasRunning && FVideoDeviceIndex.load() >= 0) PlayVideoStream();
}

void TKoWebCam::DestroyVideoDevice() {
  // A null graph marks the work as done, so a second call returns at once.
  if (!FFilterGraph) return;
  {
    TKoxSafeLock lock(FCriticalSection);
    FErrCode = 0;
    if (FFilterGraph->State() == State_Running && !FFilterGraph->Stop()) FErrCode = kKoWebCamErrStop;
    // Leaving NULL waits for the streaming thread: no frame comes after this.
    FFilterGraph->SetActive(false);
    if (FVideoDeviceIndex.load() >= 0) FVideoDeviceIndex = -1;
    FControls.reset();
    if (FSampleGrabber) {
      // The handlers refer to this object and are removed before the grabber is freed. The filters
      // are then detached from the graph before the graph goes.
      FSampleGrabber->OnSample = nullptr;
      FSampleGrabber->OnBuffer = nullptr;
    }
    if (FSampleGrabber) FSampleGrabber->SetFilterGraph(nullptr);
    FVideoCaptureFilter->SetFilterGraph(nullptr);
    FFilterGraph->Free();
    FFilterGraph = nullptr;
    if (FSampleGrabber) FSampleGrabber->Free();
    FSampleGrabber = nullptr;
    FVideoCaptureFilter->Free();
    FVideoCaptureFilter = nullptr;
  }
}

// ---- running ----

bool TKoWebCam::IsVideoPlaying() { return FFilterGraph && FFilterGraph->State() == State_Running; }

// Starts the prepared graph and raises the events in order: one before the start, then the
// camera's begin call and the start event once it runs. If it cannot start, FErrCode is set and
// the end event is raised instead.
void TKoWebCam::PlayVideoStream() {
  TKoCamera* camera = KoCamera.load();
  if (!camera || !FFilterGraph || !FFilterGraph->Active() || FAborting.load() ||
      FVideoDeviceIndex.load() < 0) {
    // Nothing will be played, so the last picture is cleared.
    if (camera) camera->CallClearLastFrame();
    return;
  }
  Sync([&] { FBeginDoneVideo.Raise(static_cast<TObject*>(camera)); });
  bool ok = false;
  try {
    ok = FFilterGraph->Play();
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    FErrCode = kKoWebCamErrRun;
    EndVideoStream();
    return;
  }
  camera->CallBeginVideoStream();
  Sync([&] { FStartVideoStream.Raise(static_cast<TObject*>(camera)); });
}

void TKoWebCam::Stop() {
  // The flag also stops re-entry: the handlers called below may themselves call Stop.
  if (!FFilterGraph || FAborting.load()) return;
  // Stopping can wait for the streaming thread while the lock is held. This does not block,
  // because SampleCB only tries the lock and gives up at once.
  TKoxSafeLock lock(FCriticalSection);
  FErrCode = 0;
  FAborting = true;
  if (FFilterGraph->Active()) {
    if (FFilterGraph->State() == State_Running && !FFilterGraph->Stop()) FErrCode = kKoWebCamErrStop;
    // Raised for an active graph even if it was not running, so listeners hear the end and any
    // error code.
    EndVideoStream();
    if (TKoCamera* camera = KoCamera.load()) {
      const Integer code = FErrCode.load();
      Sync([&] { camera->CallDoneVideoStream(code); });
    }
  }
  FAborting = false;
}

void TKoWebCam::SetFramePerSec(Double Value) {
  // Differences this small count as the same rate and do not restart the camera.
  if (std::fabs(FFramePerSec.load() - Value) <= 0.00001) return;
  FFramePerSec = Value;
  if (FFilterGraph && FFilterGraph->Active() && FVideoDeviceIndex.load() >= 0) {
    const bool wasRunning = IsVideoPlaying();
    // Selecting the device again derives the nearest rate anew and resumes a running stream
    // itself; the next line starts it only if that did not happen. The mode is chosen from
    // FVideoResolution again.
    SetVideoDevice(FVideoDeviceIndex.load());
    if (wasRunning && !IsVideoPlaying()) PlayVideoStream();
  }
}

void TKoWebCam::SetVideoResolution(TKoVideoResolution Value) {
  if (Value != FVideoResolution.load()) Set_VideoResolution(Value);
}

void TKoWebCam::Set_VideoResolution(TKoVideoResolution Value) {
  if (!FFilterGraph) return;
  const std::vector<TKoDeviceMode>* modes = CurrentModes();
  if (!FFilterGraph->Active() || !modes) {
    // With no device yet, the wish is only stored, and SetVideoDevice uses it later.
    FVideoResolution = Value;
    return;
  }
  Integer w = 0, h = 0;
  GetSizeFromResolution(Value, w, h);
  if (w <= 0 || h <= 0) {
    FVideoResolution = koDefault;
    return;
  }
  // A temporary device record, used only for its search for the closest mode.
  TKoxVideoDevice device;
  for (const TKoDeviceMode& m : *modes) device.AddVideoMode(m.Mode);
  const Integer p = device.FindMostAppropriateVideoMode(w, h);
  bool ok = SetCamVideoMode(p);
  // Falls back to the first mode. FVideoResolution changes only if one of the two was accepted.
  if (!ok && p != 0 && !modes->empty()) ok = SetCamVideoMode(0);
  if (ok) FVideoResolution = Value;
}

// ---- modes ----

Integer TKoWebCam::GetCamVideoModeCount() {
  const std::vector<TKoDeviceMode>* modes = CurrentModes();
  return modes ? static_cast<Integer>(modes->size()) : 0;
}

Integer TKoWebCam::GetCamVideoModeIndex() { return CurrentModes() ? FModePosition : -1; }

bool TKoWebCam::GetCamCurrentVideoMode(TKoCamVideoMode& Mode) {
  return GetCamVideoMode(GetCamVideoModeIndex(), Mode);
}

bool TKoWebCam::GetCamVideoMode(Integer Index, TKoCamVideoMode& Mode) {
  const std::vector<TKoDeviceMode>* modes = CurrentModes();
  if (!modes || Index < 0 || Index >= Integer(modes->size())) return false;
  Mode = (*modes)[Index].Mode;
  return true;
}

bool TKoWebCam::Set_CamVideoMode(Integer Position) {
  const std::vector<TKoDeviceMode>* modes = CurrentModes();
  if (!FFilterGraph || !FFilterGraph->Active() || !modes || Position < 0 ||
      Position >= Integer(modes->size()))
    return false;
  // Set_VideoDevice calls this with the lock already held, so the lock has to allow re-entry by
  // the same thread.
  TKoxSafeLock lock(FCriticalSection);
  FAborting = true;
  const bool wasRunning = FFilterGraph->State() == State_Running;
  if (wasRunning && !FFilterGraph->Stop()) FErrCode = kKoWebCamErrStop;
  ApplyModeToGrabber(Position);
  FModePosition = Position;
  if (VideoDevices) {
    const Integer i = FVideoDeviceIndex.load();
    // CurrentModes was not null, so the index is valid for FNames and FIds too, as the lists have
    // equal length.
    if (TKoxVideoDevice* d = VideoDevices->FindVideoDevice(FNames[i], FIds[i]))
      d->DeviceCurVideoMode = (*modes)[Position].Mode;
  }
  if (wasRunning) {
    bool ok = false;
    try {
      ok = FFilterGraph->Play();
    } catch (const std::exception&) {
    }
    if (!ok) {
      FErrCode = kKoWebCamErrRun;
      EndVideoStream();
    }
  }
  FAborting = false;
  // True means that the position was accepted. A stream that did not start again is reported by
  // FErrCode and the end event.
  return true;
}

bool TKoWebCam::SetCamVideoMode(Integer Index) {
  const Integer device = FVideoDeviceIndex.load();
  if (device < 0 || device >= GetVideoDeviceCount()) return false;
  const Integer p = GetCamVideoModeIndex();
  // Choosing the current mode again succeeds without interrupting the stream.
  if (Index == p) return true;
  if (Set_CamVideoMode(Index)) return true;
  // Puts the former mode back after a refusal.
  Set_CamVideoMode(p);
  return false;
}

void TKoWebCam::SetVideoResolutionOnStart(TKoVideoResolution Value) {
  const std::vector<TKoDeviceMode>* modes = CurrentModes();
  // The flag keeps a nested call from choosing a mode while one is being chosen.
  if (IsSetResolution || !modes) return;
  IsSetResolution = true;
  Integer w = 0, h = 0;
  GetSizeFromResolution(Value, w, h);
  if (w > 0 && h > 0) {
    std::vector<TKoCamVideoMode> list;
    for (const TKoDeviceMode& m : *modes) list.push_back(m.Mode);
    const Integer best = KoxChooseVideoModeOnStart(list, w, h);
    // The current mode is not applied again, and a negative result leaves mode 0 from
    // Set_VideoDevice in place.
    if (best >= 0 && best != FModePosition) Set_CamVideoMode(best);
  }
  IsSetResolution = false;
}

Integer TKoWebCam::GetIndexByVideoResolutionOnStart(TKoVideoResolution Value) {
  const std::vector<TKoDeviceMode>* modes = CurrentModes();
  Integer w = 0, h = 0;
  GetSizeFromResolution(Value, w, h);
  if (!modes || w <= 0 || h <= 0) return -1;
  TKoxVideoDevice device;
  for (const TKoDeviceMode& m : *modes) device.AddVideoMode(m.Mode);
  return device.FindMostAppropriateVideoMode(w, h);
}

TKoVideoResolution TKoWebCam::GetVideoResolutionByIndex(Integer Position) {
  TKoCamVideoMode m;
  if (!GetCamVideoMode(Position, m)) return koDefault;
  for (TKoVideoResolution r = ko160_120; r <= ko1900_1280; r = TKoVideoResolution(r + 1)) {
    Integer w = 0, h = 0;
    GetSizeFromResolution(r, w, h);
    // Only an exact match counts; a size between two standard resolutions gives koDefault.
    if (w == m.Width && h == m.Height) return r;
  }
  return koDefault;
}

// ---- worker ----

void TKoWebCam::Execute() {
  IsState = kotsRun;
  TKoStateFinisher finisher(this);
  while (!Terminated() && Event) {
    // Wakes when signalled or after a second, so termination is noticed even if nobody sets the
    // event.
    Event->WaitFor(1000);
    if (Terminated()) break;
    // One request is served per pass. If both flags are set, the start goes first and the stop
    // waits for the next pass. The work runs on the main thread, and the flag is cleared once it
    // is done.
    if (vRun.load()) {
      Synchronize([this] { PlayVideoStream(); });
      vRun = false;
      FireOperation(FDoneOperation, kodoOpen);
    } else if (vStop.load()) {
      Synchronize([this] { Stop(); });
      vStop = false;
      OnStopDevice.Raise(this);
      FireOperation(FDoneOperation, kodoClose);
    }
  }
  vRun = false;
}

// ---- frames ----

HRESULT TKoWebCam::SampleCB(TObject*, Double, const TKoMediaSample& Sample) {
  // Called for each sample while the graph streams. Dropped frames are counted, and every path
  // returns S_OK.
  if (FAborting.load() || KoxApplicationTerminating()) {
    ++FramesDropped;
    return S_OK;
  }
  // Never waits: a device being selected, switched or stopped holds the lock.
  if (!FCriticalSection.TryEnter_()) {
    ++FramesDropped;
    return S_OK;
  }
  ProcessWebCamSample(Sample);
  FCriticalSection.Release();
  // Gives a waiting owner the lock between frames.
  std::this_thread::yield();
  return S_OK;
}

void TKoWebCam::ProcessWebCamSample(const TKoMediaSample& Sample) {
  // An empty sample carries no picture and is not counted as dropped.
  if (Sample.Size == 0) return;
  TKoFrameFormat format;
  if (!KoxFrameFormatFromCaps(Sample.Caps, format)) {
    ++FramesDropped;
    return;
  }
  TKoCamera* camera = KoCamera.load();
  if (format.SubType.empty()) {
    // A format chosen as an "Other" mode: nothing here reads it.
    ++FramesDropped;
    const std::string name = CapsFormatName(Sample.Caps);
    // The notice is repeated only when the format name changes; otherwise a stream of 30 frames
    // per second would post 30 a second.
    if (FUnreadableNoticed != name) {
      FUnreadableNoticed = name;
      const std::string text = "Web camera frames in the format " + name + " cannot be converted: dropped";
      if (camera)
        KoPostMessageDebug(camera, 0, text);
      else
        KoxDebugNotice(ClassName(), 0, text);
    }
    return;
  }
  if (camera) camera->BeforeCamDrawImageFromWebCam();
  // A standard exception from converting or drawing is caught here, so the call after the drawing
  // still pairs with the one before it.
  try {
    if (KoxConvertWebCamFrame(format, Sample.Data, Sample.Size, &FFrame) == kofrDropped) {
      ++FramesDropped;
    } else {
      if (camera) camera->CamDrawImage(&FFrame);
      ++FramesDrawn;
    }
  } catch (const std::exception&) {
    ++FramesDropped;
  }
  if (camera) camera->AfterCamDrawImageFromWebCam();
}

// ---- properties ----

namespace {
// The control that holds a property's value and the one that switches its automatic mode.
// kControls is indexed by property number, so its rows must follow the order of TKoWebCamProperty.
struct TControlIds {
  uint32_t Value, Auto;
};
// V4L2 controls of each property (0: none).
constexpr TControlIds kControls[17] = {
    {v4l2cid::PanAbsolute, 0},
    {v4l2cid::TiltAbsolute, 0},
    {0, 0},  // roll
    {v4l2cid::ZoomAbsolute, 0},
    {v4l2cid::ExposureAbsolute, v4l2cid::ExposureAuto},
    {v4l2cid::IrisAbsolute, 0},
    {v4l2cid::FocusAbsolute, v4l2cid::FocusAuto},
    {v4l2cid::Brightness, v4l2cid::AutoBrightness},
    {v4l2cid::Contrast, 0},
    {v4l2cid::Hue, v4l2cid::HueAuto},
    {v4l2cid::Saturation, 0},
    {v4l2cid::Sharpness, 0},
    {v4l2cid::Gamma, 0},
    {0, 0},  // colour enable
    {v4l2cid::WhiteBalanceTemperature, v4l2cid::AutoWhiteBalance},
    {v4l2cid::BacklightCompensation, 0},
    {v4l2cid::Gain, v4l2cid::AutoGain},
};

[[noreturn]] void RaisePropertyNotSupported() {
  throw EKoMediaError(KoxWebCamResString(kKoResWebCamPropertyNotSupported));
}
[[noreturn]] void RaisePropertyAccessError() {
  throw EKoMediaError(KoxWebCamResString(kKoResWebCamPropertyAccessError));
}
void CheckPropAccessResult(bool Ok) {
  if (!Ok) RaisePropertyAccessError();
}
}  // namespace

// Asks the device once which properties it has and caches their ranges until SetVideoDevice clears
// FPropertiesRead.
void TKoWebCam::UpdateProperties() {
  if (FPropertiesRead) return;
  FAvailableProperties = 0;
  // Without the controls the groups stay unread and are tried again.
  if (!FControls) return;
  for (int p = 0; p < 17; ++p) {
    const TControlIds& ids = kControls[p];
    TKoControlRange range;
    // A property without a control, or one the device does not answer for, stays unavailable. Roll
    // and colour enable have no control in the table and are always passed over.
    if (!ids.Value || !FControls->QueryRange(ids.Value, range)) continue;
    TKoControlRange autoRange;
    // Only the success of this query matters, not the range it returns. It decides the mode stored
    // below: 3 for manual and automatic, 2 for manual only.
    const bool hasAuto = ids.Auto && FControls->QueryRange(ids.Auto, autoRange);
    FWebCamPropInfos[p] =
        TKoWebCamPropertyInfo{range.Min, range.Max, range.Step, range.Default, hasAuto ? 3 : 2};
    // One bit per property number: brightness, number 7, sets 0x80.
    FAvailableProperties |= 1u << p;
  }
  FPropertiesRead = true;
}

TKoWebCamProperties TKoWebCam::AvailableProperties() {
  UpdateProperties();
  return FAvailableProperties;
}

TKoWebCamPropertyGroup TKoWebCam::CheckAvailableProperty(TKoWebCamProperty Prop) {
  const TKoWebCamPropertyGroup group = GetPropertyGroup(Prop);
  // After this check callers may use FControls and the table entry freely. FControls is tested
  // separately because the cached set can outlast the controls when a device is closed.
  if (group == kowcpgUnknown || !(AvailableProperties() & KoxWebCamPropertyBit(Prop)) || !FControls)
    RaisePropertyNotSupported();
  return group;
}

Integer TKoWebCam::GetPropertyValue(TKoWebCamProperty Prop) {
  CheckAvailableProperty(Prop);
  int32_t v = 0;
  CheckPropAccessResult(FControls->Get(kControls[Prop].Value, v));
  return v;
}

void TKoWebCam::SetPropertyValue(TKoWebCamProperty Prop, Integer Value) {
  CheckAvailableProperty(Prop);
  // A value is set in manual mode.
  if (FWebCamPropInfos[Prop].ControlMode == 3 && GetPropertyAutoMode(Prop)) {
    const uint32_t autoId = kControls[Prop].Auto;
    // The exposure control is a menu with its own value for manual; the other automatic controls
    // are switches, where 0 means off.
    CheckPropAccessResult(
        FControls->Set(autoId, autoId == v4l2cid::ExposureAuto ? v4l2cid::ExposureManual : 0));
  }
  CheckPropAccessResult(FControls->Set(kControls[Prop].Value, Value));
}

bool TKoWebCam::GetPropertyAutoMode(TKoWebCamProperty Prop) {
  CheckAvailableProperty(Prop);
  int32_t v = 0;
  // The value itself is not used here; the read makes a device that no longer answers raise an
  // error, even for a property that is manual only.
  CheckPropAccessResult(FControls->Get(kControls[Prop].Value, v));
  const uint32_t autoId = kControls[Prop].Auto;
  if (FWebCamPropInfos[Prop].ControlMode != 3) return false;
  int32_t a = 0;
  CheckPropAccessResult(FControls->Get(autoId, a));
  // Any exposure menu choice other than manual counts as automatic, including aperture priority.
  return autoId == v4l2cid::ExposureAuto ? a != v4l2cid::ExposureManual : a != 0;
}

void TKoWebCam::SetPropertyAutoMode(TKoWebCamProperty Prop, bool Value) {
  CheckAvailableProperty(Prop);
  int32_t v = 0;
  // Read before the switch, while the device still reports the value that manual mode is to keep.
  CheckPropAccessResult(FControls->Get(kControls[Prop].Value, v));
  const uint32_t autoId = kControls[Prop].Auto;
  if (FWebCamPropInfos[Prop].ControlMode != 3) {
    // Manual is all the device has.
    if (Value) RaisePropertyAccessError();
    // Asking for manual on a manual-only property is valid and writes the current value back.
    CheckPropAccessResult(FControls->Set(kControls[Prop].Value, v));
    return;
  }
  if (autoId == v4l2cid::ExposureAuto) {
    // UVC cameras offer aperture priority where full auto is missing.
    const bool ok = Value ? FControls->Set(autoId, v4l2cid::ExposureAperturePriority) ||
                                FControls->Set(autoId, v4l2cid::ExposureAutoAuto)
                          : FControls->Set(autoId, v4l2cid::ExposureManual);
    CheckPropAccessResult(ok);
  } else {
    CheckPropAccessResult(FControls->Set(autoId, Value ? 1 : 0));
  }
  // Manual keeps the value the device had.
  if (!Value) CheckPropAccessResult(FControls->Set(kControls[Prop].Value, v));
}

void TKoWebCam::GetPropertyRange(TKoWebCamProperty Prop, Integer& MinValue, Integer& MaxValue, Integer& Step,
                                 Integer& ControlMode) {
  CheckAvailableProperty(Prop);
  // The range comes from the cache that the check above has filled, not from a new query.
  const TKoWebCamPropertyInfo& i = FWebCamPropInfos[Prop];
  MinValue = i.MinValue;
  MaxValue = i.MaxValue;
  Step = i.Step;
  ControlMode = i.ControlMode;
}

Integer TKoWebCam::GetPropertyDefaultValue(TKoWebCamProperty Prop) {
  CheckAvailableProperty(Prop);
  return FWebCamPropInfos[Prop].DefaultValue;
}

}  // namespace kelvora

namespace kelvora {

void fmxZkoWinWebCamera_Startup() {
  // The creator captures nothing and makes a new camera on each call. fmxZkoWinWebCamera_Shutdown
  // takes it back by registering null.
  KoxRegisterWebCamCreator([](bool CreateSuspended) -> IKoWebCam* { return new TKoWebCam(CreateSuspended); });
}

void fmxZkoWinWebCamera_Shutdown() { KoxRegisterWebCamCreator(nullptr); }

}  // namespace kelvora
