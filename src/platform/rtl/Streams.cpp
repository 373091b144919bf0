#include "rtl/Streams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "rtl/Timers.h"

namespace kelvora {

namespace {

// Bounds one chunk of CopyFrom and of file reads/writes (a single read(2)
// returns at most about 2 GiB on Linux anyway).
constexpr int64_t kCopyChunk = 1 << 20;

int64_t SeekTarget(int64_t Offset, TSeekOrigin Origin, int64_t Position, int64_t Size) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? Position : Size;
  if ((Offset > 0 && base > std::numeric_limits<int64_t>::max() - Offset) || base + Offset < 0)
    throw EStreamError("Invalid stream position");
  return base + Offset;
}

}  // namespace

// ---- TStream ----

int64_t TStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError(ClassName() + " cannot change its size"); }

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count < 0) throw EReadError("Stream read error");
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    int64_t n = Read(p, Count);
    if (n <= 0) throw EReadError("Stream read error");
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count < 0) throw EWriteError("Stream write error");
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    int64_t n = Write(p, Count);
    if (n <= 0) throw EWriteError("Stream write error");
    p += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream* Source, int64_t Count) {
  if (!Source) throw EStreamError("CopyFrom: no source stream");
  if (Count < 0) throw EStreamError("CopyFrom: negative count");
  if (Count == 0) {
    Source->SetPosition(0);
    Count = Source->Size();
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(Count, kCopyChunk)));
  int64_t left = Count;
  while (left > 0) {
    int64_t n = std::min(left, kCopyChunk);
    Source->ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return Count;
}

// ---- TCustomMemoryStream ----

int64_t TCustomMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition >= FSize) return 0;
  int64_t n = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, FMemory + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  FPosition = SeekTarget(Offset, Origin, FPosition, FSize);
  return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream* Stream) {
  if (FSize > 0) Stream->WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream file(FileName, fmCreate);
  SaveToStream(&file);
}

