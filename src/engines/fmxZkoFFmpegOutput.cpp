#include "engines/fmxZkoFFmpegOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>

#include "engines/fmxZkoFFMpeg.h"
#include "rtl/Mutex.h"

// FFmpeg's headers come last: they define names as macros.
#include "engines/fmxZkoFFMpeg5_api.inc"

namespace kelvora::ffm {

const char* const KoxOutputHeldText = "another recording is writing it";

namespace {

// FFmpeg's own file protocol writes in blocks of this size.
constexpr int kBufferSize = 32768;
// A muxer's header is a few kilobytes (codec set-up included); what grows
// past this before the first packet is in (a raw picture of 4096x3072 is
// 18.9 MB) goes to the file at once.
constexpr size_t kMaxHeldBytes = 16u << 20;

// What recordings of this process hold: their names, and the files they
// have open by what those are, so that another name of one (a hard link, a
// bind mount) is held too where the file system takes no lock.
struct TKoHeldNames {
  TKoxMutex Lock;
  std::set<std::string> Paths KOX_GUARDED_BY(Lock);
  std::set<TKoxFileID> Files KOX_GUARDED_BY(Lock);
};

TKoHeldNames& HeldNames() {
  static TKoHeldNames names;
  return names;
}

// The name a path is held under: the folders' links followed too, so two
// spellings of one folder hold one name.
std::string HeldName(const std::string& Path) {
  std::error_code ec;
  const std::filesystem::path name = std::filesystem::weakly_canonical(Path, ec);
  return ec ? Path : name.string();
}

TKoxFileID FileID(const struct stat& St) { return {uint64_t(St.st_dev), uint64_t(St.st_ino)}; }

bool FileHeldHere(const TKoxFileID& ID) {
  TKoHeldNames& h = HeldNames();
  TKoxMutexLock lock(h.Lock);
  return h.Files.count(ID) != 0;
}

bool HeldHere(const std::string& Path, const struct stat& St) {
  const std::string name = HeldName(Path);
  TKoHeldNames& h = HeldNames();
  TKoxMutexLock lock(h.Lock);
  return h.Paths.count(name) != 0 || h.Files.count(FileID(St)) != 0;
}

// A write lock over the whole file, taken (Op F_OFD_SETLK) or asked about
// (F_OFD_GETLK: Lock.l_type tells whether another holds one).
bool OfdLock(int Fd, int Op, struct flock& Lock) {
  Lock = {};
  Lock.l_type = F_WRLCK;
  Lock.l_whence = SEEK_SET;
  return ::fcntl(Fd, Op, &Lock) == 0;
}

// A file system without locks (NFS without its lock service, a FUSE mount,
// a kernel without OFD locks) answers a lock call so: the file is written
// unlocked there, held only within this process.
bool NoLocksHere(int Err) { return Err == ENOLCK || Err == EOPNOTSUPP || Err == ENOSYS || Err == EINVAL; }

// Whether another open of the file (a recording here or elsewhere) holds
// its lock. A file this process cannot read is not asked: its lock is
// taken when it is written.
bool LockedElsewhere(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock lock;
  const bool locked = OfdLock(fd, F_OFD_GETLK, lock) && lock.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

// Why a file that is not there could not be made at Path; "" when it
// looks as if it could (a full disk shows only when written).
std::string WhyNoNewFile(const std::filesystem::path& Path) {
  const std::filesystem::path folder = Path.parent_path();
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return std::strerror(errno);
  const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (longest > 0 && Path.filename().native().size() > size_t(longest)) return std::strerror(ENAMETOOLONG);
  return "";
}

}  // namespace

TKoxRecordingOutput::~TKoxRecordingOutput() { (void)Close(); }

bool TKoxRecordingOutput::HoldFile(const TKoxFileID& ID) {
  TKoHeldNames& h = HeldNames();
  TKoxMutexLock lock(h.Lock);
  if (!h.Files.insert(ID).second) return false;
  FFileID = ID;
  FHoldsFile = true;
  return true;
}

void TKoxRecordingOutput::LetFileGo() {
  if (!FHoldsFile) return;
  TKoHeldNames& h = HeldNames();
  TKoxMutexLock lock(h.Lock);
  h.Files.erase(FFileID);
  FHoldsFile = false;
}

std::string TKoxRecordingOutput::Open(const std::string& Path) {
  if (!FPath.empty() || Path.empty()) return std::strerror(EINVAL);
  const std::string held = HeldName(Path);
  {
    TKoHeldNames& h = HeldNames();
    TKoxMutexLock lock(h.Lock);
    if (!h.Paths.insert(held).second) return KoxOutputHeldText;
  }
  FPath = Path;
  FHeldName = held;
  std::string why;
  struct stat st;
  if (::stat(Path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      why = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    else if (FileHeldHere(FileID(st)))
      why = KoxOutputHeldText;
    else if (::faccessat(AT_FDCWD, Path.c_str(), W_OK, AT_EACCESS) != 0)
      why = std::strerror(errno);
    else if (LockedElsewhere(Path))
      why = KoxOutputHeldText;
  } else if (errno == ENOENT) {
    why = WhyNoNewFile(Path);
  } else {
    why = std::strerror(errno);
  }
  if (why.empty()) {
    auto* buffer = static_cast<unsigned char*>(KOFF(av_malloc)(kBufferSize));
    if (buffer) FContext = KOFF(avio_alloc_context)(buffer, kBufferSize, 1, this, nullptr, &Write, &Seek);
    if (!FContext) {
      KOFF(av_free)(buffer);
      why = std::strerror(ENOMEM);
    }
  }
  if (!why.empty()) Release();
  return why;
}

std::string TKoxRecordingOutput::Commit() {
  if (FFd >= 0) return "";
  if (!FRefusal.empty()) return FRefusal;
  if (FPath.empty() || FError < 0) return std::strerror(EBADF);
  // Opened without O_CREAT first: only a file that is not there is made
  // (and then known to be this recording's own).
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::open(FPath.c_str(), kFlags);
  for (int tries = 0; fd < 0 && errno == ENOENT && tries < 4; ++tries) {
    fd = ::open(FPath.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    FCreated = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(FPath.c_str(), kFlags);
  }
  std::string why;
  struct stat st;
  struct flock lock;
  if (fd < 0) {
    why = std::strerror(errno);
  } else if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // Something else took the name since the start.
    why = std::strerror(EINVAL);
  } else if (!HoldFile(FileID(st))) {
    // Another name of a file a recording here has open, where no lock may
    // tell.
    why = KoxOutputHeldText;
    FCreated = false;
  } else if (!OfdLock(fd, F_OFD_SETLK, lock) && !NoLocksHere(errno)) {
    if (errno == EAGAIN || errno == EACCES) {
      why = KoxOutputHeldText;
      // A file made here that another recording holds already is its own.
      FCreated = false;
    } else {
      why = std::strerror(errno);
    }
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
    why = std::strerror(errno);
  }
  if (why.empty()) {
    FFd = fd;
    const int64_t size = FSize, pos = FPos;
    FPos = 0;
    if (WriteAt(FHeld.data(), int(size)) < 0) why = std::strerror(errno);
    FPos = pos;
    FHeld = std::vector<uint8_t>();
    if (why.empty()) return "";
    FFd = -1;
  }
  LetFileGo();
  // A start that fails leaves no file of its own.
  if (FCreated) ::unlink(FPath.c_str());
  FCreated = false;
  if (fd >= 0) ::close(fd);
  FError = AVERROR(EIO);
  FRefusal = why;
  return why;
}

int TKoxRecordingOutput::WriteAt(const uint8_t* Buf, int Size) {
  size_t done = 0;
  while (done < size_t(Size)) {
    const ssize_t n = ::pwrite(FFd, Buf + done, size_t(Size) - done, off_t(FPos + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    done += size_t(n);
  }
  FPos += Size;
  FSize = std::max(FSize, FPos);
  return Size;
}

int TKoxRecordingOutput::Write(void* Opaque, uint8_t* Buf, int Size) {
  auto* self = static_cast<TKoxRecordingOutput*>(Opaque);
  if (self->FError < 0) return self->FError;
  if (Size <= 0) return 0;
  const size_t end = size_t(self->FPos) + size_t(Size);
  // Memory holds no more: the file is had now, as at the first packet.
  if (self->FFd < 0 && end > kMaxHeldBytes && !self->Commit().empty()) return self->FError;
  if (self->FFd >= 0) {
    if (self->WriteAt(Buf, Size) < 0) self->FError = AVERROR(errno);
    return self->FError < 0 ? self->FError : Size;
  }
  if (self->FHeld.size() < end) self->FHeld.resize(end);
  std::memcpy(self->FHeld.data() + self->FPos, Buf, size_t(Size));
  self->FPos = int64_t(end);
  self->FSize = std::max(self->FSize, self->FPos);
  return Size;
}

int64_t TKoxRecordingOutput::Seek(void* Opaque, int64_t Offset, int Whence) {
  auto* self = static_cast<TKoxRecordingOutput*>(Opaque);
  int64_t to;
  switch (Whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return self->FSize;
    case SEEK_SET:
      to = Offset;
      break;
    case SEEK_CUR:
      to = self->FPos + Offset;
      break;
    case SEEK_END:
      to = self->FSize + Offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  // Past what memory holds too: the write there has the file.
  if (to < 0) return AVERROR(EINVAL);
  self->FPos = to;
  return to;
}

Integer TKoxRecordingOutput::Close() {
  Integer status = 0;
  if (auto* pb = static_cast<AVIOContext*>(FContext)) {
    KOFF(avio_flush)(pb);
    status = pb->error;
    KOFF(av_freep)(&pb->buffer);
    KOFF(avio_context_free)(&pb);
    FContext = nullptr;
  }
  if (FFd >= 0) {
    // A file system that writes late (NFS) tells a failure only here.
    if (::close(FFd) != 0 && status >= 0) status = AVERROR(errno);
    FFd = -1;
  }
  Release();
  return status;
}

void TKoxRecordingOutput::Release() {
  if (FContext) {
    auto* pb = static_cast<AVIOContext*>(FContext);
    KOFF(av_freep)(&pb->buffer);
    KOFF(avio_context_free)(&pb);
    FContext = nullptr;
  }
  LetFileGo();
  if (!FPath.empty()) {
    TKoHeldNames& h = HeldNames();
    TKoxMutexLock lock(h.Lock);
    h.Paths.erase(FHeldName);
  }
  FPath.clear();
  FHeldName.clear();
  FHeld = std::vector<uint8_t>();
  FPos = FSize = 0;
  FError = 0;
  FRefusal.clear();
}

bool KoxRemoveUnheldRecording(const std::string& Path) {
  if (Path.empty()) return false;
  const int fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock lock;
  struct stat st;
  // Under the lock (where the file system has locks): no recording takes
  // it while it goes.
  const bool gone = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !HeldHere(Path, st) &&
                    (OfdLock(fd, F_OFD_SETLK, lock) || NoLocksHere(errno)) && ::unlink(Path.c_str()) == 0;
  ::close(fd);
  return gone;
}

}  // namespace kelvora::ffm
