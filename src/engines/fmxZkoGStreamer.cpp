/*
 * Probes a folder or the linker's search path for a GStreamer core library, derives the file names
 * of the other libraries from what it finds, copies their symbols into gApi by offset and runs
 * gst_init_check. Loading goes through InitializeLocked, which needs gLoaderLock held:
 * ReadGStreamerVersion sets the prefix and version strings, InitAllLibraries builds file names
 * from them, and InitGStreamer calls through the filled table. A failed load is rolled back by
 * DoneAllLibraries and leaves its reason in gDllError. The store to gIsGSTInit comes last, and
 * lets other threads read gApi without the lock.
 */
#include "engines/fmxZkoGStreamer.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engines/fmxZkoGStreamer_Api.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Mutex.h"

namespace kelvora::gst {

namespace {

// The values index both kLibraryNames and gHandles, so a new library needs its row at the same
// position there, and kLibCount must stay last.
enum TKoGstLib { Core, GObject, GLib, Interfaces, App, Video, kLibCount };
enum TKoGstGen { Both, V010, V10 };

struct TKoGstEntry {
  TKoGstLib Library;
  const char* Name;
  TKoGstGen Generation;
  bool Required;
  size_t Offset;  // of the function variable in TKoGstApi
};

// KO_GST_ENTRIES also generates the members of TKoGstApi, so a symbol's name and the slot it is
// written to cannot drift apart.
constexpr TKoGstEntry kEntries[] = {
#define KO_GST_ROW(lib, name, gen, required) {lib, #name, gen, required, offsetof(TKoGstApi, name)},
    KO_GST_ENTRIES(KO_GST_ROW)
#undef KO_GST_ROW
};

struct TKoGstLibraryName {
  const char* Base;
  bool GlibGeneration;  // named by the GLib generation, else by GStreamer's
};
constexpr TKoGstLibraryName kLibraryNames[kLibCount] = {
    {"gstreamer-", false},     {"gobject-", true}, {"glib-", true},
    {"gstinterfaces-", false}, {"gstapp-", false}, {"gstvideo-", false},
};

// Installers' variables, each naming an installation folder.
constexpr const char* kRootVariables[] = {
    "GSTREAMER_1_0_ROOT_X86_64",    "GSTREAMER_1_0_ROOT_X86", "GSTREAMER_1_0_ROOT_MSVC_X86",
    "GSTREAMER_1_0_ROOT_MINGW_X86", "GSTREAMER_SDK_ROOT_X86",
};

TKoxMutex gLoaderLock;
// All guarded by gLoaderLock, except where marked.
TKoGstApi gApi;  // written under the lock; read without it once gIsGSTInit is true
// Null means not open. ReadGStreamerVersion may fill the Core and GLib slots before LoadLibrary
// runs, which then only binds them.
void* gHandles[kLibCount] = {};
std::string gDllError, gGSTVersion, gGstVer, gGlibVer, gLibPath, gLibPrefix;
bool gStartGStreamer = false;
bool gInitCheckCalled = false;  // after gst_init_check nothing may be unloaded
std::atomic<bool> gIsGSTInit{false};

// The casts to unsigned char are needed because tolower is undefined for negative char values.
bool EndsWithNoCase(const std::string& S, const char* Tail) {
  const size_t n = std::strlen(Tail);
  if (S.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(S[S.size() - n + i])) !=
        std::tolower(static_cast<unsigned char>(Tail[i])))
      return false;
  return true;
}

// With no folder, prefix "lib", GStreamer "1.0" and GLib "2.0", Video gives "libgstvideo-1.0.so.0"
// and GObject gives "libgobject-2.0.so.0".
std::string LibraryFile(TKoGstLib Lib) {
  const auto& name = kLibraryNames[Lib];
  return GstLibraryFileName(gLibPath, gLibPrefix, name.Base, name.GlibGeneration ? gGlibVer : gGstVer);
}

// RTLD_NOW makes an unresolved symbol fail here, where it can be reported, rather than at a later
// call.
void* Open(const std::string& File) { return dlopen(File.c_str(), RTLD_NOW | RTLD_LOCAL); }

// Resolves symbolic links so that two names of one file compare equal; a path that cannot be
// resolved is returned as given.
std::string RealPathOf(const std::string& File) {
  char buffer[PATH_MAX];
  return realpath(File.c_str(), buffer) ? std::string(buffer) : File;
}

// The file an open handle was loaded from.
std::string LoadedFileOf(void* Handle) {
  link_map* map = nullptr;
  if (dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return RealPathOf(map->l_name);
}

// ReadGStreamerVersion: which generation and prefix the folder holds. The
// core library found stays open as the core handle.
void ReadGStreamerVersion() {
  gLibPrefix = "lib";
  gGstVer.clear();
  if (gLibPath.empty()) {
    // One GStreamer per process: whatever already holds 1.0 (Qt Multimedia)
    // decides.
    if (void* held = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      gHandles[Core] = held;
      gGstVer = "1.0";
    }
  }
  struct Probe {
    const char* Prefix;
    const char* Generation;
  };
  // The order is a preference: 0.10 wins over 1.0 when both are present, unless a 1.0 core already
  // held by the process has set gGstVer above.
  for (const Probe probe : {Probe{"lib", "0.10"}, Probe{"lib", "1.0"}, Probe{"", "1.0"}}) {
    if (!gGstVer.empty()) break;
    void* handle = Open(GstLibraryFileName(gLibPath, probe.Prefix, "gstreamer-", probe.Generation));
    if (handle) {
      gHandles[Core] = handle;
      gGstVer = probe.Generation;
      gLibPrefix = probe.Prefix;
    }
  }
  // Without a core library there is no prefix to report, which is why InitAllLibraries spells out
  // "lib" in its first error text.
  if (gGstVer.empty()) gLibPrefix.clear();
  gGlibVer.clear();
  for (const char* generation : {"1.0", "2.0"}) {
    void* handle = Open(GstLibraryFileName(gLibPath, gLibPrefix, "glib-", generation));
    if (handle) {
      gHandles[GLib] = handle;
      gGlibVer = generation;
      break;
    }
  }
}

// Fills the gApi slots of one library, passing over entries of the other generation. A missing
// optional symbol is stored as null, so callers must test such a slot before use; a missing
// required one stops the binding.
bool BindEntries(TKoGstLib Lib) {
  const TKoGstGen skip = gGstVer == "0.10" ? V10 : V010;
  for (const auto& entry : kEntries) {
    if (entry.Library != Lib || entry.Generation == skip) continue;
    dlerror();
    void* symbol = dlsym(gHandles[Lib], entry.Name);
    if (!symbol && entry.Required) {
      gDllError = std::string("Procedure \"") + entry.Name + "\" not found!";
      return false;
    }
    // The slot's type differs from entry to entry, so the address is copied as bytes to its offset
    // instead of being assigned through a typed pointer.
    std::memcpy(reinterpret_cast<char*>(&gApi) + entry.Offset, &symbol, sizeof symbol);
  }
  return true;
}

bool LoadLibrary(TKoGstLib Lib) {
  if (!gHandles[Lib]) {
    const std::string file = LibraryFile(Lib);
    gHandles[Lib] = Open(file);
    if (!gHandles[Lib]) {
      const char* reason = dlerror();
      gDllError = "Library not found " + file + ", " + (reason ? reason : "unknown reason");
      return false;
    }
  }
  return BindEntries(Lib);
}

bool InitAllLibraries() {
  if (gGstVer.empty()) {
    gDllError = "Library not found " + GstLibraryFileName(gLibPath, "lib", "gstreamer-", "1.0");
    return false;
  }
  if (gGlibVer.empty()) {
    gDllError = "Library not found " + GstLibraryFileName(gLibPath, gLibPrefix, "glib-", "2.0");
    return false;
  }
  for (TKoGstLib lib : {Core, GObject, GLib})
    if (!LoadLibrary(lib)) return false;
  // The interfaces library is loaded for 0.10 only; under 1.0 its handle stays null.
  if (gGstVer == "0.10" && !LoadLibrary(Interfaces)) return false;
  // Set before App and Video are tried; if either fails, the caller's DoneAllLibraries clears it
  // again.
  gStartGStreamer = true;
  return LoadLibrary(App) && LoadLibrary(Video);
}

// Leaves gDllError, the version strings and gLibPath alone, so the diagnostics still describe the
// attempt that failed.
void DoneAllLibraries() {
  // GLib and GObject are never unloaded (their types cannot be unregistered),
  // and nothing is once gst_init_check has run; their handles are only
  // forgotten.
  for (int lib = 0; lib < kLibCount; ++lib) {
    if (gHandles[lib] && !gInitCheckCalled && lib != GLib && lib != GObject) dlclose(gHandles[lib]);
    gHandles[lib] = nullptr;
  }
  gApi = TKoGstApi{};
  gStartGStreamer = false;
}

// ---- GStreamer's own messages ----
// Its warnings and errors (its debug log, and the g_log messages of its core)
// become the package's debug notices: written only when KELVORA_DEBUG asks
// for them, never on their own. A process started with GST_DEBUG asked
// GStreamer for its own log, and keeps it. The callbacks run on any thread;
// what they call is copied here before they are installed.
std::atomic<KoGstT_gst_debug_message_get> gMessageGet{nullptr};
std::atomic<KoGstT_gst_debug_category_get_name> gCategoryName{nullptr};
std::atomic<KoGstT_gst_debug_level_get_name> gLevelName{nullptr};

void RouteDebugLog(GstDebugCategory* Category, GstDebugLevel Level, const gchar*, const gchar*, gint,
                   ::GObject*, GstDebugMessage* Message, gpointer) {
  // Lower level numbers are more severe, so anything above GST_LEVEL_WARNING is dropped.
  if (Level > GST_LEVEL_WARNING || Level == GST_LEVEL_NONE || !KoxDebugToStderr()) return;
  // Nothing raises across GStreamer's frames.
  try {
    const gchar* text = Message ? gMessageGet.load()(Message) : nullptr;
    const gchar* category = Category ? gCategoryName.load()(Category) : nullptr;
    std::string level = gLevelName.load()(Level);
    // For "WARN  " the last non-blank is at 3, so erasing starts at 4. An all-blank name gives
    // npos + 1, which is 0, and is emptied.
    level.erase(level.find_last_not_of(' ') + 1);  // padded to one width
    KoxDebugNotice("GStreamer", Level, level + " " + (category ? category : "") + ": " + (text ? text : ""));
  } catch (...) {
  }
}

void RouteGLog(const gchar* Domain, GLogLevelFlags Level, const gchar* Message, gpointer) {
  if (!KoxDebugToStderr()) return;
  try {
    // Whatever is neither error nor critical, plain messages included, is reported as a warning.
    const bool critical = (Level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0;
    KoxDebugNotice("GStreamer", critical ? GST_LEVEL_ERROR : GST_LEVEL_WARNING,
                   std::string(Domain ? Domain : "") + (critical ? "-CRITICAL: " : "-WARNING: ") +
                       (Message ? Message : ""));
  } catch (...) {
  }
}

void RouteGStreamerMessages() {
  if (const char* asked = std::getenv("GST_DEBUG"); asked && *asked) return;
  // All seven functions are needed to replace the default logger; if one is missing, GStreamer
  // keeps its own.
  if (gApi.gst_debug_add_log_function && gApi.gst_debug_remove_log_function && gApi.gst_debug_log_default &&
      gApi.gst_debug_set_default_threshold && gApi.gst_debug_message_get &&
      gApi.gst_debug_category_get_name && gApi.gst_debug_level_get_name) {
    // Stored before RouteDebugLog is installed, since another thread may enter the callback at
    // once and calls through these pointers without a null test.
    gMessageGet = gApi.gst_debug_message_get;
    gCategoryName = gApi.gst_debug_category_get_name;
    gLevelName = gApi.gst_debug_level_get_name;
    // Parenthesised: GStreamer's headers also define these names as macros.
    (gApi.gst_debug_remove_log_function)(gApi.gst_debug_log_default);
    (gApi.gst_debug_add_log_function)(&RouteDebugLog, nullptr, nullptr);
    gApi.gst_debug_set_default_threshold(GST_LEVEL_WARNING);
  }
  if (gApi.g_log_set_handler)
    gApi.g_log_set_handler("GStreamer",
                           GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                          G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                           &RouteGLog, nullptr);
}

void InitGStreamer() {
  if (gchar* version = gApi.gst_version_string()) {
    gGSTVersion = version;
    // The version string belongs to the caller and must go back to the GLib that allocated it.
    gApi.g_free(version);
  }
  gApi.TypeFraction = gApi.gst_fraction_get_type();
  gApi.Is010 = gGstVer == "0.10";
  // Set before the call, so that even a failed gst_init_check keeps the libraries mapped.
  gInitCheckCalled = true;
  const bool ok = gApi.gst_init_check(nullptr, nullptr, nullptr);
  if (!ok) gDllError = "gst_init_check failed";
  if (ok && !gApi.Is010) RouteGStreamerMessages();
  // The release store publishes the finished gApi and pairs with the acquire load in
  // IsSupportedGStreamer; writing to the table after it would race with lock-free readers.
  gIsGSTInit.store(ok, std::memory_order_release);
}

// An explicit path comes first, then the first non-empty variable in table order. An empty result
// leaves the search to the dynamic linker.
std::string SearchFolder(const std::string& Path) {
  if (!Path.empty()) return GstLibraryFolder(Path);
  for (const char* variable : kRootVariables) {
    const char* value = std::getenv(variable);
    if (value && *value) return GstLibraryFolder(value);
  }
  return {};
}

void InitializeLocked(const std::string& Path) {
  const std::string folder = SearchFolder(Path);
  if (gIsGSTInit.load()) {
    // Initialised once, for good: the same installation answers, another
    // cannot be loaded beside it.
    if (folder.empty() || folder == gLibPath) return;
    gDllError = "GStreamer is already loaded from " +
                (gLibPath.empty() ? std::string("the system") : gLibPath) +
                " and cannot be loaded again from " + folder;
    return;
  }
  // Drops what an earlier attempt left open, so that handles and table entries of two
  // installations never mix.
  if (gStartGStreamer || gHandles[Core]) DoneAllLibraries();
  gLibPath = folder;
  gDllError.clear();
  gGSTVersion.clear();
  ReadGStreamerVersion();
  // A folder must not bring a second GStreamer into a process that holds one.
  if (!gLibPath.empty() && gGstVer == "1.0") {
    // RTLD_NOLOAD finds only a library already in the process, possibly the one just opened from
    // the folder; then both files agree and loading goes on. It also takes a reference, which the
    // dlclose below gives back.
    if (void* held = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      const std::string heldFile = LoadedFileOf(held);
      dlclose(held);
      if (heldFile != LoadedFileOf(gHandles[Core])) {
        gDllError = "GStreamer 1.0 is already loaded in this process from " + heldFile;
        DoneAllLibraries();
        return;
      }
    }
  }
  if (InitAllLibraries())
    InitGStreamer();
  else
    DoneAllLibraries();
}

}  // namespace

std::string GstLibraryFileName(const std::string& Folder, const std::string& Prefix, const std::string& Base,
                               const std::string& Generation) {
  return Folder + Prefix + Base + Generation + ".so.0";
}

// "/opt/gst//" is trimmed to "/opt/gst", whose last part is "gst", and becomes "/opt/gst/lib/".
std::string GstLibraryFolder(const std::string& Path) {
  if (Path.empty()) return {};
  std::string folder = Path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.find_last_of('/');
  const std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
  // The length test makes the whole last part match: "/opt/mylib" still becomes "/opt/mylib/lib/".
  if (!(last.size() == 3 && EndsWithNoCase(last, "lib"))) folder += "/lib";
  return folder + "/";
}

bool IsSupportedGStreamer() {
  if (gIsGSTInit.load(std::memory_order_acquire)) return true;
  TKoxMutexLock lock(gLoaderLock);
  // A failed load leaves gStartGStreamer false, so the next call tries again; a failed
  // gst_init_check leaves it true and is not repeated from here.
  if (!gStartGStreamer) InitializeLocked({});
  return gIsGSTInit.load();
}

void InitializeGStreamer(const std::string& Path) {
  TKoxMutexLock lock(gLoaderLock);
  InitializeLocked(Path);
}

bool LoadGStreamerLibraries(const std::string& Path) {
  TKoxMutexLock lock(gLoaderLock);
  // InitializeLocked returns early for the installation already in use without clearing the text,
  // so an old refusal would otherwise turn this answer false.
  gDllError.clear();
  InitializeLocked(Path);
  // Both tests are needed: when another folder is refused, GStreamer is still initialised and only
  // the error text shows the failure.
  return gIsGSTInit.load() && gDllError.empty();
}

const TKoGstApi& KoGst() { return gApi; }

// This and the getters below return copies made under the lock, because a load on another thread
// may rewrite the strings.
std::string LibDynamicDllError() {
  TKoxMutexLock lock(gLoaderLock);
  return gDllError;
}
std::string GSTVersion() {
  TKoxMutexLock lock(gLoaderLock);
  return gGSTVersion;
}
std::string LibGstVer() {
  TKoxMutexLock lock(gLoaderLock);
  return gGstVer;
}
std::string LibGlibVer() {
  TKoxMutexLock lock(gLoaderLock);
  return gGlibVer;
}
std::string LibPath() {
  TKoxMutexLock lock(gLoaderLock);
  return gLibPath;
}
std::string LibPrefix() {
  TKoxMutexLock lock(gLoaderLock);
  return gLibPrefix;
}
bool StartGStreamer() {
  TKoxMutexLock lock(gLoaderLock);
  return gStartGStreamer;
}
bool IsGSTInit() { return gIsGSTInit.load(); }

// Leaves Value untouched when it returns false. The text belongs to the structure and is not freed
// here.
bool gst_compat_structure_get_fourcc(const GstStructure* Structure, const char* FieldName, uint32_t& Value) {
  if (!IsGSTInit() || !Structure) return false;
  const gchar* text = gApi.gst_structure_get_string(Structure, FieldName);
  if (!text || std::strlen(text) != 4) return false;
  Value = 0;
  // Runs from the last character to the first, so "I420" (49 34 32 30 in hex) gives 0x30323449.
  for (int i = 3; i >= 0; --i) Value = (Value << 8) | static_cast<unsigned char>(text[i]);
  return true;
}

}  // namespace kelvora::gst
