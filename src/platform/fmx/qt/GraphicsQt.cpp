// UI framework stand-in, Qt side: bitmaps over QImage, canvases over
// QPainter, the image codecs and text layout. QImage and QPainter on images
// are safe off the GUI thread, so bitmaps and their canvases may be used by
// any one thread at a time; text needs the application's font database.
#include "fmx/qt/GraphicsQt.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "rtl/Mutex.h"

namespace kelvora {

namespace {

// A stream handed to the decoders is read whole into memory; nothing larger
// than this is a picture this suite shows.
constexpr int64_t kMaxEncodedImageBytes = int64_t(256) << 20;

// Keeps opacity within the 0 to 1 range that QPainter::setOpacity works with: 1.7 becomes 1 and
// -0.5 becomes 0.
Single ClampOpacity(Single o) {
  if (!(o > 0)) return 0;  // also NaN
  return o > 1 ? 1 : o;
}

// Takes 64-bit arguments so the product cannot wrap. The sides are tested first, so the area is
// only worked out once both are within the side limit.
bool TooBig(int64_t w, int64_t h) {
  return w > KoxMaxBitmapSide || h > KoxMaxBitmapSide || w * h > KoxMaxBitmapPixels;
}

// A size with a zero or negative side gives a null image, which is how an empty bitmap is stored.
// Too large a size and a failed allocation both throw, so a caller never gets a null image for a
// real size.
QImage NewImage(Integer w, Integer h) {
  if (w <= 0 || h <= 0) return QImage();
  if (TooBig(w, h))
    throw EBitmapSizeTooBig("Bitmap size too big: " + std::to_string(w) + "x" + std::to_string(h));
  QImage img(w, h, QImage::Format_ARGB32);
  if (img.isNull())
    throw EBitmapSizeTooBig("Out of memory for a bitmap of " + std::to_string(w) + "x" + std::to_string(h));
  // QImage leaves new pixels uninitialised; zero makes each one fully transparent black.
  img.fill(0u);
  return img;
}

// "jpg", ".JPG" -> "jpeg"; empty when unknown.
QByteArray CodecFormat(const std::string& ext) {
  // The checks below compare lower-case names without a dot, the form in which Qt lists its
  // formats.
  QByteArray f = QByteArray::fromStdString(ext).toLower();
  while (f.startsWith('.')) f.remove(0, 1);
  // Aliases are folded to one name so that EncodeImage has only "jpeg" to test for when it sets
  // quality and drops alpha.
  if (f == "jpg" || f == "jpe" || f == "jfif") f = "jpeg";
  if (f == "tif") f = "tiff";
  // The list asked is that of the writers, so a format Qt can read but not write counts as unknown
  // here.
  if (f.isEmpty() || !QImageWriter::supportedImageFormats().contains(f)) return QByteArray();
  return f;
}

// Builds the value from the last byte down to the first: the bytes 36 04 00 00 (hex) give 0x436,
// that is 1078. The caller must have checked that at + size lies within the array, and size may be
// at most 4.
uint32_t LittleEndian(const QByteArray& b, int at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | uint8_t(b[at + i]);
  return v;
}

// Whether Bytes can hold a picture of W x H pixels. The declared size comes
// from the file; a decoder would allocate for it and fill what the data lacks.
// An uncompressed BMP must hold all its rows (the last one may lack its
// padding). Anything compressed may not claim more pixels per byte than the
// densest coding these codecs read allows: deflate at 1032:1 over 1-bit pixels
// (PNG), about 8256; RLE and LZW stay below that.
bool PlausibleSize(const QByteArray& Bytes, int64_t W, int64_t H) {
  constexpr int64_t kMaxPixelsPerByte = 8256;
  // A flat allowance added to the ratio test, so a picture of up to 4096 pixels, such as 64x64,
  // passes it however few bytes it has.
  constexpr int64_t kAnySmallPicture = 4096;
  const int64_t n = Bytes.size();
  // 26 bytes reach just past the depth field of the short header, which ends at byte 25. The
  // longer header is read up to byte 33, hence the separate test for 34 below.
  if (n >= 26 && Bytes[0] == 'B' && Bytes[1] == 'M') {
    const uint32_t offset = LittleEndian(Bytes, 10, 4);
    const uint32_t header = LittleEndian(Bytes, 14, 4);
    uint32_t bpp = 0, compression = 0;
    // The 12-byte header keeps its bit depth at byte 24 and has no compression field, so
    // compression stays 0 and the file is treated as uncompressed.
    if (header == 12) {
      bpp = LittleEndian(Bytes, 24, 2);
    } else if (header >= 40 && n >= 34) {
      bpp = LittleEndian(Bytes, 28, 2);
      compression = LittleEndian(Bytes, 30, 4);
    }
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6;  // RGB, bit fields
    // A missing or odd depth, or a compressed BMP, falls through to the pixels-per-byte test at
    // the end.
    if (bpp > 0 && bpp <= 32 && uncompressed) {
      // Example: 3x2 pixels at 24 bits with the data at offset 54 give a row of 9 bytes and a
      // stride of 12, as rows are padded to 4 bytes. The file then needs 54 + 12 * 1 + 9 = 75
      // bytes. DecodeImage has already bounded W and H, with both at least 1.
      const int64_t row = (W * bpp + 7) / 8;
      const int64_t stride = (W * bpp + 31) / 32 * 4;
      return n >= int64_t(offset) + stride * (H - 1) + row;
    }
  }
  // Example: 100 bytes may claim 4096 + 825600 = 829696 pixels, so 900x900 passes and 1000x1000
  // does not.
  return W * H <= kAnySmallPicture + n * kMaxPixelsPerByte;
}

// Shared by all the loaders. It judges the size stated in the header before any pixel is decoded,
// then checks the decoded image again. The out parameter is assigned only after a successful read,
// and the result is Format_ARGB32, which ImageToSurface and TBitmap depend on.
bool DecodeImage(const QByteArray& bytes, Integer maxSizeLimit, QImage& out) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  QImageReader reader(&buffer);
  // The format is found from the bytes themselves, so a wrong file extension does not matter.
  reader.setDecideFormatFromContent(true);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  // Qt 6 takes this limit in megabytes: the largest permitted pixel count at 4 bytes each, shifted
  // down by 20 bits.
  reader.setAllocationLimit(int((KoxMaxBitmapPixels * 4) >> 20));
#endif
  // Qt reports a top-down BMP with a negative height (and then calls the size
  // invalid): the limits apply to the absolute size, whenever one is known.
  const QSize declared = reader.size();
  // Widened before abs, because the absolute value of the smallest int does not fit in an int.
  const int64_t w = std::abs(int64_t(declared.width()));
  const int64_t h = std::abs(int64_t(declared.height()));
  // Qt gives -1 x -1 when it cannot tell the size in advance. Such a picture goes on to be read,
  // and the test after decoding applies the limits.
  if (declared.width() != -1 || declared.height() != -1) {
    if (w == 0 || h == 0 || TooBig(w, h) || !PlausibleSize(bytes, w, h)) return false;
    // Only ever scales down, keeping the proportions: 4000x2000 with a limit of 1000 is read as
    // 1000x500. A limit of 0 or less means full size.
    if (maxSizeLimit > 0 && (w > maxSizeLimit || h > maxSizeLimit)) {
      reader.setScaledSize(QSize(int(w), int(h)).scaled(maxSizeLimit, maxSizeLimit, Qt::KeepAspectRatio));
    }
  }
  QImage img;
  if (!reader.read(&img) || img.isNull()) return false;
  // Catches pictures whose size was not known before they were read.
  if (TooBig(img.width(), img.height())) return false;
  // In place where the layouts allow (32-bit to 32-bit): no second full-size copy.
  img.convertTo(QImage::Format_ARGB32);
  out = std::move(img);
  // The conversion may need memory and leave a null image when there is none, so the result is
  // tested once more.
  return !out.isNull();
}

// Encodes into memory, so callers touch their file, stream or vector only once the whole picture
// has been coded. An unknown extension or a null image, as SurfaceImage gives for an empty
// surface, returns false.
bool EncodeImage(const QImage& img, const std::string& ext, const TBitmapCodecSaveParams* params,
                 QByteArray& out) {
  const QByteArray format = CodecFormat(ext);
  if (format.isEmpty() || img.isNull()) return false;
  QBuffer buffer(&out);
  if (!buffer.open(QIODevice::WriteOnly)) return false;
  QImageWriter writer(&buffer, format);
  // Quality is used for JPEG alone and is clamped: 150 is written as 100. Without params the
  // writer keeps its own default.
  if (params && format == "jpeg") writer.setQuality(std::clamp(params->Quality, 0, 100));
  // JPEG and BMP carry no alpha here; flatten so the writer does not guess.
  if (format == "jpeg" || format == "bmp") return writer.write(img.convertToFormat(QImage::Format_RGB32));
  return writer.write(img);
}

// The rest of Stream from its position, or false when it is too large.
bool ReadRest(TStream* Stream, QByteArray& out) {
  // Counts from the current position, so a picture may follow other data in the same stream.
  // Nothing left to read counts as failure, and the upper limit also keeps the cast to int below
  // in range.
  const int64_t rest = Stream->Size() - Stream->Position();
  if (rest <= 0 || rest > kMaxEncodedImageBytes) return false;
  out.resize(int(rest));
  Stream->ReadBuffer(out.data(), rest);
  return true;
}

// Maps the surface's byte order to the matching QImage format. BGRA goes with Format_ARGB32
// because that format is a 32-bit value with alpha on top, which lies in little-endian memory as
// B, G, R, A.
QImage SurfaceImage(const TBitmapSurface& s) {
  QImage::Format f = QImage::Format_Invalid;
  switch (s.PixelFormat()) {
    case TPixelFormat::BGRA:
      f = QImage::Format_ARGB32;
      break;
    case TPixelFormat::RGBA:
      f = QImage::Format_RGBA8888;
      break;
    case TPixelFormat::RGB:
      f = QImage::Format_RGB888;
      break;
    case TPixelFormat::BGR:
      f = QImage::Format_BGR888;
      break;
    case TPixelFormat::None:
      break;
  }
  // An empty surface or one without a pixel format gives a null image: EncodeImage refuses it, and
  // TBitmap::Assign turns it into an empty bitmap.
  if (f == QImage::Format_Invalid || s.Width() == 0 || s.Height() == 0) return QImage();
  // Wraps the surface's memory; converted (copied) by the caller before use.
  return QImage(s.Bits(), s.Width(), s.Height(), s.Pitch(), f);
}

// Expects a 32-bit ARGB image, as DecodeImage delivers. It copies row by row because the two sides
// may pad their rows differently, and only the width * 4 bytes of real pixels are moved.
void ImageToSurface(const QImage& img, TBitmapSurface* s) {
  s->SetSize(img.width(), img.height(), TPixelFormat::BGRA);
  const size_t row = size_t(s->Width()) * 4;
  for (Integer y = 0; y < s->Height(); ++y) std::memcpy(s->Scanline(y), img.constScanLine(y), row);
}

// Builds the outline shared by FillRect and DrawRect. It takes the simplest path that fits: a
// plain rectangle, Qt's own rounded rectangle, or a walk round the four corners.
QPainterPath RectPath(const TRectF& r, Single xr, Single yr, const TCorners& corners, TCornerType type) {
  QPainterPath path;
  const QRectF q = KoxQRectF(r);
  // Radii lose their sign and are held to half the side, so opposite corners meet but never
  // overlap: a 100x20 rectangle with radii of 30 gets 30 across and 10 down.
  xr = std::min(std::fabs(xr), std::fabs(r.Width()) / 2);
  yr = std::min(std::fabs(yr), std::fabs(r.Height()) / 2);
  if (xr <= 0 || yr <= 0 || corners.Empty()) {
    path.addRect(q);
    return path;
  }
  if (type == TCornerType::Round && corners == AllCorners) {
    path.addRoundedRect(q, xr, yr);
    return path;
  }
  // Corner by corner: round corners as quarter ellipses, the others cut
  // straight (bevel) or left square.
  const bool round = type != TCornerType::Bevel && type != TCornerType::InnerLine;
  const qreal l = q.left(), t = q.top(), rr = q.right(), b = q.bottom();
  // Draws one corner of the clockwise walk. The path comes along an edge to "from" and leaves the
  // corner at "to"; arcX and arcY are the top-left of the full ellipse whose quarter forms the
  // corner, and start is the angle at which "from" lies on it.
  auto corner = [&](TCorner c, QPointF square, QPointF from, QPointF to, qreal arcX, qreal arcY,
                    qreal start) {
    if (!corners.Contains(c)) {
      path.lineTo(square);
      return;
    }
    path.lineTo(from);
    if (round) {
      // Qt counts angles counter-clockwise from three o'clock, so -90 sweeps clockwise. The
      // top-right corner starts at 90, the top of its ellipse at (rr - xr, t), and ends at 0, its
      // right side at (rr, t + yr).
      path.arcTo(QRectF(arcX, arcY, 2 * xr, 2 * yr), start, -90);
    } else {
      path.lineTo(to);
    }
  };
  // The walk starts just after the top-left corner, which is handled last and so ends on this very
  // point. The order of the four calls must stay clockwise, or the connecting lines would cross.
  path.moveTo(l + (corners.Contains(TCorner::TopLeft) ? xr : 0), t);
  corner(TCorner::TopRight, {rr, t}, {rr - xr, t}, {rr, t + yr}, rr - 2 * xr, t, 90);
  corner(TCorner::BottomRight, {rr, b}, {rr, b - yr}, {rr - xr, b}, rr - 2 * xr, b - 2 * yr, 0);
  corner(TCorner::BottomLeft, {l, b}, {l + xr, b}, {l, b - yr}, l, b - 2 * yr, 270);
  corner(TCorner::TopLeft, {l, t}, {l, t + yr}, {l + xr, t}, l, t, 180);
  path.closeSubpath();
  return path;
}

// Translates a stroke brush into a Qt pen. Callers test the brush with Strokes first, so the kind
// and a zero thickness are not looked at here.
QPen MakePen(const TStrokeBrush& s) {
  QPen pen(KoxQColor(s.Color()), s.Thickness());
  switch (s.Dash()) {
    case TStrokeDash::Solid:
      pen.setStyle(Qt::SolidLine);
      break;
    case TStrokeDash::Dash:
      pen.setStyle(Qt::DashLine);
      break;
    case TStrokeDash::Dot:
      pen.setStyle(Qt::DotLine);
      break;
    case TStrokeDash::DashDot:
      pen.setStyle(Qt::DashDotLine);
      break;
    case TStrokeDash::DashDotDot:
      pen.setStyle(Qt::DashDotDotLine);
      break;
    case TStrokeDash::Custom: {
      QVector<qreal> pattern;
      // Entries are raised to at least 0.01, so a zero or negative length never reaches Qt. Qt
      // measures dash patterns in pen widths, not pixels.
      for (Single v : s.DashArray()) pattern.push_back(std::max<qreal>(v, 0.01));
      // Qt needs dashes and gaps in pairs, so an odd list repeats its last entry: 4, 1, 2 becomes
      // 4, 1, 2, 2.
      if (pattern.size() % 2) pattern.push_back(pattern.isEmpty() ? 1 : pattern.back());
      // A custom dash without entries is drawn as a solid line.
      if (pattern.isEmpty()) {
        pen.setStyle(Qt::SolidLine);
      } else {
        pen.setDashPattern(pattern);
        pen.setDashOffset(s.DashOffset());
      }
      break;
    }
  }
  // The cap is set in every case because a new QPen has square caps, which would lengthen each
  // line by half its thickness at both ends.
  pen.setCapStyle(s.Cap() == TStrokeCap::Round ? Qt::RoundCap : Qt::FlatCap);
  switch (s.Join()) {
    case TStrokeLineJoin::Miter:
      pen.setJoinStyle(Qt::MiterJoin);
      break;
    case TStrokeLineJoin::Round:
      pen.setJoinStyle(Qt::RoundJoin);
      break;
    case TStrokeLineJoin::Bevel:
      pen.setJoinStyle(Qt::BevelJoin);
      break;
  }
  return pen;
}

// Drawing and measuring both take their Qt flags from here, so they agree on word wrapping and
// vertical placement. Change it for both or not at all.
int AlignFlags(TTextAlign h, TTextAlign v, bool wordWrap, bool rtl) {
  int f = 0;
  switch (h) {
    case TTextAlign::Leading:
      f |= rtl ? Qt::AlignRight : Qt::AlignLeft;
      break;
    case TTextAlign::Center:
      f |= Qt::AlignHCenter;
      break;
    case TTextAlign::Trailing:
      f |= rtl ? Qt::AlignLeft : Qt::AlignRight;
      break;
  }
  switch (v) {
    case TTextAlign::Leading:
      f |= Qt::AlignTop;
      break;
    case TTextAlign::Center:
      f |= Qt::AlignVCenter;
      break;
    case TTextAlign::Trailing:
      f |= Qt::AlignBottom;
      break;
  }
  if (wordWrap) f |= Qt::TextWordWrap;
  return f;
}

// Draws a shape with the brush or pen given: nothing for kind None or a scene
// that is not open.
class TPaintScope {
public:
  // A null painter means no scene is open; nothing is saved and the scope tests false. Callers
  // must make that test before using the arrow operator, which hands out the raw pointer.
  TPaintScope(TCanvas::Impl* impl, Single opacity) : FPainter(impl->Painter) {
    if (!FPainter) return;
    // Pairs with the restore in the destructor, so a drawing method may change font, pen, opacity
    // or hints and return from anywhere without affecting the next call.
    FPainter->save();
    FPainter->setOpacity(ClampOpacity(opacity));
  }
  ~TPaintScope() {
    if (FPainter) FPainter->restore();
  }
  QPainter* operator->() const { return FPainter; }
  explicit operator bool() const { return FPainter != nullptr; }

private:
  QPainter* FPainter;
};

// A null brush counts as nothing to fill, so the overloads that take a brush need no null check of
// their own.
bool Fills(const TBrush* b) { return b && b->Kind() != TBrushKind::None; }
// Zero thickness is refused because Qt draws a pen of width 0 as a line one pixel wide rather than
// as nothing.
bool Strokes(const TStrokeBrush* s) { return s && s->Kind() != TBrushKind::None && s->Thickness() > 0; }

// Draws text with the painter's font, pen and layout direction. Qt's glyph
// blending writes premultiplied values into a straight-alpha image, so on a
// straight-alpha target the text goes through a premultiplied layer that is
// then composited, which converts correctly.
void DrawTextOn(QPainter* p, const QRectF& rect, int flags, const QString& text) {
  // The cast to QImage is valid only after the device type says image; a widget's painter leaves
  // target null and draws directly.
  QImage* target =
      p->device() && p->device()->devType() == QInternal::Image ? static_cast<QImage*>(p->device()) : nullptr;
  if (!target || target->format() != QImage::Format_ARGB32) {
    p->drawText(rect, flags, text);
    return;
  }
  const QFontMetricsF fm(p->font());
  // Glyphs may overhang the layout box: cover both, plus a little.
  const QRectF ink = fm.boundingRect(rect, flags, text).united(rect).adjusted(-2, -2, 2, 2);
  // The text box is mapped to device pixels, rounded outwards and cut to the image, so the layer
  // is no larger than the part that can show. Text wholly outside gives an empty area and costs no
  // layer.
  const QRect area = p->transform().mapRect(ink).toAlignedRect().intersected(target->rect());
  if (area.isEmpty()) return;
  QImage layer(area.size(), QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    // The inner block ends this painter before the layer is drawn from. Font, pen, hints and
    // direction are copied because a new painter starts with defaults.
    QPainter lp(&layer);
    lp.setRenderHints(p->renderHints());
    lp.setFont(p->font());
    lp.setPen(p->pen());
    lp.setLayoutDirection(p->layoutDirection());
    // The painter's own transform applies first, then the shift to the layer's origin: with the
    // area at (30, 40), a point that maps to (35, 48) lands on layer pixel (5, 8).
    lp.setTransform(p->transform() * QTransform::fromTranslate(-area.left(), -area.top()));
    lp.drawText(rect, flags, text);
  }
  p->save();
  // The layer is already in device pixels, so the transform must not apply twice. Clip and opacity
  // stay in force on this painter and take effect here once, which is why the layer's painter was
  // given neither.
  p->resetTransform();
  p->drawImage(area.topLeft(), layer);
  p->restore();
}

// Needed because canvases of different bitmaps may be drawing text on different threads at once,
// all through KoxResolveFontFamily.
TKoxMutex gFontLock;
// Maps a family as requested to the family found for it. Entries are not dropped, so a font
// installed later is not noticed for a name already looked up.
std::map<std::string, QString>& FontCache() {  // guarded by gFontLock
  static std::map<std::string, QString> cache;
  return cache;
}

// Qt 6 made the font database's functions static, while Qt 5 needs an object.
QStringList InstalledFamilies() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return QFontDatabase::families();
#else
  return QFontDatabase().families();
#endif
}

}  // namespace

