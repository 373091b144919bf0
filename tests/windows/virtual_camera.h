// The tests' own cameras: a GStreamer device provider of "Video/Source"
// devices whose element is a videotestsrc bin with chosen caps and a device
// path, and a fake control backend behind the V4L2 controls' interface. This
// machine has no camera and no v4l2loopback; the provider is registered once
// per process with the GStreamer the package loaded (found, never loaded).
// A provider is one object per process: once a device monitor has started it
// (Qt Multimedia keeps one running), every list comes from the devices it
// added, so a started provider follows Set as a real one follows hot-plugging.
#pragma once

#include <dlfcn.h>
#include <gst/gst.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/VideoControls.h"
#include "engines/fmxZkoGStreamer.h"

namespace kelvora::wintest {

struct TVirtualDevice {
  std::string Name, Path, Caps;
  // The element, in gst-launch form: a bin with a ghost source pad is made from it.
  std::string Element = "videotestsrc is-live=true pattern=smpte";
};

class TVirtualCameras {
public:
  // Registers the provider on first use; false without GStreamer.
  static bool Install() {
    static bool ok = Register();
    return ok;
  }
  // The devices the next probe lists, and the devices of a started provider.
  static void Set(std::vector<TVirtualDevice> Devices) {
    GstDeviceProvider* started;
    std::vector<GstDevice*> gone;
    {
      std::lock_guard<std::mutex> lock(Lock());
      List() = std::move(Devices);
      started = Started();
      gone.swap(Added());
    }
    if (!started) return;
    for (GstDevice* d : gone) F().device_remove(started, d);
    AddAll(started);
  }

private:
  struct Fns {
    GType (*device_get_type)();
    GType (*provider_get_type)();
    GType (*register_simple)(GType, const gchar*, guint, GClassInitFunc, guint, GInstanceInitFunc,
                             GTypeFlags);
    gpointer (*object_new)(GType, const gchar*, ...);
    void (*set_metadata)(GstDeviceProviderClass*, const gchar*, const gchar*, const gchar*, const gchar*);
    gboolean (*provider_register)(GstPlugin*, const gchar*, guint, GType);
    GstElement* (*parse_bin)(const gchar*, gboolean, GError**);
    GstCaps* (*caps_from_string)(const gchar*);
    void (*mini_unref)(GstMiniObject*);
    GstStructure* (*structure_new)(const gchar*, const gchar*, ...);
    void (*structure_free)(GstStructure*);
    GList* (*list_append)(GList*, gpointer);
    void (*error_free)(GError*);
    void (*list_free)(GList*);
    void (*device_add)(GstDeviceProvider*, GstDevice*);
    void (*device_remove)(GstDeviceProvider*, GstDevice*);
  };
  struct Device {
    GstDevice Parent;
    char Element[512];
  };
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<TVirtualDevice>& List() {
    static std::vector<TVirtualDevice> l;
    return l;
  }
  // The provider while a monitor has it started, and the devices it added
  // (owned by the provider); guarded by Lock().
  static GstDeviceProvider*& Started() {
    static GstDeviceProvider* p = nullptr;
    return p;
  }
  static std::vector<GstDevice*>& Added() {
    static std::vector<GstDevice*> a;
    return a;
  }
  static Fns& F() {
    static Fns f{};
    return f;
  }
  static GType& DeviceType() {
    static GType t = 0;
    return t;
  }

  static GstElement* CreateElement(GstDevice* D, const gchar*) {
    GError* err = nullptr;
    GstElement* e = F().parse_bin(reinterpret_cast<Device*>(D)->Element, TRUE, &err);
    if (err) F().error_free(err);
    return e;
  }
  static GList* Probe(GstDeviceProvider*) {
    std::vector<TVirtualDevice> devices;
    {
      std::lock_guard<std::mutex> lock(Lock());
      devices = List();
    }
    GList* out = nullptr;
    for (const TVirtualDevice& d : devices) {
      GstCaps* caps = F().caps_from_string(d.Caps.c_str());
      GstStructure* props =
          F().structure_new("properties", "device.path", G_TYPE_STRING, d.Path.c_str(), nullptr);
      auto* dev =
          static_cast<Device*>(F().object_new(DeviceType(), "display-name", d.Name.c_str(), "device-class",
                                              "Video/Source", "caps", caps, "properties", props, nullptr));
      snprintf(dev->Element, sizeof dev->Element, "%s", d.Element.c_str());
      F().mini_unref(GST_MINI_OBJECT_CAST(caps));
      F().structure_free(props);
      out = F().list_append(out, dev);
    }
    return out;
  }

