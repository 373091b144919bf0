// Run-time library stand-in: byte streams (memory, byte vector, file). Sizes
// and positions are 64-bit. A stream object is used by one thread at a time;
// callers that share one guard it themselves. The memory the mapped streams
// keep for reuse is shared by all threads and let go on the timer thread.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "rtl/System.h"

namespace kelvora {

class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// Raised when a file cannot be created (a kind of open failure, so callers
// catching EFOpenError see both).
class EFCreateError : public EFOpenError {
public:
  using EFOpenError::EFOpenError;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };
using enum TSeekOrigin;

class TStream : public TObject {
public:
  // Reads up to Count bytes at the position; returns the bytes read (0 at or
  // past the end, -1 on a device error).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes Count bytes at the position; returns the bytes written (-1 on a
  // device error).
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Moves the position and returns the new one. Seeking past the end is
  // allowed; a negative result position raises EStreamError.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  virtual int64_t Size();
  // Truncates or extends; a position beyond the new end moves to the end.
  virtual void SetSize(int64_t NewSize);

  // Exactly Count bytes, or EReadError / EWriteError.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);

  // Copies Count bytes from Source's position; Count 0 copies the whole of
  // Source from its start. A short source raises EReadError. Returns the
  // bytes copied.
  int64_t CopyFrom(TStream* Source, int64_t Count);

  // Raw copies of trivially copyable values (host byte order).
  template <class T>
  void ReadData(T& Value) {
    static_assert(std::is_trivially_copyable_v<T>);
    ReadBuffer(&Value, sizeof(T));
  }
  template <class T>
  void WriteData(const T& Value) {
    static_assert(std::is_trivially_copyable_v<T>);
    WriteBuffer(&Value, sizeof(T));
  }
};

// A stream over a block of memory it does not manage; the base of the memory
// streams. Reads past the end return what is left.
class TCustomMemoryStream : public TStream {
public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return FSize; }

  void* Memory() const { return FMemory; }
  void SaveToStream(TStream* Stream);
  void SaveToFile(const std::string& FileName);

protected:
  void SetPointer(void* Ptr, int64_t Size) {
    FMemory = static_cast<uint8_t*>(Ptr);
    FSize = Size;
  }
  uint8_t* FMemory = nullptr;
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

// A growable memory stream. Writes past the end grow it (a gap left by a seek
// past the end reads as zeros); capacity grows geometrically.
class TMemoryStream : public TCustomMemoryStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  int64_t Write(const void* Buffer, int64_t Count) override;
  void SetSize(int64_t NewSize) override;
  // Empties the stream and releases its memory.
  virtual void Clear();
  int64_t Capacity() const { return FCapacity; }
  // Reserves at least NewCapacity bytes (never below the size).
  void SetCapacity(int64_t NewCapacity);

  // Replaces the contents with the whole of Stream (from its start).
  void LoadFromStream(TStream* Stream);
  void LoadFromFile(const std::string& FileName);

protected:
  // Makes room for NewCapacity bytes; the memory stream reallocates, a
  // derived class may keep the bytes elsewhere.
  virtual void Realloc(int64_t NewCapacity);
  int64_t FCapacity = 0;

private:
  // Size := NewSize; the new bytes before ZeroEnd read as zeros (the caller
  // writes the others).
  void GrowTo(int64_t NewSize, int64_t ZeroEnd);
};

// A memory stream whose large blocks are mapped from the system rather than
// taken from the allocator, and given back when the stream shrinks, clears
// or goes: the allocator keeps a large block it was given back (and raises
// its own mapping threshold to it), so buffers that grow to megabytes for a
// while would otherwise stay in the process after their owner is gone. A
// few megabytes of blocks up to 4 MiB let go within the last second are
// kept for the next stream that needs one, so that buffers emptied and
// filled with every packet do not fault in fresh pages each time; a timer
// on the rtl timer queue gives each back to the system when its second is
// up, whether or not any stream is used meanwhile. Small blocks come from
// the allocator as for any memory stream. Any thread.
class TMappedMemoryStream : public TMemoryStream {
public:
  // The smallest capacity that is mapped (the allocator's own default
  // threshold for mapping).
  static constexpr int64_t MapFrom = int64_t(128) << 10;

  TMappedMemoryStream() = default;
  ~TMappedMemoryStream() override;

  // Whether the memory is a mapping of its own.
  bool Mapped() const { return FMapped; }

  // The bytes of mappings let go and kept for reuse now.
  static int64_t KeptBytes();
  // Milliseconds of a monotonic clock.
  using TClock = int64_t (*)();
  // The clock kept mappings age by (nil: the steady clock), for tests; what
  // is kept when it changes goes at once.
  static void SetKeptClock(TClock Clock);
  // Tells the cache that its clock jumped: the timer looks at what is kept
  // now instead of at the time it worked out.
  static void KeptClockMoved();

protected:
  void Realloc(int64_t NewCapacity) override;

private:
  void Release();
  bool FMapped = false;
};

// Package shut-down, after the timer thread's: every mapping kept for
// reuse goes, and none is kept from then on.
void KoxStreamsShutdown();

// A memory stream over a byte vector that the caller can reach. The vector's
// size is the stream's size; after changing the vector directly, the stream
// follows it (the position stays, and may then lie past the end).
class TBytesStream : public TMemoryStream {
public:
  explicit TBytesStream(std::vector<uint8_t> Bytes = {});
  ~TBytesStream() override;

  std::vector<uint8_t>& Bytes() { return FBytes; }

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;
  void Clear() override;

protected:
  void Realloc(int64_t NewCapacity) override;

private:
  void Sync() { SetPointer(FBytes.data(), static_cast<int64_t>(FBytes.size())); }
  std::vector<uint8_t> FBytes;
};

// File open modes: the access in the low bits, share flags (accepted, not
// enforced on Linux), or fmCreate to create or truncate.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFF00;

// A stream on a file. Opening failures raise EFOpenError (EFCreateError for
// fmCreate) naming the file.
class TFileStream : public TStream {
public:
  TFileStream(const std::string& FileName, uint16_t Mode);
  ~TFileStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

private:
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace kelvora