// False with no application object at all and also with a plain QCoreApplication, where Qt has no
// font database. The text functions ask this first and then draw nothing or report a zero size.
bool KoxHaveGuiApplication() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// Tries the cache, the installed families, a table of substitutes, DejaVu Sans, and last the
// system's general font. Without a GUI application the name comes back unchanged and is not
// cached, so it can still be resolved properly later.
std::string KoxResolveFontFamily(const std::string& Family) {
  if (!KoxHaveGuiApplication()) return Family;
  // Held through the whole lookup, so two threads asking for the same new name do not both search,
  // and the cache reference is not used unguarded.
  TKoxMutexLock lock(gFontLock);
  auto& cache = FontCache();
  auto it = cache.find(Family);
  if (it != cache.end()) return KoxStdString(it->second);
  const QStringList installed = InstalledFamilies();
  // Ignores case but returns the installed spelling; an empty string means not found.
  auto find = [&](const QString& name) -> QString {
    for (const QString& f : installed)
      if (f.compare(name, Qt::CaseInsensitive) == 0) return f;
    return QString();
  };
  QString resolved = find(KoxQString(Family));
  if (resolved.isEmpty()) {
    // Windows families the suite names, mapped to metric-compatible or
    // look-alike families of Debian's font packages.
    static const std::pair<const char*, std::vector<const char*>> kSubstitutes[] = {
        {"tahoma", {"DejaVu Sans", "Liberation Sans"}},
        {"segoe ui", {"DejaVu Sans", "Liberation Sans"}},
        {"verdana", {"DejaVu Sans", "Liberation Sans"}},
        {"arial", {"Liberation Sans", "DejaVu Sans"}},
        {"helvetica", {"Liberation Sans", "DejaVu Sans"}},
        {"ms sans serif", {"DejaVu Sans", "Liberation Sans"}},
        {"microsoft sans serif", {"DejaVu Sans", "Liberation Sans"}},
        {"courier new", {"Liberation Mono", "DejaVu Sans Mono"}},
        {"consolas", {"DejaVu Sans Mono", "Liberation Mono"}},
        {"lucida console", {"DejaVu Sans Mono", "Liberation Mono"}},
        {"times new roman", {"Liberation Serif", "DejaVu Serif"}},
        {"georgia", {"DejaVu Serif", "Liberation Serif"}},
    };
    // The table's keys are lower case, so the request is lowered before comparing.
    const QString lower = KoxQString(Family).toLower();
    for (const auto& [name, choices] : kSubstitutes) {
      if (lower != QLatin1String(name)) continue;
      for (const char* c : choices) {
        resolved = find(QLatin1String(c));
        if (!resolved.isEmpty()) break;
      }
      // A name matches one row at most. If none of that row's choices is installed, resolved stays
      // empty and the general fallbacks below take over.
      break;
    }
  }
  if (resolved.isEmpty()) resolved = find(QStringLiteral("DejaVu Sans"));
  if (resolved.isEmpty()) resolved = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  // Fallback results are stored too, so a missing family is searched for once. The key keeps its
  // case: "Arial" and "arial" become two entries with the same result.
  cache[Family] = resolved;
  return KoxStdString(resolved);
}

