// A recording's output file, written through FFmpeg's I/O with callbacks of
// its own, so that the file is touched only once something is recorded and
// then it is that same file that is written (its owner, mode, links, mount,
// ACLs and extended attributes stay).
//
// Until Commit what the muxer writes (its header) is kept in memory; Commit
// (the first packet is in, or what is held would pass 16 MiB) opens the
// file without truncating it, holds it by what it is (device and inode, so
// that its other names are held too), takes its lock, and only then
// truncates it and writes those bytes; from then on writes and seeks go
// straight to the file. A name is held from Open to Close in this process (a
// registry of paths, and of the files open), and once the file is open, by
// an advisory lock on it (an OFD lock: it also holds between two opens in
// one process) that other processes see: a second recording to a held name
// or file is refused with KoxOutputHeldText. On a file system that takes no
// lock the file is written without one, held within this process only, by
// name and by device and inode (two mounts of one network export may show
// one file as two files there, and are then not told apart).
//
// Threads: one at a time (the engine's lock); the registry has its own.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "rtl/System.h"

namespace kelvora::ffm {

// Why a name cannot be recorded to: another recording holds it.
extern const char* const KoxOutputHeldText;

// A file by what it is, whatever its names: its device and inode.
struct TKoxFileID {
  uint64_t Dev = 0, Ino = 0;
  auto operator<=>(const TKoxFileID&) const = default;
};

class TKoxRecordingOutput {
public:
  TKoxRecordingOutput() = default;
  TKoxRecordingOutput(const TKoxRecordingOutput&) = delete;
  TKoxRecordingOutput& operator=(const TKoxRecordingOutput&) = delete;
  // Close.
  ~TKoxRecordingOutput();

  // Holds Path (absolute, links followed, a regular file or none yet) when
  // it could be written, touching nothing, and makes the I/O context; ""
  // then, else why not (the system's words, or KoxOutputHeldText).
  std::string Open(const std::string& Path);
  // The AVIOContext (for the output's pb) Open made; nil before.
  void* IOContext() const { return FContext; }
  // The file takes what was written so far; "" or why not (nothing more is
  // written then, and a file it made is gone again). Writes past what memory
  // holds call it themselves.
  std::string Commit();
  // Why Commit failed ("" : it did not), for the failed write that called it.
  const std::string& Refusal() const { return FRefusal; }
  bool Committed() const { return FFd >= 0; }
  // The file is written, and Commit made it (it was not there).
  bool Created() const { return FCreated; }
  // FFmpeg's buffer written out, the file closed, the context freed and the
  // name let go; FFmpeg's status of the first write that failed (or of the
  // close), 0 when none. A second call does nothing and gives 0.
  Integer Close();

private:
  static int Write(void* Opaque, uint8_t* Buf, int Size);
  static int64_t Seek(void* Opaque, int64_t Offset, int Whence);
  int WriteAt(const uint8_t* Buf, int Size);
  void Release();
  // Holds the file open as ID in the registry; false when a recording here
  // holds it already.
  bool HoldFile(const TKoxFileID& ID);
  void LetFileGo();

  std::string FPath;  // held while not empty, under FHeldName
  std::string FHeldName;
  void* FContext = nullptr;
  int FFd = -1;
  TKoxFileID FFileID;  // held in the registry while FHoldsFile
  bool FHoldsFile = false;
  bool FCreated = false;
  // The stream's bytes while no file is open, and the position and size of
  // the stream (in memory or in the file).
  std::vector<uint8_t> FHeld;
  int64_t FPos = 0, FSize = 0;
  // The first failure of a write (an AVERROR): writes fail from then on.
  int FError = 0;
  std::string FRefusal;
};

// Removes the file at Path unless a recording holds it (here or in another
// process); whether it went.
bool KoxRemoveUnheldRecording(const std::string& Path);

}  // namespace kelvora::ffm
