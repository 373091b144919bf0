/*
 * Gathers the free helper functions the rest of the program leans on: loading libraries by their
 * Windows names, converting text, measuring time, naming media types and camera brands, comparing
 * bitmaps, sending debug notices, resolving hosts and sizing files. Most keep no state; the
 * exceptions are the PATH variable, the tick offset and start tick, and the debug switch, which
 * stays off until KoxDebugStartup has read the environment. Text in std::string is taken as UTF-8,
 * except in the functions ending in 7, whose narrow side holds one character code per byte. Debug
 * texts travel as heap strings through KoMessages and are taken over by KoTakeDebugText.
 */
#include "foundation/fmxZkoType.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoCore.h"
#include "foundation/fmxZkoMessages.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {

bool EqualsNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(A[i]);
    const unsigned char b = static_cast<unsigned char>(B[i]);
    // Case is folded only when both bytes are ASCII, so the bytes of a multi-byte UTF-8 character
    // have to match exactly.
    if (a != b && !(a < 128 && b < 128 && std::tolower(a) == std::tolower(b))) return false;
  }
  return true;
}

bool EndsWithNoCase(std::string_view S, std::string_view Suffix) {
  // The size test must come first: without it the subtraction would wrap around for a suffix
  // longer than S.
  return S.size() >= Suffix.size() && EqualsNoCase(S.substr(S.size() - Suffix.size()), Suffix);
}

std::string UpperAscii(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return S;
}

// As the run-time library's Trim: control characters and spaces at both ends.
std::string TrimControls(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ') --e;
  // For text made of blanks only, b has reached e, and the result is empty. Bytes from 0x80 up are
  // kept because the comparison is unsigned.
  return S.substr(b, e - b);
}

}  // namespace

// ---- dynamic libraries ----

namespace {

// Libraries the suite loads by a fixed Windows name, and the file that
// stands in for each here. Versioned names follow the rule in
// KoxLibraryFileName instead.
struct TKoLibraryFile {
  const char* WindowsName;
  const char* LinuxName;
};
constexpr TKoLibraryFile kLibraryFiles[] = {
    {"jpeg62_32.dll", "libjpeg.so.62"},
    {"ijl15.dll", "libijl15.so"},
};

}  // namespace

// Only the file part is translated, the folder is kept. "/opt/libfoo-12.dll" splits into "/opt/"
// and stem "libfoo-12", loses "lib", divides at the dash into "foo" and "12", and becomes
// "/opt/libfoo.so.12". The fixed table is asked before this rule, and a name that fits neither
// comes back unchanged.
std::string KoxLibraryFileName(const std::string& Name) {
  if (!EndsWithNoCase(Name, ".dll")) return Name;
  const size_t slash = Name.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : Name.substr(0, slash + 1);
  const std::string file = Name.substr(folder.size());
  for (const auto& entry : kLibraryFiles)
    if (EqualsNoCase(file, entry.WindowsName)) return folder + entry.LinuxName;

  // "[lib]base-N.dll" is "libbase.so.N".
  std::string_view stem(file);
  stem.remove_suffix(4);
  if (stem.size() > 3 && EqualsNoCase(stem.substr(0, 3), "lib")) stem.remove_prefix(3);
  // The last dash counts, so "foo-ex-58" gives "libfoo-ex.so.58". The tests below turn away an
  // empty base ("-5") and an empty number ("foo-").
  const size_t dash = stem.find_last_of('-');
  if (dash != std::string_view::npos && dash > 0 && dash + 1 < stem.size()) {
    const std::string_view number = stem.substr(dash + 1);
    if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return folder + "lib" + std::string(stem.substr(0, dash)) + ".so." + std::string(number);
  }
  return Name;
}

HMODULE KoxLoadLibrary(const std::string& Name) {
  if (Name.empty()) return nullptr;
  try {
    // RTLD_NOW makes a library with unresolved functions fail here instead of at its first call;
    // RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    return dlopen(KoxLibraryFileName(Name).c_str(), RTLD_NOW | RTLD_LOCAL);
  } catch (...) {
    // A library's own initialiser may throw; loading then simply fails.
    return nullptr;
  }
}

void* KoxGetProcAddress(HMODULE Handle, const char* Name) {
  // A null handle must not reach dlsym, which would read it as RTLD_DEFAULT and search the whole
  // program.
  if (!Handle || !Name) return nullptr;
  return dlsym(Handle, Name);
}