QFont KoxQFont(const TFont& Font) {
  QFont f(KoxQString(KoxResolveFontFamily(Font.Family())));
  // Sizes are whole pixels here, and at least 1 because Qt rejects a pixel size of 0 or less: 11.5
  // becomes 12 and 0.3 becomes 1.
  f.setPixelSize(std::max(1, int(std::lround(Font.Size()))));
  const TFontStyles st = Font.Style();
  f.setBold(st.Contains(fsBold));
  f.setItalic(st.Contains(fsItalic));
  f.setUnderline(st.Contains(fsUnderline));
  f.setStrikeOut(st.Contains(fsStrikeOut));
  return f;
}

// ---- TBitmapCodecManager ----

bool TBitmapCodecManager::LoadFromMemory(const void* Data, size_t Size, TBitmapSurface* Bitmap,
                                         Integer MaxSizeLimit) {
  // The size limit also keeps the cast to int below within range.
  if (!Bitmap || !Data || Size == 0 || int64_t(Size) > kMaxEncodedImageBytes) return false;
  QImage img;
  // fromRawData wraps the caller's bytes without copying, so Data must stay valid until this call
  // returns. The surface receives its own copy of the pixels.
  if (!DecodeImage(QByteArray::fromRawData(static_cast<const char*>(Data), int(Size)), MaxSizeLimit, img)) {
    return false;
  }
  ImageToSurface(img, Bitmap);
  return true;
}

