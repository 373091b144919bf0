// The package's module start-up list, in package order. Each module exposes a
// start-up and a shut-down routine; nothing starts threads or loads libraries
// from a static initialiser of its own.
#include "package.h"

#include <cstddef>
#include <mutex>

#include "fmx/Forms.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Settings.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "audio/fmxZkoMicrophoneViewer.h"
#include "audio/fmxZkoSound.h"
#include "camera/fmxZkoCamControl.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera/fmxZkoLogonFM.h"
#include "camera/fmxZkoSearchCamThreads.h"
#include "camera/fmxZkoWaitAnimation.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoGSTObject.h"
#include "fmx/Forms.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Settings.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "imaging/fmxZko_IJL.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "net/fmxZkoInet.h"
#include "rtl/Mutex.h"
#include "rtl/Streams.h"
#include "rtl/Thread.h"
#include "rtl/Timers.h"
#include "windows/fmxZkoDX.h"
#include "windows/fmxZkoWinPlayer.h"
#include "windows/fmxZkoWinWebCamera.h"

namespace kelvora {

namespace {

struct TKoPackageUnit {
  const char* Name;
  void (*Startup)();
  void (*Shutdown)();
};

void RtlStartup() { TThread::InitMainThread(); }
// After the timer thread is down: nothing would age the memory kept for
// reuse any more.
void RtlShutdown() { KoxStreamsShutdown(); }

// In package order; shut-down walks it backwards.
const TKoPackageUnit kUnits[] = {
    {"rtl", RtlStartup, RtlShutdown},
    {"timers", KoxTimersStartup, KoxTimersShutdown},
    {"fmx", KoxFmxStartup, KoxFmxShutdown},
    {"debug", KoxDebugStartup, nullptr},
    {"fmxZkoType", fmxZkoType_Settings_Startup, fmxZkoType_Settings_Shutdown},
    {"fmxZkoMessages", fmxZkoMessages_Startup, fmxZkoMessages_Shutdown},
    {"fmxZkoInet", fmxZkoInet_Startup, fmxZkoInet_Shutdown},
    {"fmxZkoTypesThreads", fmxZkoTypesThreads_Startup, fmxZkoTypesThreads_Shutdown},
    {"fmxZko_libJPEG_IO", fmxZko_libJPEG_IO_Startup, fmxZko_libJPEG_IO_Shutdown},
    {"fmxZko_IJL", fmxZko_IJL_Startup, fmxZko_IJL_Shutdown},
    {"fmxZkoWaitAnimation", fmxZkoWaitAnimation_Startup, fmxZkoWaitAnimation_Shutdown},
    {"fmxZkoFFMpeg", fmxZkoFFMpeg_Startup, fmxZkoFFMpeg_Shutdown},
    {"fmxZkoFFMPEGObject", ffm::fmxZkoFFMPEGObject_Startup, ffm::fmxZkoFFMPEGObject_Shutdown},
    {"fmxZkoGSTObject", gst::fmxZkoGSTObject_Startup, gst::fmxZkoGSTObject_Shutdown},
    {"fmxZkoSound", fmxZkoSound_Startup, fmxZkoSound_Shutdown},
    {"fmxZkoMicrophoneViewer", fmxZkoMicrophoneViewer_Startup, fmxZkoMicrophoneViewer_Shutdown},
    {"fmxZkoIPCamAPI", fmxZkoIPCamAPI_Startup, fmxZkoIPCamAPI_Shutdown},
    {"fmxZkoCamControl", fmxZkoCamControl_Startup, fmxZkoCamControl_Shutdown},
    {"fmxZkoLogonFM", fmxZkoLogonFM_Startup, fmxZkoLogonFM_Shutdown},
    {"fmxZkoSearchCamThreads", fmxZkoSearchCamThreads_Startup, fmxZkoSearchCamThreads_Shutdown},
    {"fmxZkoWinWebCamera", fmxZkoWinWebCamera_Startup, fmxZkoWinWebCamera_Shutdown},
    {"fmxZkoWinPlayer", fmxZkoWinPlayer_Startup, fmxZkoWinPlayer_Shutdown},
    {"fmxZkoDX", fmxZkoDX_Startup, fmxZkoDX_Shutdown},
};

TKoxMutex gPackageLock;
size_t gStartedUnits = 0;
bool gStarted = false;

}  // namespace

void KoxPackageStartup() {
  TKoxMutexLock lock(gPackageLock);
  if (gStarted) return;
  gStarted = true;
  for (const auto& unit : kUnits) {
    if (unit.Startup) unit.Startup();
    ++gStartedUnits;
  }
}

void KoxPackageShutdown() {
  TKoxMutexLock lock(gPackageLock);
  // Set before any module stops, so code reached from the shut-down steps
  // makes no new handles or threads.
  if (gStartedUnits > 0) KoxSetApplicationTerminating(true);
  while (gStartedUnits > 0) {
    const auto& unit = kUnits[--gStartedUnits];
    if (unit.Shutdown) unit.Shutdown();
  }
}

bool KoxPackageStarted() {
  TKoxMutexLock lock(gPackageLock);
  return gStarted;
}

namespace {
// Linked after every other object of the package, so all other static
// initialisers of the library have run when this one starts the package.
struct TKoPackageLoader {
  TKoPackageLoader() { KoxPackageStartup(); }
  ~TKoPackageLoader() { KoxPackageShutdown(); }
} gPackageLoader;
}  // namespace

}  // namespace kelvora