bool KoxFreeLibrary(HMODULE Handle) { return Handle && dlclose(Handle) == 0; }

void KoxAddToPathEnvironmentVar(const std::string& Folder) {
  if (Folder.empty()) return;
  std::string folder = Folder;
  // One trailing slash is removed, but the root "/" stays as it is. The loop below looks for both
  // spellings, so "/opt/x" is not added when "/opt/x/" is already listed.
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  // setenv is not safe against concurrent setenv; serialise our own callers.
  static TKoxMutex lock;
  TKoxMutexLock guard(lock);
  const char* current = std::getenv("PATH");
  const std::string path = current ? current : "";
  // Paths are case-sensitive here, so entries are compared exactly.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view entry(path.data() + start, end - start);
    if (entry == folder || entry == folder + "/") return;
    start = end + 1;
  }
  // The new folder goes in front and is therefore searched first: "/usr/bin:/bin" becomes
  // "/opt/x:/usr/bin:/bin". An empty PATH gets no colon, since an empty entry would mean the
  // current directory.
  const std::string value = path.empty() ? folder : folder + ":" + path;
  setenv("PATH", value.c_str(), 1);
}

HMODULE GetHInstance() {
  static HMODULE handle = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&GetHInstance), &info) || !info.dli_fname) return HMODULE{};
    // The package is loaded already: take its handle without holding a
    // reference of our own.
    HMODULE h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    // Linked into the program itself: the program's own handle.
    if (!h) h = dlopen(nullptr, RTLD_LAZY);
    // RTLD_NOLOAD still counts a reference, which is given back here. The handle is therefore good
    // only as long as something else keeps the package loaded.
    if (h) dlclose(h);
    return h;
  }();
  return handle;
}

// ---- strings ----

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at S[i], advancing i. Ill-formed input yields
// U+FFFD for each maximal subpart of an ill-formed sequence.
char32_t DecodeUtf8(std::string_view S, size_t& i) {
  // The caller guarantees i < S.size(). At least this one byte is consumed, so loops over the text
  // come to an end even on broken input.
  const unsigned char c0 = static_cast<unsigned char>(S[i++]);
  if (c0 < 0x80) return c0;
  int need;
  char32_t cp;
  // The range allowed for the next byte. The lead bytes E0, ED, F0 and F4 narrow it for the second
  // byte only, which shuts out overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= S.size()) return kReplacement;
    const unsigned char c = static_cast<unsigned char>(S[i]);
    // The offending byte is not consumed and starts the next character: E2 41 gives U+FFFD and
    // then "A".
    if (c < lo || c > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    // Six bits are added per byte: E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return cp;
}

// Cp must be a valid code point and no surrogate; nothing is checked here, so the callers replace
// bad values beforehand.
void AppendUtf8(std::string& Out, char32_t Cp) {
  if (Cp < 0x80) {
    Out += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    Out += static_cast<char>(0xC0 | (Cp >> 6));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    Out += static_cast<char>(0xE0 | (Cp >> 12));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Cp >> 18));
    Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  }
}

}  // namespace