// ---- TMemoryStream ----

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::Realloc(int64_t NewCapacity) {
  if (NewCapacity == 0) {
    std::free(FMemory);
    FMemory = nullptr;
    FCapacity = 0;
    return;
  }
  if (static_cast<uint64_t>(NewCapacity) > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  void* p = std::realloc(FMemory, static_cast<size_t>(NewCapacity));
  if (!p) throw std::bad_alloc();
  FMemory = static_cast<uint8_t*>(p);
  FCapacity = NewCapacity;
}

void TMemoryStream::SetCapacity(int64_t NewCapacity) {
  NewCapacity = std::max(NewCapacity, FSize);
  if (NewCapacity != FCapacity) Realloc(NewCapacity);
}

void TMemoryStream::GrowTo(int64_t NewSize, int64_t ZeroEnd) {
  if (NewSize > FCapacity) {
    // Geometric growth keeps a run of small writes linear overall.
    int64_t grown = FCapacity > std::numeric_limits<int64_t>::max() / 2 ? NewSize : FCapacity * 2;
    Realloc(std::max({NewSize, grown, int64_t{256}}));
  }
  // Bytes between the old end and the new one read as zeros, also when a
  // seek past the end left a gap.
  ZeroEnd = std::min(ZeroEnd, NewSize);
  if (ZeroEnd > FSize) std::memset(FMemory + FSize, 0, static_cast<size_t>(ZeroEnd - FSize));
  FSize = NewSize;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  if (FPosition > std::numeric_limits<int64_t>::max() - Count) return 0;
  int64_t end = FPosition + Count;
  // Only a gap before the position needs zeros: the rest is written at once
  // (streams of whole video frames grow by megabytes a second).
  if (end > FSize) GrowTo(end, FPosition);
  std::memcpy(FMemory + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("Invalid stream size");
  if (NewSize > FSize)
    GrowTo(NewSize, NewSize);
  else
    FSize = NewSize;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  FSize = 0;
  FPosition = 0;
  Realloc(0);
}

void TMemoryStream::LoadFromStream(TStream* Stream) {
  Stream->SetPosition(0);
  int64_t count = Stream->Size();
  FPosition = 0;
  FSize = 0;
  SetSize(count);
  if (count > 0) Stream->ReadBuffer(FMemory, count);
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&file);
}

// ---- TMappedMemoryStream ----

namespace {

int64_t PageRounded(int64_t Count) {
  static const int64_t page = std::max<long>(::sysconf(_SC_PAGESIZE), 4096);
  if (Count > std::numeric_limits<int64_t>::max() - page) throw std::bad_alloc();
  return (Count + page - 1) / page * page;
}

// Mappings let go a moment ago, kept for the next buffer that needs one: a
// buffer emptied and filled again with each packet or read would otherwise
// have the system zero fresh pages every time. Only blocks of a frame's or a
// read's size are kept, a few megabytes in all, and none past a second: a
// timer on the rtl timer queue wakes when the oldest comes of age, so what a
// server kept leaves the process also when nothing else happens. Where no
// timer can be had (the timer thread is shut down) nothing is kept.
//
// Lock order: FLock, then the timer queue's locks. The timer's callback runs
// on the timer thread with no lock held, and nothing here waits for it.
class TMappingCache {
public:
  static constexpr int64_t kBlockMax = int64_t(4) << 20;
  static constexpr int64_t kTotalMax = int64_t(32) << 20;
  static constexpr int64_t kAgeMs = 1000;

  // A kept mapping of at least Length bytes and at most twice as many (its
  // length in Got), or null.
  void* Take(int64_t Length, int64_t& Got) {
    std::vector<TBlock> expired;
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(FLock);
      ExpireLocked(expired);
      size_t best = FBlocks.size();
      for (size_t i = 0; i < FBlocks.size(); ++i) {
        const int64_t l = FBlocks[i].Length;
        if (l >= Length && l <= 2 * Length && (best == FBlocks.size() || l < FBlocks[best].Length)) best = i;
      }
      if (best < FBlocks.size()) {
        p = FBlocks[best].Memory;
        Got = FBlocks[best].Length;
        FTotal -= Got;
        FBlocks.erase(FBlocks.begin() + static_cast<long>(best));
      }
    }
    Unmap(expired);
    return p;
  }
  // Keeps the mapping for reuse, or unmaps it.
  void Give(void* Memory, int64_t Length) {
    std::vector<TBlock> expired;
    {
      std::lock_guard<std::mutex> lock(FLock);
      ExpireLocked(expired);
      if (Length <= kBlockMax) {
        // Room is made from the oldest.
        while (!FBlocks.empty() && FTotal + Length > kTotalMax) {
          FTotal -= FBlocks.front().Length;
          expired.push_back(FBlocks.front());
          FBlocks.erase(FBlocks.begin());
        }
        if (FTotal + Length <= kTotalMax) {
          FBlocks.push_back({Memory, Length, FClock()});
          FTotal += Length;
          Memory = nullptr;
          // Blocks come of age in the order given: a timer armed for an
          // older one is armed early enough.
          if (!FArmed && !ArmLocked()) LetAllGoLocked(expired);
        }
      }
    }
    if (Memory) ::munmap(Memory, static_cast<size_t>(Length));
    Unmap(expired);
  }

  int64_t KeptBytes() {
    std::lock_guard<std::mutex> lock(FLock);
    return FTotal;
  }
  // Ages read on the old clock mean nothing on the new one: what is kept
  // goes.
  void SetClock(TMappedMemoryStream::TClock Clock) {
    std::vector<TBlock> expired;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FClock = Clock ? Clock : SteadyMs;
      LetAllGoLocked(expired);
    }
    Unmap(expired);
  }
  // The timer looks at once rather than at the moment it worked out.
  void ClockMoved() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FArmed && FTimer != 0) FQueue.ChangeTimer(FTimer, 0, 0);
  }
  // Everything kept goes; called once the timer thread is down, so nothing
  // is kept after it.
  void Shutdown() {
    std::vector<TBlock> expired;
    {
      std::lock_guard<std::mutex> lock(FLock);
      LetAllGoLocked(expired);
    }
    Unmap(expired);
  }