  static void AddAll(GstDeviceProvider* P) {
    GList* devices = Probe(P);
    for (GList* item = devices; item; item = item->next) {
      auto* d = static_cast<GstDevice*>(item->data);
      {
        std::lock_guard<std::mutex> lock(Lock());
        Added().push_back(d);
      }
      F().device_add(P, d);
    }
    F().list_free(devices);
  }
  static gboolean Start(GstDeviceProvider* P) {
    {
      std::lock_guard<std::mutex> lock(Lock());
      Started() = P;
      Added().clear();
    }
    AddAll(P);
    return TRUE;
  }
  // The provider drops its devices itself once stopped.
  static void StopProvider(GstDeviceProvider*) {
    std::lock_guard<std::mutex> lock(Lock());
    Started() = nullptr;
    Added().clear();
  }

  template <class T>
  static bool Sym(void* Lib, const char* Name, T& Out) {
    Out = reinterpret_cast<T>(dlsym(Lib, Name));
    return Out != nullptr;
  }
  static bool Register() {
    if (!gst::IsSupportedGStreamer()) return false;
    void* core = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    void* gobject = dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!core || !gobject || !glib) return false;
    Fns& f = F();
    const bool ok = Sym(core, "gst_device_get_type", f.device_get_type) &&
                    Sym(core, "gst_device_provider_get_type", f.provider_get_type) &&
                    Sym(gobject, "g_type_register_static_simple", f.register_simple) &&
                    Sym(gobject, "g_object_new", f.object_new) &&
                    Sym(core, "gst_device_provider_class_set_static_metadata", f.set_metadata) &&
                    Sym(core, "gst_device_provider_register", f.provider_register) &&
                    Sym(core, "gst_parse_bin_from_description", f.parse_bin) &&
                    Sym(core, "gst_caps_from_string", f.caps_from_string) &&
                    Sym(core, "gst_mini_object_unref", f.mini_unref) &&
                    Sym(core, "gst_structure_new", f.structure_new) &&
                    Sym(core, "gst_structure_free", f.structure_free) &&
                    Sym(glib, "g_list_append", f.list_append) && Sym(glib, "g_error_free", f.error_free);
    const bool started = Sym(glib, "g_list_free", f.list_free) &&
                         Sym(core, "gst_device_provider_device_add", f.device_add) &&
                         Sym(core, "gst_device_provider_device_remove", f.device_remove);
    // The handles only found what is loaded; they stay open like the package's.
    if (!ok || !started) return false;
    DeviceType() = f.register_simple(
        f.device_get_type(), "KelvoraTestDevice", sizeof(GstDeviceClass),
        [](gpointer Klass, gpointer) { static_cast<GstDeviceClass*>(Klass)->create_element = CreateElement; },
        sizeof(Device), nullptr, GTypeFlags(0));
    const GType provider = f.register_simple(
        f.provider_get_type(), "KelvoraTestProvider", sizeof(GstDeviceProviderClass),
        [](gpointer Klass, gpointer) {
          auto* k = static_cast<GstDeviceProviderClass*>(Klass);
          k->probe = Probe;
          k->start = Start;
          k->stop = StopProvider;
          F().set_metadata(k, "Kelvora test cameras", "Source/Video", "Cameras of the tests", "Kelvora");
        },
        sizeof(GstDeviceProvider), nullptr, GTypeFlags(0));
    return DeviceType() && provider &&
           f.provider_register(nullptr, "kelvoratestcameras", GST_RANK_PRIMARY + 100, provider);
  }
};

// Controls of a device that only exist in memory: a table of controls per
// device path, shared with the test.
struct TFakeControlState {
  struct Control {
    TKoControlRange Range;
    int32_t Value = 0;
    bool Fails = false;  // Get and Set fail
  };
  std::map<uint32_t, Control> Controls;
  int Sets = 0;
};

class TFakeControls : public IKoVideoControls {
public:
  explicit TFakeControls(std::shared_ptr<TFakeControlState> State) : FState(std::move(State)) {}
  bool QueryRange(uint32_t Id, TKoControlRange& Range) override {
    auto it = FState->Controls.find(Id);
    if (it == FState->Controls.end()) return false;
    Range = it->second.Range;
    return true;
  }
  bool Get(uint32_t Id, int32_t& Value) override {
    auto it = FState->Controls.find(Id);
    if (it == FState->Controls.end() || it->second.Fails) return false;
    Value = it->second.Value;
    return true;
  }
  bool Set(uint32_t Id, int32_t Value) override {
    auto it = FState->Controls.find(Id);
    if (it == FState->Controls.end() || it->second.Fails) return false;
    ++FState->Sets;
    it->second.Value = Value;
    return true;
  }

private:
  std::shared_ptr<TFakeControlState> FState;
};

}  // namespace kelvora::wintest
