// Run-time binding of libjpeg; see the header. The handle, the use count and
// the variables change only with gLoadLock held exclusively; TKoxLibJpegUse
// holds it shared.
#include "imaging/fmxZko_libJPEG.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "foundation/fmxZkoType.h"

namespace kelvora {

#define KOX_LIBJPEG_DEFINE(Name) decltype(&::Name) Name = nullptr;
KOX_LIBJPEG_ENTRY_POINTS(KOX_LIBJPEG_DEFINE)
#undef KOX_LIBJPEG_DEFINE

namespace {

std::shared_mutex gLoadLock;
HMODULE gLibrary = nullptr;                     // guarded by gLoadLock
std::atomic<int> gUseCount{0};                  // written with gLoadLock held exclusively
thread_local int tUseDepth = 0;                 // this thread's nested TKoxLibJpegUse
std::string gMissingEntry;                      // guarded by gLoadLock
bool gLibraryHasExtendedColorSpaces = false;    // guarded by gLoadLock
bool gUseExtendedColorSpaces = true;            // guarded by gLoadLock
std::atomic<bool> gExtendedColorSpaces{false};  // both of the above; read by decoding threads

void BindAll(HMODULE Library) {
#define KOX_LIBJPEG_BIND(Name) Name = reinterpret_cast<decltype(Name)>(KoxGetProcAddress(Library, #Name));
  KOX_LIBJPEG_ENTRY_POINTS(KOX_LIBJPEG_BIND)
#undef KOX_LIBJPEG_BIND
  // libjpeg-turbo's scanline skipping came with its BGRA colour spaces; a
  // plain 6b library has neither.
  gLibraryHasExtendedColorSpaces = KoxGetProcAddress(Library, "jpeg_skip_scanlines") != nullptr;
  gExtendedColorSpaces = gLibraryHasExtendedColorSpaces && gUseExtendedColorSpaces;
}

void UnbindAll() {
#define KOX_LIBJPEG_UNBIND(Name) Name = nullptr;
  KOX_LIBJPEG_ENTRY_POINTS(KOX_LIBJPEG_UNBIND)
#undef KOX_LIBJPEG_UNBIND
  gLibraryHasExtendedColorSpaces = false;
  gExtendedColorSpaces = false;
}

// The first function the suite calls that is not bound, or empty.
std::string FirstMissingCalledEntry() {
#define KOX_CHECK(Name) \
  if (Name == nullptr) return #Name;
  KOX_CHECK(jpeg_std_error)
  KOX_CHECK(jpeg_CreateCompress)
  KOX_CHECK(jpeg_CreateDecompress)
  KOX_CHECK(jpeg_destroy_compress)
  KOX_CHECK(jpeg_destroy_decompress)
  KOX_CHECK(jpeg_set_defaults)
  KOX_CHECK(jpeg_set_quality)
  KOX_CHECK(jpeg_start_compress)
  KOX_CHECK(jpeg_write_scanlines)
  KOX_CHECK(jpeg_finish_compress)
  KOX_CHECK(jpeg_write_marker)
  KOX_CHECK(jpeg_read_header)
  KOX_CHECK(jpeg_start_decompress)
  KOX_CHECK(jpeg_read_scanlines)
  KOX_CHECK(jpeg_finish_decompress)
  KOX_CHECK(jpeg_abort)
  KOX_CHECK(jpeg_resync_to_restart)
#undef KOX_CHECK
  return {};
}

}  // namespace

TKoxLibJpegUse::TKoxLibJpegUse() {
  if (tUseDepth++ == 0) gLoadLock.lock_shared();
}

TKoxLibJpegUse::~TKoxLibJpegUse() {
  if (--tUseDepth == 0) gLoadLock.unlock_shared();
}

bool TKoxLibJpegUse::Bound() const { return gUseCount.load() > 0; }

bool init_libJPEG(const std::string& LibName) {
  std::unique_lock<std::shared_mutex> lock(gLoadLock);
  if (gUseCount > 0 && gLibrary != nullptr) {
    ++gUseCount;
    return true;
  }
  if (gLibrary == nullptr) gLibrary = KoxLoadLibrary(LibName);
  if (gLibrary == nullptr) {
    gMissingEntry = KoxLibraryFileName(LibName);
    return false;
  }
  BindAll(gLibrary);
  gMissingEntry = FirstMissingCalledEntry();
  if (!gMissingEntry.empty()) {
    // All or nothing: a library that lacks a function the suite calls is not
    // kept half-bound.
    UnbindAll();
    KoxFreeLibrary(gLibrary);
    gLibrary = nullptr;
    return false;
  }
  ++gUseCount;
  return true;
}

void quit_libJPEG() {
  std::unique_lock<std::shared_mutex> lock(gLoadLock);
  if (gUseCount > 0) --gUseCount;
  if (gUseCount > 0) return;
  UnbindAll();
  if (gLibrary != nullptr) KoxFreeLibrary(gLibrary);
  gLibrary = nullptr;
}

std::string libJPEG_MissingEntry() {
  std::shared_lock<std::shared_mutex> lock(gLoadLock);
  return gMissingEntry;
}

int libJPEG_UseCount() { return gUseCount.load(); }

bool libJPEG_HasExtendedColorSpaces() { return gExtendedColorSpaces.load(std::memory_order_relaxed); }

void libJPEG_UseExtendedColorSpaces(bool Value) {
  std::unique_lock<std::shared_mutex> lock(gLoadLock);
  gUseExtendedColorSpaces = Value;
  gExtendedColorSpaces = gLibraryHasExtendedColorSpaces && gUseExtendedColorSpaces;
}

void jpeg_create_compress(j_compress_ptr cinfo) {
  jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
}

void jpeg_create_decompress(j_decompress_ptr cinfo) {
  jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
}

}  // namespace kelvora