private:
  struct TBlock {
    void* Memory;
    int64_t Length;
    int64_t At;  // ms on FClock
  };
  static int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Blocks are kept in the order they were given.
  void ExpireLocked(std::vector<TBlock>& Expired) {
    const int64_t now = FClock();
    size_t n = 0;
    while (n < FBlocks.size() && now - FBlocks[n].At >= kAgeMs) {
      FTotal -= FBlocks[n].Length;
      Expired.push_back(FBlocks[n++]);
    }
    FBlocks.erase(FBlocks.begin(), FBlocks.begin() + static_cast<long>(n));
  }
  // The timer is armed again (or made, after a shut-down of the timer
  // thread) for the next block kept.
  void LetAllGoLocked(std::vector<TBlock>& Expired) {
    Expired.insert(Expired.end(), FBlocks.begin(), FBlocks.end());
    FBlocks.clear();
    FTotal = 0;
    FArmed = false;
  }
  // Arms the timer for when the oldest block comes of age; false when no
  // timer can be had.
  bool ArmLocked() {
    const int64_t left = std::clamp<int64_t>(FBlocks.front().At + kAgeMs - FClock(), 0, kAgeMs);
    const auto due = static_cast<uint32_t>(left);
    if (FTimer != 0 && !FQueue.ChangeTimer(FTimer, due, 0)) {
      // The timer thread was shut down (and may have started again since).
      FQueue.DeleteTimer(FTimer, false);
      FTimer = 0;
    }
    if (FTimer == 0) FTimer = FQueue.CreateTimer([this] { OnTimer(); }, due, 0);
    FArmed = FTimer != 0;
    return FArmed;
  }
  // On the timer thread.
  void OnTimer() {
    std::vector<TBlock> expired;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FArmed = false;
      ExpireLocked(expired);
      if (!FBlocks.empty() && !ArmLocked()) LetAllGoLocked(expired);
    }
    Unmap(expired);
  }
  // Outside the lock: unmapping megabytes takes a while.
  static void Unmap(const std::vector<TBlock>& Blocks) {
    for (const TBlock& b : Blocks) ::munmap(b.Memory, static_cast<size_t>(b.Length));
  }

  std::mutex FLock;
  std::vector<TBlock> FBlocks;                    // guarded by FLock
  int64_t FTotal = 0;                             // guarded by FLock
  TMappedMemoryStream::TClock FClock = SteadyMs;  // guarded by FLock
  TTimerQueue FQueue;
  TTimerHandle FTimer = 0;  // guarded by FLock
  bool FArmed = false;      // guarded by FLock
};

// Never destroyed: streams may be let go during the static destructors.
TMappingCache& MappingCache() {
  static TMappingCache* cache = new TMappingCache;
  return *cache;
}

