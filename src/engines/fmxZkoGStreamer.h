// The GStreamer binding: finds an installation (0.10 or 1.0), loads its six
// libraries by file name, binds the entry points the engine uses into one
// process-wide table (fmxZkoGStreamer_Api.h) and initialises GStreamer once.
// Any thread may ask; loading runs under one process-wide lock on the first
// asker's thread. Once initialised, GStreamer stays loaded for the life of
// the process: it cannot be de-initialised, and Qt Multimedia may share it.
#pragma once

#include <string>

namespace kelvora::gst {

// Loads from the default places on the first call (nothing is loaded before
// it); true when GStreamer is initialised.
bool IsSupportedGStreamer();

// Finds, loads and initialises. Path: an installation folder (its libraries
// are in Path/lib/, or in Path itself when it ends in "lib"); empty: the
// folder named by a GSTREAMER_* variable, else the system search path. PATH
// and the current directory are never changed.
void InitializeGStreamer(const std::string& Path);
// Lets the application point at an installation of its choice. After
// GStreamer has been initialised from one folder, asking for another one
// fails (the text is in LibDynamicDllError); the same folder answers true.
bool LoadGStreamerLibraries(const std::string& Path);

// The loader's state, for diagnostics and tests.
std::string LibDynamicDllError();  // why the last load failed
std::string GSTVersion();          // gst_version_string(), empty before a load
std::string LibGstVer();           // "0.10", "1.0" or empty
std::string LibGlibVer();          // "1.0", "2.0" or empty
std::string LibPath();             // folder the libraries load from, "" = search path
std::string LibPrefix();           // "lib" or empty
bool StartGStreamer();             // core, GObject and GLib loaded
bool IsGSTInit();                  // gst_init_check succeeded

// The file name of one library: LibPath + LibPrefix + base + generation +
// ".so.0" ("gstreamer-", "1.0" -> ".../libgstreamer-1.0.so.0").
std::string GstLibraryFileName(const std::string& Folder, const std::string& Prefix, const std::string& Base,
                               const std::string& Generation);
// The folder a given installation path loads from ("/opt/gst" ->
// "/opt/gst/lib/", "/opt/gst/LIB" -> "/opt/gst/LIB/"); empty stays empty.
std::string GstLibraryFolder(const std::string& Path);

}  // namespace kelvora::gst