std::u16string KoxUtf8ToUtf16(const std::string& S) {
  std::u16string out;
  // Enough for the whole result, as no sequence yields more UTF-16 units than it has bytes: four
  // bytes give two units, a stray byte gives one.
  out.reserve(S.size());
  for (size_t i = 0; i < S.size();) {
    const char32_t cp = DecodeUtf8(S, i);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string KoxUtf16ToUtf8(const std::u16string& S) {
  std::string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t u = S[i];
    // A high surrogate is joined only with a low one right behind it, and the extra ++i skips that
    // second unit. D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(S[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);  // a lone surrogate has no UTF-8 form
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::string StringToUtf8(const std::string& S) { return S; }

// Decoding and encoding again leaves well-formed text unchanged and replaces broken parts by
// U+FFFD. The result can be longer than the input, because a single stray byte FF turns into the
// three bytes EF BF BD.
std::string KoUtf8ToString(const std::string& S) {
  std::string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size();) AppendUtf8(out, DecodeUtf8(S, i));
  return out;
}

// Keeps the low byte of each UTF-16 unit, so only characters up to U+00FF survive a round trip:
// U+00E9 becomes E9, while U+20AC becomes AC. A character stored as a surrogate pair yields two
// bytes.
std::string KoUnicodeStringToAnsiString7(const std::u16string& S) {
  std::string out(S.size(), '\0');
  for (size_t i = 0; i < S.size(); ++i) out[i] = static_cast<char>(S[i] & 0xFF);
  return out;
}

std::string KoStringToAnsiString7(const std::string& S) {
  return KoUnicodeStringToAnsiString7(KoxUtf8ToUtf16(S));
}

std::u16string KoAnsiStringToUnicodeString7(const std::string& S) {
  std::u16string out(S.size(), u'\0');
  // The cast to unsigned char prevents sign extension; where char is signed, E9 would otherwise
  // become FFE9 instead of 00E9.
  for (size_t i = 0; i < S.size(); ++i) out[i] = static_cast<unsigned char>(S[i]);
  return out;
}

std::string KoAnsiStringToString7(const std::string& S) {
  std::string out;
  out.reserve(S.size());
  // Each byte is taken as a code point, so those from 0x80 up grow to two bytes: E9 becomes C3 A9.
  for (char c : S) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string ConvertToString(const char* Buf, size_t Len) {
  return Len == 0 ? std::string() : std::string(Buf, Len);
}

std::string KoIntToStr(Integer Value) { return std::to_string(Value); }

std::string KoFloatToStr(Extended Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  // Also catches negative zero, which would otherwise be printed as "-0".
  if (Value == 0) return "0";
  char buf[64];
  // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 gives "0.3".
  std::snprintf(buf, sizeof buf, "%.15G", Value);
  std::string text = buf;
  // "1.5E-07" is written "1.5E-7", "1E+20" is "1E20".
  const size_t e = text.find('E');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  // Leading zeros go, but the last digit is kept in any case: "07" becomes "7", and an exponent of
  // zeros only would become "0".
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "E" + (negative ? "-" : "") + exponent;
}

std::string KoBoolToStr(bool Value) { return Value ? "True" : "False"; }

// Returns a position counted from 1 in bytes, not characters, and 0 when nothing is found: "b" in
// "abc" gives 2. Both texts end at their first NUL because the views are built from c_str().
Integer KoPos(const std::string& SubStr, const std::string& S) {
  const std::string_view sub(SubStr.c_str());
  const std::string_view text(S.c_str());
  if (sub.empty()) return 0;
  const size_t at = text.find(sub);
  return at == std::string_view::npos ? 0 : static_cast<Integer>(at + 1);
}

std::string KoLowerCase(const std::string& S) {
  std::string out = S;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- GUIDs ----

std::string GUIDToStringA(const TGUID& G) { return GUIDToString(G); }
std::string ConvertGUIDToStr(const TGUID& G) { return GUIDToString(G); }

TGUID StringToGUIDA(const std::string& S) { return S.empty() ? TGUID{} : StringToGUID(S); }
TGUID ConvertGUID(const std::string& S) { return StringToGUIDA(S); }

void EmptyGUID(TGUID& G) { G = TGUID{}; }
TGUID EmptyGUID() { return TGUID{}; }
bool IsNull(const TGUID& G) { return G == TGUID{}; }
bool CompareGUID(const TGUID& A, const TGUID& B) { return A == B; }

// ---- time ----

namespace {

std::atomic<Int64> gTickOffset{0};
// A marker outside the range of real ticks, since 0 or a negative tick can occur once an offset is
// added.
constexpr Int64 kNoStart = INT64_MIN;
std::atomic<Int64> gStartTick{kNoStart};

}  // namespace

Int64 KoxSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Int64 KoxGetTickCount() { return KoxSteadyMs() + gTickOffset.load(std::memory_order_relaxed); }

// Returns the new total offset, not the previous one: fetch_add yields the old value, hence the
// second addition of Ms.
Int64 KoxAddTickCountOffset(Int64 Ms) { return gTickOffset.fetch_add(Ms, std::memory_order_relaxed) + Ms; }

Int64 KoxGetTickCountSinceStart() {
  const Int64 now = KoxGetTickCount();
  Int64 start = gStartTick.load(std::memory_order_acquire);
  if (start == kNoStart) {
    // The first caller sets the start; a racing one adopts it.
    if (gStartTick.compare_exchange_strong(start, now, std::memory_order_acq_rel)) start = now;
  }
  Int64 result = now - start;
  if (result < 0) {
    // The clock went back (a test moved it): re-base on now.
    gStartTick.store(now, std::memory_order_release);
    result = 0;
  }
  return result;
}

void KoInitFPS(TKoFPS& FPS) {
  FPS.LastFPS = 0;
  FPS.nCount = 0;
  FPS.LastUpdate = KoxGetTickCount();
}

// Counts N into a window that is closed by the first call more than 1000 ms after it began. With
// 25 frames counted since tick 0, a call with N = 1 at tick 1040 returns 25 and opens a new window
// holding 1. A negative N takes frames back: a rate of 25 and N = -5 give 20, and the window
// restarts.
Double KoRecalcFPS(Integer N, TKoFPS& FPS) {
  const Int64 now = KoxGetTickCount();
  if (N < 0) {
    FPS.LastFPS = std::max(FPS.LastFPS + N, 0.0);
    // The sums are made in 64 bits and then clamped, here at 0 and below at INT32_MAX, so the
    // count cannot overflow.
    FPS.nCount = static_cast<Integer>(std::max<Int64>(Int64{FPS.nCount} + N, 0));
    FPS.LastUpdate = now;
  } else if (now - FPS.LastUpdate <= 1000) {
    FPS.nCount = static_cast<Integer>(std::min<Int64>(Int64{FPS.nCount} + N, INT32_MAX));
  } else {
    // The count of the window just ended, not scaled to its real length.
    FPS.LastFPS = FPS.nCount;
    FPS.nCount = N;
    FPS.LastUpdate = now;
  }
  return FPS.LastFPS;
}

// ---- media types and camera brands ----

TKoMediaTypes ConvertToMediaTypes(Integer Bits) {
  // Bits above the low five are ignored, and exactly one of the five has to be set: 33 is reduced
  // to 1 and gives video, while 3 gives the empty set.
  switch (Bits & 31) {
    case 1:
      return {komtVideo};
    case 2:
      return {komtAudio};
    case 4:
      return {komtUserData};
    case 8:
      return {komtCmdData};
    case 16:
      return {komtFileData};
    default:
      return {};
  }
}

std::string ConvertMediaTypeToStr(TKoMediaType T) {
  switch (T) {
    case komtVideo:
      return "Video";
    case komtAudio:
      return "Audio";
    case komtUserData:
      return "UserData";
    case komtFileData:
      return "FileData";
    case komtCmdData:
      return "CmdData";
  }
  return "";
}

namespace {
// Sets both the order of names in ConvertMediaTypesToStr and the priority in
// ConvertSetToMediaType; changing it changes both results.
constexpr TKoMediaType kMediaTypeOrder[] = {komtVideo, komtAudio, komtCmdData, komtUserData, komtFileData};
}

std::string ConvertMediaTypesToStr(TKoMediaTypes S) {
  std::string out;
  for (TKoMediaType T : kMediaTypeOrder) {
    if (!S.Contains(T)) continue;
    if (!out.empty()) out += " / ";
    out += ConvertMediaTypeToStr(T);
  }
  return out;
}

TKoMediaType ConvertSetToMediaType(TKoMediaTypes S) {
  for (TKoMediaType T : kMediaTypeOrder)
    if (S.Contains(T)) return T;
  // An empty set also ends as video, so a caller that must tell the two apart has to test the set
  // first.
  return komtVideo;
}

namespace {

// The word that names each brand in a device name; koctSmartec and
// koctUnknown have none.
struct TKoBrandWord {
  TKoCameraType Type;
  const char* Word;
};
// The words must be in upper case, because the device name is converted to upper case before the
// search.
constexpr TKoBrandWord kBrandWords[] = {
    {koctFoscam, "FOSCAM"},   {koctPanasonic, "PANASONIC"}, {koctAviosys, "AVIOSYS"},
    {koctACTi, "ACTI"},       {koctArcVision, "ARCVISION"}, {koctAxis, "AXIS"},
    {koctDLink, "DLINK"},     {koctBeward, "BEWARD"},       {koctGenius, "GENIUS"},
    {koctPlanet, "PLANET"},   {koctSamsung, "SAMSUNG"},     {koctTrendnet, "TRENDNET"},
    {koctVivotek, "VIVOTEK"},
};

}  // namespace

// Matches anywhere in the name, so a name holding two of the words gives both types, and one
// holding none gives the empty set.
TKoCameraTypes ConvertDeviceNameToCameraTypes(const std::string& Name) {
  const std::string name = UpperAscii(TrimControls(Name));
  TKoCameraTypes result;
  for (const auto& brand : kBrandWords)
    if (name.find(brand.Word) != std::string::npos) result.Include(brand.Type);
  return result;
}

bool IsCamRange(TKoCameraTypes Types, const std::string& Name) {
  const std::string name = UpperAscii(TrimControls(Name));
  for (const auto& brand : kBrandWords)
    if (Types.Contains(brand.Type) && name.find(brand.Word) != std::string::npos) return true;
  return false;
}

// ---- memory ----

void zeromemory(void* P, size_t Size) {
  // With a size of 0 the pointer is not used and may be null; the two copy functions below keep
  // the same rule.
  if (Size) std::memset(P, 0, Size);
}

void copymemory(void* Dest, const void* Source, size_t Size) {
  // As memmove is used here too, source and destination may overlap in this function just as in
  // movememory.
  if (Size) std::memmove(Dest, Source, Size);
}

void movememory(void* Dest, const void* Source, size_t Size) {
  if (Size) std::memmove(Dest, Source, Size);
}

// ---- framework bitmaps ----

bool EqualBitmap(TBitmap* A, TBitmap* B) {
  if (A == B) return true;
  if (!A || !B || A->Width() != B->Width() || A->Height() != B->Height()) return false;
  if (A->IsEmpty()) return true;
  TBitmapData a, b;
  if (!A->Map(TMapAccess::Read, a)) return false;
  if (!B->Map(TMapAccess::Read, b)) {
    // A is already mapped at this point and has to be released before leaving; a bitmap that
    // cannot be read counts as different.
    A->Unmap(a);
    return false;
  }
  bool equal = true;
  // Rows are compared one by one through GetScanline, so the two mappings need not place their
  // rows at equal distances. The loop stops at the first difference.
  for (Integer y = 0; equal && y < a.Height; ++y)
    equal = std::memcmp(a.GetScanline(y), b.GetScanline(y), size_t(a.BytesPerLine())) == 0;
  B->Unmap(b);
  A->Unmap(a);
  return equal;
}

void AssignImageToImage(TBitmap* Source, TBitmap* Dest) {
  try {
    if (Dest->Width() != Source->Width() || Dest->Height() != Source->Height())
      Dest->SetSize(Source->Width(), Source->Height());
    TCanvas* canvas = Dest->Canvas();
    if (!canvas->BeginScene()) return;
    // This inner try lets EndScene run after a failed drawing, so that a scene once begun is
    // ended.
    try {
      KoxDrawBitmap(canvas, 0, 0, Source);
    } catch (...) {
      // A failed drawing leaves Dest as the renderer left it.
    }
    canvas->EndScene();
  } catch (...) {
    // A size beyond the bitmap limits leaves Dest as it was.
  }
}

// ---- notices through the messaging system ----

namespace {
std::atomic<bool> gDebugToStderr{false};
}  // namespace

void KoxDebugStartup() {
  const char* v = std::getenv("KELVORA_DEBUG");
  // Unset, empty and exactly "0" leave the output off; any other value turns it on, even "false".
  gDebugToStderr = v && *v && std::strcmp(v, "0") != 0;
}

bool KoxDebugToStderr() { return gDebugToStderr.load(std::memory_order_relaxed); }

std::string KoxStripUserInfo(std::string Text) {
  // The authority runs from after "://" (or the start) to the next "/", "\"
  // or blank; its credentials end at its last "@".
  auto cut = [&Text](size_t From) {
    // For "user:pw@host/a@b" the authority ends at the slash, position 12, and its last "@" is at
    // 7, so eight characters go and "host/a@b" remains. The "@" behind the slash is not touched.
    size_t end = Text.find_first_of("/\\ \t", From);
    if (end == std::string::npos) end = Text.size();
    const size_t at = Text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= From && at < end) Text.erase(From, at + 1 - From);
  };
  if (Text.find("://") == std::string::npos) {
    cut(0);
    return Text;
  }
  // The search goes on right after the "://" just handled, so each further URL in the text has its
  // own credentials cut.
  for (size_t p = Text.find("://"); p != std::string::npos; p = Text.find("://", p + 3)) cut(p + 3);
  return Text;
}

void KoxDebugNotice(const std::string& Source, Int64 Value, const std::string& Text) {
  if (!KoxDebugToStderr()) return;
  // One write per line, so lines of several threads do not interleave.
  const std::string line =
      "kelvora debug: " + Source + ": " + std::to_string(Value) + " " + KoxStripUserInfo(Text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void KoPostMessageDebug(const TObject* AObject, Int64 Value, const std::string& Text) {
  if (AObject) KoxDebugNotice(AObject->ClassName(), Value, Text);
  if (!AObject || !KoMessages) return;
  auto* text = new std::string(Text);
  // The text is owned by the message: the handler takes it over with KoTakeDebugText, and
  // otherwise the deleter frees it, also if the system closes between the test above and this
  // call. Only the low 32 bits of Value are sent, so -1 arrives as 4294967295 where intptr_t has
  // 64 bits.
  KoMessages->PostMessage2(AObject, KO_MSG_DEBUG, static_cast<intptr_t>(static_cast<uint32_t>(Value)),
                           reinterpret_cast<intptr_t>(text), KoxDeleteLParam<std::string>);
}

void KoDebug(const TObject* AObject, Int64 Value, const TGUID& G) {
  if (AObject) KoPostMessageDebug(AObject, Value, GUIDToString(G));
}

void KoErrorConnectedEvent(const TObject* AObject, Word Code) {
  if (AObject && KoMessages) KoMessages->PostMessage2(AObject, KO_MSG_CONNECT_ERROR, Code, 0);
}

std::string KoTakeDebugText(intptr_t LParam) {
  // Takes ownership and frees the string on return, so it may be called once per message only. An
  // LParam of 0 gives an empty text.
  const std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(LParam));
  return text ? *text : std::string();
}

// ---- host look-up ----

namespace {

bool ResolveIPv4(const char* Host, in_addr& Address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(Host, nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      // The address is copied out because the list is freed below; Address stays untouched when no
      // IPv4 entry is found.
      Address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

}  // namespace

std::string GetLocalHostAddress() {
  char name[128] = {};
  // One byte of the zeroed buffer is held back, so name stays terminated even if a long host name
  // is cut off.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "";
  in_addr address{};
  if (!ResolveIPv4(name, address)) return "";
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return "";
  return text;
}

uint32_t LookupName(const std::string& HostName) {
  if (HostName.empty()) return 0;
  in_addr address{};
  if (!ResolveIPv4(HostName.c_str(), address)) return 0;
  // The value is in network byte order, as sockets expect it, and must be converted before any
  // arithmetic; 0 stands for failure.
  return address.s_addr;
}

// ---- files ----

namespace {

// '*' matches any run of characters, '?' any one character, as the
// platform's file search does; every other character stands for itself.
bool MatchesMask(std::string_view Name, std::string_view Mask) {
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < Name.size()) {
    if (m < Mask.size() && (Mask[m] == '?' || Mask[m] == Name[n])) {
      ++n;
      ++m;
    } else if (m < Mask.size() && Mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      // On a mismatch the latest star swallows one more character and matching resumes behind it.
      // For "aab" and "*ab", the first try fails at the second "a"; the star then takes the first
      // "a" and the rest fits.
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < Mask.size() && Mask[m] == '*') ++m;
  // The name is used up, so anything left in the mask other than stars means a miss: "ab" does not
  // match "ab?".
  return m == Mask.size();
}

Int64 SizeOf(const struct stat& St) { return S_ISDIR(St.st_mode) ? 0 : static_cast<Int64>(St.st_size); }

}  // namespace

Int64 GetFileSize(const std::string& FileName) {
  if (FileName.empty()) return -1;
  struct stat st {};
  // The exact name is tried first, so a file that really has "*" or "?" in its name is found
  // without a search. A directory has size 0, and -1 means nothing was found.
  if (stat(FileName.c_str(), &st) == 0) return SizeOf(st);

  const size_t slash = FileName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : FileName.substr(0, slash + 1);
  const std::string mask = FileName.substr(slash == std::string::npos ? 0 : slash + 1);
  // Wildcards work in the last part of the path only; the folder is opened literally.
  if (mask.find_first_of("*?") == std::string::npos) return -1;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  // Directory order is arbitrary; the smallest matching name is "first".
  std::string first;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Names are ordered by bytes, not by number, so "img10.jpg" comes before "img2.jpg". A
    // matching directory takes part too and then gives 0.
    if (MatchesMask(name, mask) && (first.empty() || name < first)) first = name;
  }
  closedir(dir);
  if (first.empty()) return -1;
  const std::string path = slash == std::string::npos ? first : folder + first;
  if (stat(path.c_str(), &st) != 0) return -1;
  return SizeOf(st);
}

}  // namespace kelvora