// A mapping of at least Length bytes (page-rounded), kept or new; its length
// in Got.
void* MapAtLeast(int64_t Length, int64_t& Got) {
  if (void* p = MappingCache().Take(Length, Got)) return p;
  void* p = ::mmap(nullptr, static_cast<size_t>(Length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  Got = Length;
  return p;
}

}  // namespace

int64_t TMappedMemoryStream::KeptBytes() { return MappingCache().KeptBytes(); }

void TMappedMemoryStream::SetKeptClock(TClock Clock) { MappingCache().SetClock(Clock); }

void TMappedMemoryStream::KeptClockMoved() { MappingCache().ClockMoved(); }

void KoxStreamsShutdown() { MappingCache().Shutdown(); }

TMappedMemoryStream::~TMappedMemoryStream() { Release(); }

void TMappedMemoryStream::Release() {
  if (FMapped)
    MappingCache().Give(FMemory, FCapacity);
  else
    std::free(FMemory);
  FMemory = nullptr;
  FCapacity = 0;
  FMapped = false;
}

void TMappedMemoryStream::Realloc(int64_t NewCapacity) {
  if (NewCapacity == 0) {
    Release();
    return;
  }
  if (static_cast<uint64_t>(NewCapacity) > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  // The bytes worth keeping: the content, which every caller fits into the
  // new capacity.
  const int64_t keep = std::min(FSize, NewCapacity);
  if (NewCapacity < MapFrom) {
    if (!FMapped) {
      TMemoryStream::Realloc(NewCapacity);
      return;
    }
    void* p = std::malloc(static_cast<size_t>(NewCapacity));
    if (!p) throw std::bad_alloc();
    if (keep > 0) std::memcpy(p, FMemory, static_cast<size_t>(keep));
    MappingCache().Give(FMemory, FCapacity);
    FMemory = static_cast<uint8_t*>(p);
    FCapacity = NewCapacity;
    FMapped = false;
    return;
  }
  const int64_t length = PageRounded(NewCapacity);
  if (FMapped && length == FCapacity) return;
  void* p = nullptr;
  int64_t got = length;
  if (FMapped && (length < FCapacity || !(p = MappingCache().Take(length, got)))) {
    // The kernel moves the pages: nothing is copied, only the new ones are
    // faulted in, and a shrink gives the tail back at once.
    got = length;
    p = ::mremap(FMemory, static_cast<size_t>(FCapacity), static_cast<size_t>(length), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else if (FMapped) {
    // A kept mapping has its pages already.
    std::memcpy(p, FMemory, static_cast<size_t>(keep));
    MappingCache().Give(FMemory, FCapacity);
  } else {
    p = MapAtLeast(length, got);
    if (keep > 0) std::memcpy(p, FMemory, static_cast<size_t>(keep));
    std::free(FMemory);
  }
  FMemory = static_cast<uint8_t*>(p);
  // The whole pages are the capacity: growth within them needs no call.
  FCapacity = got;
  FMapped = true;
}

// ---- TBytesStream ----

TBytesStream::TBytesStream(std::vector<uint8_t> Bytes) : FBytes(std::move(Bytes)) { Sync(); }

TBytesStream::~TBytesStream() {
  // The vector owns the bytes, not the memory stream's allocator.
  FMemory = nullptr;
}

void TBytesStream::Realloc(int64_t NewCapacity) {
  if (NewCapacity > static_cast<int64_t>(FBytes.size())) FBytes.reserve(static_cast<size_t>(NewCapacity));
  FCapacity = static_cast<int64_t>(FBytes.capacity());
  Sync();
}

int64_t TBytesStream::Read(void* Buffer, int64_t Count) {
  Sync();
  return TCustomMemoryStream::Read(Buffer, Count);
}

int64_t TBytesStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  Sync();
  return TCustomMemoryStream::Seek(Offset, Origin);
}

int64_t TBytesStream::Size() {
  Sync();
  return FSize;
}

int64_t TBytesStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  Sync();
  if (FPosition > std::numeric_limits<int64_t>::max() - Count) return 0;
  int64_t end = FPosition + Count;
  if (end > FSize) FBytes.resize(static_cast<size_t>(end));  // zero-fills a gap
  Sync();
  std::memcpy(FMemory + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

void TBytesStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("Invalid stream size");
  FBytes.resize(static_cast<size_t>(NewSize));
  Sync();
  if (FPosition > FSize) FPosition = FSize;
}

void TBytesStream::Clear() {
  FBytes.clear();
  FBytes.shrink_to_fit();
  FPosition = 0;
  Sync();
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : FFileName(FileName) {
  bool create = (Mode & fmCreate) == fmCreate;
  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    switch (Mode & 3) {
      case fmOpenWrite:
        flags |= O_WRONLY;
        break;
      case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
      default:
        flags |= O_RDONLY;
        break;
    }
  }
  do {
    FHandle = ::open(FileName.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) {
    std::string reason = std::strerror(errno);
    if (create) throw EFCreateError("Cannot create file \"" + FileName + "\". " + reason);
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + reason);
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

namespace {
// Moves Count bytes with read or write, across short transfers and
// interruptions; returns the bytes moved, or -1 when none could be.
template <class TPtr, class TOp>
int64_t TransferAll(TPtr Buffer, int64_t Count, TOp Op) {
  if (Count <= 0) return 0;
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = Op(Buffer + done, static_cast<size_t>(std::min(Count - done, kCopyChunk * 1024)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}
}  // namespace

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  return TransferAll(static_cast<uint8_t*>(Buffer), Count,
                     [this](uint8_t* p, size_t n) { return ::read(FHandle, p, n); });
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  return TransferAll(static_cast<const uint8_t*>(Buffer), Count,
                     [this](const uint8_t* p, size_t n) { return ::write(FHandle, p, n); });
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
  if (r < 0) throw EStreamError("Cannot seek in \"" + FFileName + "\": " + std::strerror(errno));
  return r;
}

int64_t TFileStream::Size() {
  struct stat st;
  if (::fstat(FHandle, &st) != 0) throw EStreamError("Cannot read the size of \"" + FFileName + "\"");
  return st.st_size;
}

void TFileStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("Invalid stream size");
  int rc;
  do {
    rc = ::ftruncate(FHandle, static_cast<off_t>(NewSize));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw EStreamError("Cannot change the size of \"" + FFileName + "\": " + std::strerror(errno));
  if (Position() > NewSize) Seek(0, soEnd);
}

}  // namespace kelvora