// Reads from the stream's current position to its end. Exceptions from the stream or from sizing
// the surface are turned into false, and the surface is not touched before decoding has succeeded.
bool TBitmapCodecManager::LoadFromStream(TStream* Stream, TBitmapSurface* Bitmap, Integer MaxSizeLimit) {
  if (!Stream || !Bitmap) return false;
  try {
    QByteArray bytes;
    if (!ReadRest(Stream, bytes)) return false;
    QImage img;
    if (!DecodeImage(bytes, MaxSizeLimit, img)) return false;
    ImageToSurface(img, Bitmap);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TBitmapCodecManager::LoadFromFile(const std::string& FileName, TBitmapSurface* Bitmap,
                                       Integer MaxSizeLimit) {
  if (!Bitmap) return false;
  QFile file(KoxQString(FileName));
  // The size is checked before readAll, so an oversized file is never pulled into memory.
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEncodedImageBytes) return false;
  QImage img;
  if (!DecodeImage(file.readAll(), MaxSizeLimit, img)) return false;
  try {
    ImageToSurface(img, Bitmap);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Out is replaced only on success; after a failure it still holds what it held before.
bool TBitmapCodecManager::SaveToMemory(std::vector<uint8_t>& Out, const TBitmapSurface* Bitmap,
                                       const std::string& Extension,
                                       const TBitmapCodecSaveParams* SaveParams) {
  if (!Bitmap) return false;
  QByteArray bytes;
  // SurfaceImage only wraps the surface's pixels, so the surface must not change until the encoder
  // returns.
  if (!EncodeImage(SurfaceImage(*Bitmap), Extension, SaveParams, bytes)) return false;
  Out.assign(bytes.begin(), bytes.end());
  return true;
}

bool TBitmapCodecManager::SaveToStream(TStream* Stream, const TBitmapSurface* Bitmap,
                                       const std::string& Extension,
                                       const TBitmapCodecSaveParams* SaveParams) {
  if (!Stream || !Bitmap) return false;
  QByteArray bytes;
  if (!EncodeImage(SurfaceImage(*Bitmap), Extension, SaveParams, bytes)) return false;
  try {
    Stream->WriteBuffer(bytes.constData(), bytes.size());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool TBitmapCodecManager::SaveToFile(const std::string& FileName, const TBitmapSurface* Bitmap,
                                     const TBitmapCodecSaveParams* SaveParams) {
  if (!Bitmap) return false;
  QByteArray bytes;
  // The format comes from the last suffix of the name: "a.b.png" is written as PNG, and a name
  // without a suffix fails.
  if (!EncodeImage(SurfaceImage(*Bitmap), KoxStdString(QFileInfo(KoxQString(FileName)).suffix()), SaveParams,
                   bytes)) {
    return false;
  }
  // Opened only after encoding has succeeded, because opening truncates: an unknown extension
  // leaves an existing file as it was.
  QFile file(KoxQString(FileName));
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Answers whether a picture can be saved under this extension. Loading does not ask it, as
// DecodeImage goes by the content.
bool TBitmapCodecManager::IsCodecClassRegistered(const std::string& Extension) {
  return !CodecFormat(Extension).isEmpty();
}

// ---- TBitmap ----

TBitmap::TBitmap() : FImpl(std::make_unique<Impl>()) {}

// A zero or negative side gives an empty bitmap; a size beyond the limits throws EBitmapSizeTooBig
// out of the constructor.
TBitmap::TBitmap(Integer AWidth, Integer AHeight) : FImpl(std::make_unique<Impl>()) {
  FImpl->Image = NewImage(AWidth, AHeight);
}

TBitmap::~TBitmap() = default;

// A null image has width and height 0, so an empty bitmap needs no special case.
Integer TBitmap::Width() const { return FImpl->Image.width(); }
Integer TBitmap::Height() const { return FImpl->Image.height(); }

void TBitmap::Changed() {
  if (OnChange) OnChange(this);
}

// During a scene a QPainter is active on Image, and replacing the image would pull the pixels from
// under it. Methods that replace the image call this first; it throws rather than returning a
// result.
static void CheckNoScene(const TBitmap::Impl& impl) {
  if (impl.Canvas && impl.Canvas->BeginSceneCount() > 0)
    throw Exception("A bitmap cannot change its size or content while its canvas is drawing");
}

// The old picture is not kept: a new size starts fully transparent. Asking for the present size
// returns early, leaving the content alone, raising no OnChange, and being permitted even during a
// scene.
void TBitmap::SetSize(Integer AWidth, Integer AHeight) {
  AWidth = std::max(AWidth, 0);
  AHeight = std::max(AHeight, 0);
  if (AWidth == Width() && AHeight == Height()) return;
  CheckNoScene(*FImpl);
  // If NewImage throws, the assignment does not happen and the bitmap keeps its old image.
  FImpl->Image = NewImage(AWidth, AHeight);
  Changed();
}

// Gives direct access to the pixels without copying them out. The pointer is good only while this
// image stays in place, so do not resize, assign or load before Unmap.
bool TBitmap::Map(TMapAccess Access, TBitmapData& Data) {
  QImage& img = FImpl->Image;
  if (img.isNull()) return false;
  // Reading must not detach an image shared with another bitmap.
  Data.Data = Access == TMapAccess::Read ? const_cast<uchar*>(img.constBits()) : img.bits();
  // Rows are addressed by this pitch, in bytes; do not derive it from the width.
  Data.Pitch = Integer(img.bytesPerLine());
  Data.Width = img.width();
  Data.Height = img.height();
  Data.PixelFormat = TPixelFormat::BGRA;
  // Recorded so that Unmap can recognise its own data and know whether writing was allowed.
  Data.FBitmap = this;
  Data.FAccess = Access;
  return true;
}

void TBitmap::Unmap(TBitmapData& Data) {
  if (Data.FBitmap != this) return;
  // Must be read before the reset on the next line clears the access mode. Mapping for reading
  // raises no OnChange.
  const bool wrote = Data.FAccess != TMapAccess::Read;
  Data = TBitmapData();
  if (wrote) Changed();
}

// Created on first use and owned by the bitmap, so callers must not delete it. CanvasAllocated
// tells whether it exists without creating it.
TCanvas* TBitmap::Canvas() {
  if (!FImpl->Canvas) FImpl->Canvas = KoxNewBitmapCanvas(this);
  return FImpl->Canvas.get();
}

bool TBitmap::CanvasAllocated() const { return FImpl->Canvas != nullptr; }

void TBitmap::Clear(TAlphaColor Color) {
  if (FImpl->Image.isNull()) return;
  // This overload of fill stores the raw ARGB value, so alpha is written as given and nothing is
  // blended.
  FImpl->Image.fill(uint(Color));
  Changed();
}

void TBitmap::ClearRect(const TRectF& ARect, TAlphaColor AColor) {
  TRect r;
  // The rectangle is rounded to whole pixels and cut to the bitmap, which keeps the row writes in
  // bounds: (-5, 2, 4, 20) on a 10x10 bitmap becomes (0, 2, 4, 10). Right and Bottom are
  // exclusive.
  if (!IntersectRect(r, ARect.Round(), TRect(0, 0, Width(), Height()))) return;
  QImage& img = FImpl->Image;
  for (Integer y = r.Top; y < r.Bottom; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(img.scanLine(y));
    std::fill(row + r.Left, row + r.Right, AColor);
  }
  Changed();
}

// Copies pixels as they are, alpha included, without blending or scaling. The rectangle is cut
// first to the source and then to this bitmap, and each cut shifts the other side by the same
// amount. Nothing in common means no copy and no OnChange.
void TBitmap::CopyFromBitmap(const TBitmap* Source, const TRect& SrcRect, Integer DestX, Integer DestY) {
  if (!Source || Source->IsEmpty() || IsEmpty()) return;
  TRect src;
  if (!IntersectRect(src, SrcRect, TRect(0, 0, Source->Width(), Source->Height()))) return;
  // Destination origin moves with the part of the source rectangle cut off.
  DestX += src.Left - SrcRect.Left;
  DestY += src.Top - SrcRect.Top;
  TRect dst;
  if (!IntersectRect(dst, TRect(DestX, DestY, DestX + src.Width(), DestY + src.Height()),
                     TRect(0, 0, Width(), Height()))) {
    return;
  }
  // Example: SrcRect.Left -2 with DestX -5 is first cut to source column 0 and DestX -3. The cut
  // at the left edge here then moves the source on by 3, so source column 3 lands in column 0.
  src.Left += dst.Left - DestX;
  src.Top += dst.Top - DestY;
  const QImage srcImg = Source->FImpl->Image;  // a shared copy keeps the source stable when it is this bitmap
  QImage& img = FImpl->Image;
  const size_t bytes = size_t(dst.Width()) * 4;
  for (Integer y = 0; y < dst.Height(); ++y) {
    std::memmove(img.scanLine(dst.Top + y) + size_t(dst.Left) * 4,
                 srcImg.constScanLine(src.Top + y) + size_t(src.Left) * 4, bytes);
  }
  Changed();
}

// Null empties the bitmap, another bitmap shares its pixels, and a surface is copied. Any other
// type goes to the base class.
void TBitmap::Assign(TPersistent* Source) {
  if (!Source) {
    SetSize(0, 0);
    return;
  }
  if (auto* bmp = dynamic_cast<TBitmap*>(Source)) {
    // Assigning a bitmap to itself does nothing and raises no OnChange.
    if (bmp == this) return;
    CheckNoScene(*FImpl);
    FImpl->Image = bmp->FImpl->Image;  // shared until either side writes
    Changed();
    return;
  }
  if (auto* surf = dynamic_cast<TBitmapSurface*>(Source)) {
    CheckNoScene(*FImpl);
    const QImage wrapped = SurfaceImage(*surf);
    if (wrapped.isNull()) {
      FImpl->Image = QImage();
    } else {
      FImpl->Image = wrapped.convertToFormat(QImage::Format_ARGB32);
      // A wrapped image of the same format converts to itself: copy it out
      // of the surface's memory.
      if (FImpl->Image.constBits() == surf->Bits()) FImpl->Image = wrapped.copy();
      // A non-null surface that ends as a null image means the copy could not be allocated.
      if (FImpl->Image.isNull()) throw EBitmapSizeTooBig("Out of memory assigning a bitmap surface");
    }
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

// The surface knows how to read a bitmap, so the work is turned round and left to its Assign.
void TBitmap::AssignTo(TPersistent* Dest) {
  if (auto* surf = dynamic_cast<TBitmapSurface*>(Dest)) {
    surf->Assign(this);
    return;
  }
  TPersistent::AssignTo(Dest);
}

bool TBitmap::LoadFromMemory(const void* Data, size_t Size) {
  if (!Data || Size == 0 || int64_t(Size) > kMaxEncodedImageBytes) return false;
  QImage img;
  if (!DecodeImage(QByteArray::fromRawData(static_cast<const char*>(Data), int(Size)), 0, img)) return false;
  // Checked only after decoding, so bad data returns false even during a scene, whereas a good
  // picture during a scene throws.
  CheckNoScene(*FImpl);
  FImpl->Image = img;
  Changed();
  return true;
}

// Unlike the codec manager's loader, failure here is an exception. The old picture stays until the
// new one is fully decoded.
void TBitmap::LoadFromStream(TStream* Stream) {
  QByteArray bytes;
  QImage img;
  if (!Stream || !ReadRest(Stream, bytes) || !DecodeImage(bytes, 0, img)) {
    throw EBitmapLoadingFailed("Bitmap loading from stream failed");
  }
  CheckNoScene(*FImpl);
  FImpl->Image = img;
  Changed();
}

void TBitmap::LoadFromFile(const std::string& FileName) {
  QFile file(KoxQString(FileName));
  QImage img;
  // The tests run in order, so an oversized file is refused before readAll.
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEncodedImageBytes ||
      !DecodeImage(file.readAll(), 0, img)) {
    throw EBitmapLoadingFailed("Bitmap loading failed: " + FileName);
  }
  CheckNoScene(*FImpl);
  FImpl->Image = img;
  Changed();
}

bool TBitmap::SaveToMemory(std::vector<uint8_t>& Out, const std::string& Extension,
                           const TBitmapCodecSaveParams* SaveParams) const {
  QByteArray bytes;
  if (!EncodeImage(FImpl->Image, Extension, SaveParams, bytes)) return false;
  Out.assign(bytes.begin(), bytes.end());
  return true;
}

void TBitmap::SaveToStream(TStream* Stream, const std::string& Extension,
                           const TBitmapCodecSaveParams* SaveParams) {
  QByteArray bytes;
  if (!Stream || !EncodeImage(FImpl->Image, Extension, SaveParams, bytes)) {
    throw EBitmapSavingFailed("Bitmap saving to stream failed");
  }
  // Reached only with a complete picture, so an encoding failure leaves the stream untouched.
  Stream->WriteBuffer(bytes.constData(), bytes.size());
}

void TBitmap::SaveToFile(const std::string& FileName, const TBitmapCodecSaveParams* SaveParams) {
  // The message says why, after the name: a person must be able to act on it.
  QByteArray bytes;
  // Kept in a variable because it picks the format and also appears in the error message.
  const std::string suffix = KoxStdString(QFileInfo(KoxQString(FileName)).suffix());
  if (!EncodeImage(FImpl->Image, suffix, SaveParams, bytes)) {
    const std::string why = TBitmapCodecManager::IsCodecClassRegistered(suffix)
                                ? "the picture could not be coded"
                                : "no picture format for the extension \"" + suffix + "\"";
    throw EBitmapSavingFailed("Bitmap saving failed: " + FileName + " (" + why + ")");
  }
  QFile file(KoxQString(FileName));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    throw EBitmapSavingFailed("Bitmap saving failed: " + FileName + " (" + KoxStdString(file.errorString()) +
                              ")");
  }
}

// ---- TCanvas ----

void TCanvas::Impl::Attach(QPainter* painter) {
  // The painter is borrowed, not owned: whoever attaches it must call Detach before it goes away.
  Painter = painter;
  // The scene counts as open from the start, so a BeginScene inside a paint event just nests and
  // needs no painter of its own.
  SceneCount = 1;
  HasClip = false;
  Clip = QPainterPath();
  Painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                          QPainter::SmoothPixmapTransform);
}

void TCanvas::Impl::Detach() {
  Painter = nullptr;
  SceneCount = 0;
  ResetScene();
}

void TCanvas::Impl::ResetScene() {
  HasClip = false;
  Clip = QPainterPath();
  // Slots are marked free but kept for reuse. RestoreState ignores a pointer to a freed slot until
  // SaveState hands that slot out again.
  for (auto& s : States) s->InUse = false;
}

// Pushes the stored clip to the painter. setClipPath replaces the painter's earlier clip, so Clip
// must always hold the complete region, not just the latest change.
void TCanvas::Impl::ApplyClip() {
  if (!Painter) return;
  if (HasClip) {
    Painter->setClipPath(Clip);
  } else {
    Painter->setClipping(false);
  }
}

std::unique_ptr<TCanvas> KoxNewBitmapCanvas(TBitmap* Bitmap) {
  auto impl = std::make_unique<TCanvas::Impl>();
  impl->Bitmap = Bitmap;
  return std::make_unique<TCanvas>(std::move(impl));
}

std::unique_ptr<TCanvas> KoxNewWidgetCanvas(QWidget* Widget) {
  auto impl = std::make_unique<TCanvas::Impl>();
  impl->Widget = Widget;
  return std::make_unique<TCanvas>(std::move(impl));
}

TCanvas::TCanvas(std::unique_ptr<Impl> AImpl) : FImpl(std::move(AImpl)) {
  FFont.SetFamily(TFont::DefaultFamily);
}

TCanvas::~TCanvas() {
  // Ends a bitmap scene that was left open. A control's painter is not in OwnPainter and is left
  // alone.
  if (FImpl->OwnPainter) FImpl->OwnPainter->end();
}

// Scenes nest by counting: the first call on a bitmap starts a painter and later ones only raise
// the count. Call EndScene only after a result of true, since a false one added nothing to the
// count.
bool TCanvas::BeginScene() {
  Impl& d = *FImpl;
  if (d.SceneCount > 0) {
    ++d.SceneCount;
    return true;
  }
  if (!d.Bitmap || d.Bitmap->IsEmpty()) return false;  // a control paints only inside its paint event
  d.OwnPainter = std::make_unique<QPainter>();
  // On failure the painter is dropped and SceneCount stays 0, so drawing calls go on doing
  // nothing.
  if (!d.OwnPainter->begin(&d.Bitmap->Handle()->Image)) {
    d.OwnPainter.reset();
    return false;
  }
  d.Attach(d.OwnPainter.get());
  return true;
}

void TCanvas::EndScene() {
  Impl& d = *FImpl;
  // A surplus EndScene is ignored rather than driving the count negative.
  if (d.SceneCount == 0) return;
  if (--d.SceneCount > 0) return;
  if (d.OwnPainter) {
    d.OwnPainter->end();
    d.OwnPainter.reset();
    d.Painter = nullptr;
    d.ResetScene();
    // Runs once per outermost scene. The painter is gone and the count is 0 by now, so the handler
    // may resize or reload the bitmap without CheckNoScene throwing.
    if (d.Bitmap && d.Bitmap->OnChange) d.Bitmap->OnChange(d.Bitmap);
  } else {
    // A control's painter stays with its paint event until Detach.
    d.SceneCount = 1;
  }
}

int TCanvas::BeginSceneCount() const { return FImpl->SceneCount; }

TBitmap* TCanvas::Bitmap() const { return FImpl->Bitmap; }

Integer TCanvas::Width() const {
  if (FImpl->Bitmap) return FImpl->Bitmap->Width();
  return FImpl->Widget ? FImpl->Widget->width() : 0;
}

Integer TCanvas::Height() const {
  if (FImpl->Bitmap) return FImpl->Bitmap->Height();
  return FImpl->Widget ? FImpl->Widget->height() : 0;
}

// Covers the whole canvas whatever clip is set, for bitmaps and controls alike, and does nothing
// outside a scene.
void TCanvas::Clear(TAlphaColor Color) {
  QPainter* p = FImpl->Painter;
  if (!p) return;
  // Straight into the pixels: painting would pass the colour through
  // premultiplied alpha and lose low bits of translucent colours.
  if (FImpl->Bitmap) {
    FImpl->Bitmap->Handle()->Image.fill(uint(Color));
    return;
  }
  p->save();
  p->setClipping(false);
  // Source mode replaces pixels instead of blending, so a transparent colour really clears them.
  p->setCompositionMode(QPainter::CompositionMode_Source);
  p->fillRect(QRectF(0, 0, Width(), Height()), KoxQColor(Color));
  p->restore();
}

void TCanvas::ClearRect(const TRectF& ARect, TAlphaColor AColor) {
  QPainter* p = FImpl->Painter;
  if (!p) return;
  // Without a clip the bitmap writes its rows directly, which also raises OnChange at once, inside
  // the scene. With a clip the painter has to do it, since direct writes would ignore the clip.
  if (FImpl->Bitmap && !FImpl->HasClip) {
    FImpl->Bitmap->ClearRect(ARect, AColor);
    return;
  }
  p->save();
  p->setCompositionMode(QPainter::CompositionMode_Source);
  // Antialiasing would only partly replace the pixels along fractional edges.
  p->setRenderHint(QPainter::Antialiasing, false);
  p->fillRect(KoxQRectF(ARect), KoxQColor(AColor));
  p->restore();
}

// The overloads without a brush argument use the canvas's own Fill or Stroke and pass on to the
// ones that take a brush.
void TCanvas::FillRect(const TRectF& ARect, Single XRadius, Single YRadius, const TCorners& ACorners,
                       Single AOpacity, TCornerType ACornerType) {
  FillRect(ARect, XRadius, YRadius, ACorners, AOpacity, &FFill, ACornerType);
}

void TCanvas::FillRect(const TRectF& ARect, Single XRadius, Single YRadius, const TCorners& ACorners,
                       Single AOpacity, const TBrush* ABrush, TCornerType ACornerType) {
  if (!Fills(ABrush)) return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  // A plain rectangle skips the path: on whole pixels Qt then fills spans
  // straight away (the same pixels), where a path is rasterised line by line.
  if (XRadius == 0 || YRadius == 0 || ACorners.Empty())
    p->fillRect(KoxQRectF(ARect), KoxQColor(ABrush->Color()));
  else
    p->fillPath(RectPath(ARect, XRadius, YRadius, ACorners, ACornerType), KoxQColor(ABrush->Color()));
}

void TCanvas::DrawRect(const TRectF& ARect, Single XRadius, Single YRadius, const TCorners& ACorners,
                       Single AOpacity, TCornerType ACornerType) {
  DrawRect(ARect, XRadius, YRadius, ACorners, AOpacity, &FStroke, ACornerType);
}

void TCanvas::DrawRect(const TRectF& ARect, Single XRadius, Single YRadius, const TCorners& ACorners,
                       Single AOpacity, const TStrokeBrush* ABrush, TCornerType ACornerType) {
  if (!Strokes(ABrush)) return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  // Qt centres the stroke on the outline: with a thickness of 2, one pixel falls inside the
  // rectangle and one outside.
  p->strokePath(RectPath(ARect, XRadius, YRadius, ACorners, ACornerType), MakePen(*ABrush));
}

void TCanvas::FillEllipse(const TRectF& ARect, Single AOpacity) { FillEllipse(ARect, AOpacity, &FFill); }

void TCanvas::FillEllipse(const TRectF& ARect, Single AOpacity, const TBrush* ABrush) {
  if (!Fills(ABrush)) return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  QPainterPath path;
  path.addEllipse(KoxQRectF(ARect));
  p->fillPath(path, KoxQColor(ABrush->Color()));
}

void TCanvas::DrawEllipse(const TRectF& ARect, Single AOpacity) { DrawEllipse(ARect, AOpacity, &FStroke); }

void TCanvas::DrawEllipse(const TRectF& ARect, Single AOpacity, const TStrokeBrush* ABrush) {
  if (!Strokes(ABrush)) return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  QPainterPath path;
  path.addEllipse(KoxQRectF(ARect));
  p->strokePath(path, MakePen(*ABrush));
}

// The path is always closed, so DrawPolygon also strokes the edge from the last point back to the
// first. Painter paths fill odd-even by default, so areas that overlap twice stay empty.
static QPainterPath PolygonPath(const TPolygon& Points) {
  QPolygonF poly;
  poly.reserve(int(Points.size()));
  for (const TPointF& pt : Points) poly << QPointF(pt.X, pt.Y);
  QPainterPath path;
  path.addPolygon(poly);
  path.closeSubpath();
  return path;
}

void TCanvas::FillPolygon(const TPolygon& Points, Single AOpacity) {
  // Fewer than three points enclose no area; DrawPolygon accepts two, which form a line.
  if (!Fills(&FFill) || Points.size() < 3) return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  p->fillPath(PolygonPath(Points), KoxQColor(FFill.Color()));
}

void TCanvas::DrawPolygon(const TPolygon& Points, Single AOpacity) {
  if (!Strokes(&FStroke) || Points.size() < 2) return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  p->strokePath(PolygonPath(Points), MakePen(FStroke));
}

void TCanvas::DrawLine(const TPointF& APt1, const TPointF& APt2, Single AOpacity) {
  DrawLine(APt1, APt2, AOpacity, &FStroke);
}

void TCanvas::DrawLine(const TPointF& APt1, const TPointF& APt2, Single AOpacity,
                       const TStrokeBrush* ABrush) {
  if (!Strokes(ABrush)) return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  QPainterPath path(QPointF(APt1.X, APt1.Y));
  path.lineTo(APt2.X, APt2.Y);
  p->strokePath(path, MakePen(*ABrush));
}

// SrcRect is stretched to fill DstRect, so differing sizes scale the picture. The source is
// blended over the canvas at the given opacity.
void TCanvas::DrawBitmap(const TBitmap* ABitmap, const TRectF& SrcRect, const TRectF& DstRect,
                         Single AOpacity, bool HighSpeed) {
  if (!ABitmap || ABitmap->IsEmpty()) return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  // HighSpeed turns off smooth scaling. The scope's restore brings the hint back for later
  // drawing.
  p->setRenderHint(QPainter::SmoothPixmapTransform, !HighSpeed);
  // Drawing a bitmap onto its own canvas reads from a copy.
  const QImage& src = ABitmap->Handle()->Image;
  if (FImpl->Bitmap == ABitmap) {
    p->drawImage(KoxQRectF(DstRect), src.copy(), KoxQRectF(SrcRect));
  } else {
    p->drawImage(KoxQRectF(DstRect), src, KoxQRectF(SrcRect));
  }
}

void TCanvas::DrawBitmapData(const TBitmapData& Source, const TRectF& SrcRect, const TRectF& DstRect,
                             Single AOpacity, bool HighSpeed, bool Opaque) {
  // Only BGRA data is drawn, as both image formats used below expect that byte order; other
  // layouts are silently skipped.
  if (!Source.Data || Source.Width <= 0 || Source.Height <= 0 || Source.PixelFormat != TPixelFormat::BGRA)
    return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  p->setRenderHint(QPainter::SmoothPixmapTransform, !HighSpeed);
  // A const buffer makes a read-only image over the caller's memory, which
  // Qt never copies or detaches while drawing it. Straight alpha is turned
  // into premultiplied for every draw (a whole-image conversion); opaque
  // pixels are the same in RGB32 and are read as they lie.
  const QImage src(static_cast<const uchar*>(Source.Data), Source.Width, Source.Height, Source.Pitch,
                   Opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
  p->drawImage(KoxQRectF(DstRect), src, KoxQRectF(SrcRect));
}

// Text takes its colour from the Fill brush, so a brush of kind None draws no text. The rectangle
// is the layout box for alignment and wrapping.
void TCanvas::FillText(const TRectF& ARect, const std::string& AText, bool WordWrap, Single AOpacity,
                       const TFillTextFlags& Flags, TTextAlign ATextAlign, TTextAlign AVTextAlign) {
  if (!Fills(&FFill) || AText.empty() || !KoxHaveGuiApplication()) return;
  TPaintScope p(FImpl.get(), AOpacity);
  if (!p) return;
  const bool rtl = Flags.Contains(TFillTextFlag::RightToLeft);
  p->setFont(KoxQFont(FFont));
  p->setPen(KoxQColor(FFill.Color()));
  p->setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
  DrawTextOn(p.operator->(), KoxQRectF(ARect), AlignFlags(ATextAlign, AVTextAlign, WordWrap, rtl),
             KoxQString(AText));
}

// ARect goes in as the box to lay out in and comes out as the box the text takes up. With nothing
// to measure it collapses to its top-left corner.
void TCanvas::MeasureText(TRectF& ARect, const std::string& AText, bool WordWrap, const TFillTextFlags& Flags,
                          TTextAlign ATextAlign, TTextAlign AVTextAlign) {
  if (!KoxHaveGuiApplication() || AText.empty()) {
    ARect.Right = ARect.Left;
    ARect.Bottom = ARect.Top;
    return;
  }
  const QFontMetricsF fm(KoxQFont(FFont));
  const int flags = AlignFlags(ATextAlign, AVTextAlign, WordWrap, Flags.Contains(TFillTextFlag::RightToLeft));
  // The width passed in decides where words wrap, so set it before the call; the old rectangle is
  // then overwritten.
  ARect = KoxRectF(fm.boundingRect(KoxQRectF(ARect), flags, KoxQString(AText)));
}

Single TCanvas::TextWidth(const std::string& AText) {
  if (!KoxHaveGuiApplication() || AText.empty()) return 0;
  // The advance is the distance to where the next text would start, not the extent of the ink.
  return Single(QFontMetricsF(KoxQFont(FFont)).horizontalAdvance(KoxQString(AText)));
}

// Measures in a box of the maximum layout size without the wrap flag, so only line breaks in the
// text itself add lines.
Single TCanvas::TextHeight(const std::string& AText) {
  if (!KoxHaveGuiApplication() || AText.empty()) return 0;
  const QFontMetricsF fm(KoxQFont(FFont));
  return Single(fm.boundingRect(QRectF(0, 0, TTextLayout::MaxLayoutSize, TTextLayout::MaxLayoutSize), 0,
                                KoxQString(AText))
                    .height());
}

// Clips accumulate: each call can only shrink the region. To widen it again, bracket the calls
// with SaveState and RestoreState. Outside a scene the call is ignored.
void TCanvas::IntersectClipRect(const TRectF& ARect) {
  Impl& d = *FImpl;
  if (!d.Painter) return;
  QPainterPath r;
  r.addRect(KoxQRectF(ARect));
  d.Clip = d.HasClip ? d.Clip.intersected(r) : r;
  d.HasClip = true;
  d.ApplyClip();
}

void TCanvas::ExcludeClipRect(const TRectF& ARect) {
  Impl& d = *FImpl;
  if (!d.Painter) return;
  // A region can only be cut out of something, so without a clip one starts from a rectangle
  // reaching one maximum layout size to the left and above the origin and two to the right and
  // below.
  if (!d.HasClip) {
    d.Clip = QPainterPath();
    d.Clip.addRect(QRectF(-TTextLayout::MaxLayoutSize, -TTextLayout::MaxLayoutSize,
                          3 * TTextLayout::MaxLayoutSize, 3 * TTextLayout::MaxLayoutSize));
  }
  QPainterPath r;
  r.addRect(KoxQRectF(ARect));
  d.Clip = d.Clip.subtracted(r);
  d.HasClip = true;
  d.ApplyClip();
}

// Returns a slot from a pool owned by the canvas, so callers must not delete it. A free slot is
// reused before a new one is made, and the unique_ptr keeps earlier pointers valid as the pool
// grows.
TCanvasSaveState* TCanvas::SaveState() {
  Impl& d = *FImpl;
  TCanvasSaveState* state = nullptr;
  for (auto& s : d.States) {
    if (!s->InUse) {
      state = s.get();
      break;
    }
  }
  if (!state) {
    d.States.push_back(std::make_unique<TCanvasSaveState>());
    state = d.States.back().get();
  }
  state->InUse = true;
  state->Fill.Assign(&FFill);
  state->Stroke.Assign(&FStroke);
  state->Font.Assign(&FFont);
  state->HasClip = d.HasClip;
  state->Clip = d.Clip;
  return state;
}

void TCanvas::RestoreState(TCanvasSaveState* State) {
  // A state can be restored once; a second call with the same pointer does nothing unless the slot
  // has been given out again.
  if (!State || !State->InUse) return;
  Impl& d = *FImpl;
  FFill.Assign(&State->Fill);
  FStroke.Assign(&State->Stroke);
  FFont.Assign(&State->Font);
  d.HasClip = State->HasClip;
  d.Clip = State->Clip;
  // The painter still holds the newer clip, so the restored one has to be pushed to it. Without a
  // painter only the stored values change.
  d.ApplyClip();
  State->InUse = false;
}

// ---- TTextLayout ----

TTextLayout::TTextLayout(TCanvas* ACanvas) : FCanvas(ACanvas) {}
TTextLayout::~TTextLayout() = default;

void TTextLayout::EndUpdate() {
  // Stops at 0, so an unmatched EndUpdate does no harm to later pairs.
  if (FUpdating > 0) --FUpdating;
}

// Measures with the same font, box and flags that RenderLayout draws with. Without text or a GUI
// application the result is an empty rectangle at the top-left point.
TRectF TTextLayout::TextRect() const {
  if (!KoxHaveGuiApplication() || FText.empty()) return TRectF(FTopLeft, FTopLeft);
  const QFontMetricsF fm(KoxQFont(FFont));
  const QRectF box(FTopLeft.X, FTopLeft.Y, FMaxSize.cx, FMaxSize.cy);
  return KoxRectF(fm.boundingRect(box, AlignFlags(FHorizontalAlign, FVerticalAlign, FWordWrap, FRightToLeft),
                                  KoxQString(FText)));
}

void TTextLayout::RenderLayout(TCanvas* ACanvas) {
  // The canvas passed in wins, and the one given at construction is the fallback. That one is held
  // as a plain pointer, so it must still exist if it is to be used here.
  if (!ACanvas) ACanvas = FCanvas;
  if (!ACanvas || FText.empty() || !KoxHaveGuiApplication()) return;
  // Draws through the canvas's current painter, so a layout rendered outside a scene shows
  // nothing, and the canvas's clip applies.
  TPaintScope p(ACanvas->Handle(), FOpacity);
  if (!p) return;
  p->setFont(KoxQFont(FFont));
  p->setPen(KoxQColor(FColor));
  p->setLayoutDirection(FRightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  DrawTextOn(p.operator->(), QRectF(FTopLeft.X, FTopLeft.Y, FMaxSize.cx, FMaxSize.cy),
             AlignFlags(FHorizontalAlign, FVerticalAlign, FWordWrap, FRightToLeft), KoxQString(FText));
}

std::unique_ptr<TTextLayout> TTextLayoutManager::TextLayoutByCanvas(TCanvas* ACanvas) {
  return std::make_unique<TTextLayout>(ACanvas);
}

std::unique_ptr<TTextLayout> TTextLayoutManager::DefaultTextLayout(TCanvas* ACanvas) {
  return std::make_unique<TTextLayout>(ACanvas);
}

}  // namespace kelvora
