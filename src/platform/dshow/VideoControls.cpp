/*
 * Reads and writes a capture device's controls with V4L2 ioctls on a descriptor of its own.
 * Opening uses the replaceable opener, kept under a lock, and goes to the device node itself when
 * none is set. The object made for a node owns its descriptor and closes it on destruction.
 */
#include "dshow/VideoControls.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "rtl/Mutex.h"

namespace kelvora {

namespace {

int Ioctl(int Fd, unsigned long Request, void* Arg) {
  int r;
  // A signal can interrupt the ioctl (EINTR), so the request is repeated; other errors go back to
  // the caller as -1.
  do r = ioctl(Fd, Request, Arg);
  while (r == -1 && errno == EINTR);
  return r;
}

class TKoV4L2Controls : public IKoVideoControls {
public:
  explicit TKoV4L2Controls(int Fd) : FFd(Fd) {}
  ~TKoV4L2Controls() override { close(FFd); }

  bool QueryRange(uint32_t Id, TKoControlRange& Range) override {
    v4l2_queryctrl q{};
    q.id = Id;
    if (Ioctl(FFd, VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) return false;
    // A step of 0 or less is reported as 1, so Step is positive in a range filled here.
    Range = TKoControlRange{q.minimum, q.maximum, q.step > 0 ? q.step : 1, q.default_value};
    return true;
  }
  bool Get(uint32_t Id, int32_t& Value) override {
    v4l2_control c{};
    c.id = Id;
    if (Ioctl(FFd, VIDIOC_G_CTRL, &c) != 0) return false;
    Value = c.value;
    return true;
  }
  bool Set(uint32_t Id, int32_t Value) override {
    v4l2_control c{};
    c.id = Id;
    c.value = Value;
    return Ioctl(FFd, VIDIOC_S_CTRL, &c) == 0;
  }

private:
  const int FFd;
};

TKoxMutex gOpenerLock;
TKoVideoControlsOpener gOpener KOX_GUARDED_BY(gOpenerLock);

}  // namespace

std::unique_ptr<IKoVideoControls> KoxOpenVideoControls(const std::string& Path) {
  TKoVideoControlsOpener opener;
  {
    TKoxMutexLock lock(gOpenerLock);
    // Copied so that the opener runs outside the lock and a slow one does not hold up
    // KoxSetVideoControlsOpener.
    opener = gOpener;
  }
  if (opener) return opener(Path);
  if (Path.empty()) return nullptr;
  // Controls only: non-blocking, so a device busy streaming elsewhere never
  // stalls the caller.
  const int fd = open(Path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<TKoV4L2Controls>(fd);
}

void KoxSetVideoControlsOpener(TKoVideoControlsOpener Opener) {
  TKoxMutexLock lock(gOpenerLock);
  gOpener = std::move(Opener);
}

}  // namespace kelvora
