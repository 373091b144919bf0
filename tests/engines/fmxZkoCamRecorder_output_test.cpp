// The recorder's output file: touched only once a packet exists (or its
// bytes outgrow memory), then that same file written in place (owner, mode,
// links, attributes and mounts stay), nothing left behind by a recording
// that gets nothing, fails to start or dies at any moment, what a recording
// recorded kept through a start-over and where the file system takes no
// lock, and a name or a file (under another link) another recording holds
// refused. Recordings run on a clock the test advances; what was written is
// read back with ffprobe.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "encode_support.h"
#include "engines/fmxZkoCamRecorder.h"
#include "engines/fmxZkoFFMpeg.h"
#include "rtl/Guid.h"
#include "rtl/Streams.h"
#include "step_clock.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

namespace fs = std::filesystem;

const TGUID kGuid = StringToGUID("{11111111-2222-3333-4444-555555555555}");

// A recorder of gray frames (320x240 unless set) from a source double, with
// mono sound at 44100 Hz from another when asked, on a clock of its own;
// usable in a child process too.
struct TLoneRecorder {
  explicit TLoneRecorder(bool WithSound = false) : SoundRate(WithSound ? 44100 : 0) {
    Recorder->SetEncodeClock(&Clock);
    Recorder->SetVideoSource(Source);
    if (WithSound)
      Recorder->SetAudioSource(SoundSource);
    else
      Recorder->SetUseAudio(false);
    Recorder->OnError = [this](TObject*, Integer Code, const std::string& Text) {
      std::lock_guard<std::mutex> l(Lock);
      Reports.emplace_back(Code, Text);
    };
  }
  ~TLoneRecorder() {
    Recorder->Free();
    Source->Free();
    SoundSource->Free();
  }
  bool Start(const std::string& File) {
    Recorder->SetOutputFileName(File);
    Clock.Restart();
    Advanced = 0;
    Recorder->SetActive(true);
    return Recorder->IsRecording();
  }
  // A frame at the tick that ran last and at each of the Ticks after it,
  // or until Enough holds (checked after each tick); false when a tick did
  // not come.
  bool Frames(Int64 Ticks, const std::function<bool()>& Enough = nullptr) {
    if (!PumpUntil([&] { return Clock.Entries() >= 1 + Advanced; })) return false;
    TKoxBitmap img(Width, Height);
    img.FillData(90);
    Recorder->RecorderGetImage(Source, &img, kGuid, 0);
    if (SoundRate > 0) Sound(SoundRate);
    for (Int64 k = 1; k <= Ticks && !(Enough && Enough()); ++k) {
      Recorder->RecorderGetImage(Source, &img, kGuid, 0);
      if (SoundRate > 0) Sound(SoundRate);
      Clock.Advance();
      ++Advanced;
      if (!PumpUntil([&] { return Clock.Entries() >= 1 + Advanced || !Recorder->Active(); })) return false;
    }
    return true;
  }
  // A frame period of mono sound at Rate.
  void Sound(Integer Rate) {
    const std::vector<int16_t> pcm = Sine(Rate / 25, 1, Rate, SoundAt);
    SoundAt += Rate / 25;
    TMemoryStream stream;
    stream.Write(pcm.data(), Integer(pcm.size() * 2));
    stream.Seek(0, soBeginning);
    Recorder->RecorderGetAudio(SoundSource, &stream, Integer(stream.Size()), kGuid, 0, 0, 40, Rate, kobps16,
                               1);
  }
  // The running encode thread has had a frame (a new one, after a start-over, has not).
  bool HadFrame() {
    TKoxSafeLock lock(Recorder->EncodeCriticalSection());
    return Recorder->EncodeThread() && Recorder->EncodeThread()->FirstFrameReceived();
  }
  std::vector<std::pair<Integer, std::string>> TakeReports() {
    std::lock_guard<std::mutex> l(Lock);
    return std::exchange(Reports, {});
  }

  StepClock Clock;
  Int64 Advanced = 0;  // ticks let go since the start
  Integer Width = 320, Height = 240;
  Integer SoundRate;  // 0: no sound
  long SoundAt = 0;   // samples delivered
  TKoMediaSource* Source = new TKoMediaSource(nullptr);
  TKoMediaSource* SoundSource = new TKoMediaSource(nullptr);
  TKoCamRecorder* Recorder = new TKoCamRecorder(nullptr);
  std::mutex Lock;
  std::vector<std::pair<Integer, std::string>> Reports;  // guarded by Lock
};

// A new, empty folder of the test run (also in its children: the name is
// fixed).
std::string FreshFolder(const std::string& Name) {
  const std::string folder = TestFolder() + "/" + Name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::string HeldReason(const std::string& File) {
  return "ffmpeg: Could not open \"" + File + "\": another recording is writing it";
}

class RecorderOutputThreads : public ::testing::Test {
protected:
  void SetUp() override {
    if (!IsSupportedFFmpegLibs()) GTEST_SKIP() << "FFmpeg is not loadable";
  }
};

struct TKeptAttributes {
  const char* Name;
  mode_t Mode;
  bool OtherOwner;  // owned by 65534:65534 (needs root to give away)
  bool Xattr;       // a user extended attribute (where the file system keeps them)
};

// A file that was there is written in place: the same file, its owner,
// group and mode, its second hard link (which shows the recording too) and
// its extended attributes stay.
TEST_F(RecorderOutputThreads, AFileThatWasThereKeepsItsOwnerModeLinksAndAttributes) {
  const TKeptAttributes cases[] = {
      {"another owner, a second link", 0640, true, false},
      {"mode 0600, an extended attribute, a second link", 0600, false, true},
  };
  for (const TKeptAttributes& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.OtherOwner && ::geteuid() != 0) {
      std::printf("skipped \"%s\": giving a file away needs root\n", c.Name);
      continue;
    }
    const std::string folder = FreshFolder("attrs");
    const std::string file = folder + "/out.mp4", other = folder + "/other.mp4";
    WriteText(file, "keep me");
    ASSERT_EQ(::chmod(file.c_str(), c.Mode), 0);
    if (c.OtherOwner) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    bool xattr = false;
    if (c.Xattr) {
      xattr = ::setxattr(file.c_str(), "user.kelvora", "kept", 4, 0) == 0;
      if (!xattr) std::printf("no extended attribute checked: %s\n", std::strerror(errno));
    }
    ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    TLoneRecorder r;
    ASSERT_TRUE(r.Start(file));
    ASSERT_TRUE(r.Frames(5));
    r.Recorder->SetActive(false);
    EXPECT_EQ(r.TakeReports().size(), 0u);

    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(DecodedVideoFrames(file), 6);
    EXPECT_EQ(DecodedVideoFrames(other), 6) << "the other link shows the recording";
    if (xattr) {
      char value[8] = {};
      EXPECT_EQ(::getxattr(file.c_str(), "user.kelvora", value, sizeof value), 4);
      EXPECT_STREQ(value, "kept");
    }
    EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"other.mp4", "out.mp4"}));
  }
}

// A file another file is bind-mounted over is written (a rename over it
// would fail with EBUSY). Runs in a child: the mount is its own.
TEST_F(RecorderOutputThreads, ABindMountedFileIsRecorded) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  const std::string folder = FreshFolder("bind");
  const std::string source = folder + "/source.mp4", file = folder + "/out.mp4";
  ExpectInChild([&] {
    WriteText(source, "keep me");
    WriteText(file, "");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("no bind mount: ") + std::strerror(errno);
    std::string failure;
    {
      TLoneRecorder r;
      Check(failure, "recording at the start", true, r.Start(file));
      Check(failure, "frames", true, r.Frames(5));
      r.Recorder->SetActive(false);
      const auto reports = r.TakeReports();
      Check(failure, "reports", size_t(0), reports.size());
      if (!reports.empty()) failure += reports[0].second + "; ";
    }
    Check(failure, "frames through the mount", 6L, DecodedVideoFrames(file));
    Check(failure, "frames in the mounted file", 6L, DecodedVideoFrames(source));
    return failure;
  });
}

struct TNoNewFile {
  const char* Name;
  bool ReadOnlyFolder;  // the folder takes no new file (written as nobody when run as root)
  size_t NameLength;    // of the output's name
  Int64 Frames;         // 0: nothing is recorded
};

// Where no file beside the output can be made (a folder that refuses new
// files, a name as long as a name may be), a recording that gets nothing
// leaves the earlier file's bytes, and one that gets frames writes it.
// Each case runs in a child, which takes the uid of nobody when run as root
// (root writes into any folder).
TEST_F(RecorderOutputThreads, WhereNoNewFileCanBeMadeNothingRecordedKeepsTheFileThere) {
  const TNoNewFile cases[] = {
      {"a folder that refuses new files, nothing recorded", true, 7, 0},
      {"a folder that refuses new files, frames recorded", true, 7, 5},
      {"a name as long as a name may be, nothing recorded", false, 255, 0},
  };
  // nobody reaches the folders of the run.
  ASSERT_EQ(::chmod(TestFolder().c_str(), 0711), 0);
  int n = 0;
  for (const TNoNewFile& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string folder = FreshFolder("nonew" + std::to_string(++n));
    std::string name(c.NameLength - 4, 'n');
    const std::string file = folder + "/" + name + ".mp4";
    WriteText(file, "keep me");
    const bool asNobody = c.ReadOnlyFolder && ::geteuid() == 0;
    if (asNobody) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    if (c.ReadOnlyFolder) {
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    ExpectInChild([&] {
      if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        return std::string("cannot become nobody: ") + std::strerror(errno);
      // The sanitizers read this process's own /proc files.
      if (asNobody) ::prctl(PR_SET_DUMPABLE, 1);
      std::string failure;
      TLoneRecorder r;
      Check(failure, "recording at the start", true, r.Start(file));
      if (c.Frames > 0) Check(failure, "frames", true, r.Frames(c.Frames));
      r.Recorder->SetActive(false);
      const auto reports = r.TakeReports();
      if (c.Frames > 0 && !reports.empty()) failure += "report: " + reports[0].second + "; ";
      return failure;
    });
    EXPECT_EQ(FolderNames(folder), std::vector<std::string>{fs::path(file).filename()});
    if (c.Frames > 0) {
      EXPECT_EQ(DecodedVideoFrames(file), c.Frames + 1);
    } else {
      EXPECT_EQ(FileText(file), "keep me");
    }
    ::chmod(folder.c_str(), 0755);
  }
}

struct TDeath {
  const char* Name;
  Int64 Frames;      // frames before the death (-1: until the file is written)
  bool FileWritten;  // the first packet reached the file before the death
};

// A recording killed at any moment leaves no file of its own beside the
// output: before its first packet (no frame yet, or frames still in x264's
// look-ahead) the folder is as it was, the earlier file's bytes too; after
// it only the output is there.
TEST_F(RecorderOutputThreads, ADeathAtAnyMomentLeavesNoHiddenFile) {
  const TDeath cases[] = {
      {"before the first frame", 0, false},
      {"frames in the encoder's look-ahead", 5, false},
      {"after the first packet", -1, true},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int n = 0;
  for (const TDeath& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string folder = FreshFolder("death" + std::to_string(++n));
    const std::string file = folder + "/out.mp4";
    WriteText(file, "keep me");
    EXPECT_EXIT(
        {
          TLoneRecorder r;
          bool ok = r.Start(file);
          if (ok && c.Frames > 0) ok = r.Frames(c.Frames);
          if (ok && c.Frames < 0) ok = r.Frames(400, [&] { return FileText(file) != "keep me"; });
          // The moment is the one asked for.
          if (ok && (FileText(file) != "keep me") != c.FileWritten) ok = false;
          if (ok) ::kill(::getpid(), SIGKILL);
          std::fprintf(stderr, "child failed: the moment was not reached\n");
          std::exit(1);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"out.mp4"});
    if (!c.FileWritten) {
      EXPECT_EQ(FileText(file), "keep me");
    }
  }
}

// A recording in another process: this test program started again to run
// only DISABLED_HoldsARecording, which records into File until the file is
// written, says so on a pipe and holds the file until Release closes the
// other pipe.
class TOtherProcessRecording {
public:
  explicit TOtherProcessRecording(const std::string& File) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    std::vector<std::string> env{"KELVORA_HOLD_FILE=" + File, "KELVORA_HOLD_FDS=" + std::to_string(ready[1]) +
                                                                  " " + std::to_string(release[0])};
    // Not a shard of this run: the one test runs whatever shard it is in.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "GTEST_", 6) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      // Only system calls between the fork and the exec.
      ::close(ready[0]);
      ::close(release[1]);
      const char* argv[] = {"test", "--gtest_filter=RecorderOutputHolder.DISABLED_HoldsARecording",
                            "--gtest_also_run_disabled_tests", "--gtest_brief=1", nullptr};
      ::execve("/proc/self/exe", const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    ::close(release[0]);
    FRelease = release[1];
    char byte = 0;
    FHolding = FPid > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 1;
    ::close(ready[0]);
  }
  ~TOtherProcessRecording() { (void)Release(); }
  bool Holding() const { return FHolding; }
  // Lets the recording stop; whether it ended well.
  bool Release() {
    if (FRelease >= 0) ::close(FRelease);
    FRelease = -1;
    int status = 0;
    const bool ended = FPid > 0 && ::waitpid(FPid, &status, 0) == FPid;
    FPid = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

private:
  pid_t FPid = -1;
  int FRelease = -1;
  bool FHolding = false;
};

// The other process's side of TOtherProcessRecording.
TEST(RecorderOutputHolder, DISABLED_HoldsARecording) {
  const char* file = std::getenv("KELVORA_HOLD_FILE");
  const char* fds = std::getenv("KELVORA_HOLD_FDS");
  ASSERT_TRUE(file && fds);
  int ready = -1, release = -1;
  ASSERT_EQ(std::sscanf(fds, "%d %d", &ready, &release), 2);
  TLoneRecorder r;
  ASSERT_TRUE(r.Start(file));
  // Until the first packet is in the file.
  struct stat st {};
  ASSERT_TRUE(r.Frames(400, [&] { return ::stat(file, &st) == 0 && st.st_size > 0; }));
  char byte = 1;
  ASSERT_EQ(::write(ready, &byte, 1), 1);
  (void)!::read(release, &byte, 1);
  r.Recorder->SetActive(false);
  EXPECT_EQ(r.TakeReports().size(), 0u);
}

struct THeld {
  const char* Name;
  Int64 Frames;               // recorded by the first recording before the second starts (0: none)
  bool OtherProcess;          // the first recording runs in another process (and has written)
  bool LinkedFolder = false;  // the second names the file through a link to its folder
};

// A second recording to a name the first one holds is refused at its start,
// with a reason naming the file, whether the first has written yet or not,
// in this process or in another; the first goes on into the file.
TEST_F(RecorderOutputThreads, ASecondRecordingToAHeldNameIsRefused) {
  const THeld cases[] = {
      {"this process, before the first packet", 0, false},
      {"this process, after frames", 5, false},
      {"another process, after its first packet", 0, true},
      {"this process, the name through a linked folder", 0, false, true},
  };
  int n = 0;
  for (const THeld& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string folder = FreshFolder("held" + std::to_string(++n));
    const std::string file = folder + "/out.mp4";
    std::unique_ptr<TLoneRecorder> first;
    std::unique_ptr<TOtherProcessRecording> other;
    if (c.OtherProcess) {
      other = std::make_unique<TOtherProcessRecording>(file);
      ASSERT_TRUE(other->Holding());
    } else {
      first = std::make_unique<TLoneRecorder>();
      ASSERT_TRUE(first->Start(file));
      if (c.Frames > 0) {
        ASSERT_TRUE(first->Frames(c.Frames));
      }
    }
    std::string name = file;
    if (c.LinkedFolder) {
      fs::remove(folder + "_link");
      fs::create_directory_symlink(folder, folder + "_link");
      name = folder + "_link/out.mp4";
    }
    {
      TLoneRecorder second;
      EXPECT_FALSE(second.Start(name));
      EXPECT_FALSE(second.Recorder->Active());
      EXPECT_EQ(second.Recorder->LastError(), HeldReason(name));
      EXPECT_EQ(second.TakeReports().size(), 1u);
    }
    if (other) {
      EXPECT_TRUE(other->Release());
      EXPECT_GT(DecodedVideoFrames(file), 0);
    } else {
      EXPECT_TRUE(first->Recorder->IsRecording());
      ASSERT_TRUE(first->Frames(5));
      first->Recorder->SetActive(false);
      EXPECT_EQ(first->TakeReports().size(), 0u);
      EXPECT_EQ(DecodedVideoFrames(file), c.Frames > 0 ? c.Frames + 6 : 6);
    }
    EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"out.mp4"});
  }
}

// Two recordings that started before either wrote: the one whose first
// packet comes second (here, this process's) finds the name held and ends
// with the reason, leaving the file to the other untouched.
TEST_F(RecorderOutputThreads, AFileAnotherRecordingWroteFirstIsLeftToIt) {
  const std::string folder = FreshFolder("heldlater");
  const std::string file = folder + "/out.mp4";
  TLoneRecorder r;
  ASSERT_TRUE(r.Start(file));
  TOtherProcessRecording other(file);
  ASSERT_TRUE(other.Holding());
  const std::string theirs = FileText(file);
  // The first packet comes once x264's look-ahead gives one.
  ASSERT_TRUE(r.Frames(400, [&] { return !r.Recorder->Active(); }));
  EXPECT_FALSE(r.Recorder->Active());
  EXPECT_EQ(r.Recorder->LastError(), HeldReason(file));
  EXPECT_EQ(r.TakeReports().size(), 1u);
  EXPECT_EQ(FileText(file), theirs);
  EXPECT_TRUE(other.Release());
  EXPECT_GT(DecodedVideoFrames(file), 0);
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"out.mp4"});
}

struct TFormat {
  const char* Ext;
  const char* FormatName;                // ffprobe's
  std::vector<std::string> Others = {};  // files the muxer writes itself beside the output
};

// Every container the recorder writes goes through its own output, seeks
// back over the header included (MP4's box sizes, Matroska's cues, AVI's
// index, FLV's duration): each file plays all its frames, and nothing else
// is left in the folder.
TEST_F(RecorderOutputThreads, EveryContainerIsWrittenWholeThroughTheRecordersOutput) {
  const TFormat cases[] = {
      {"mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
      {"mov", "mov,mp4,m4a,3gp,3g2,mj2"},
      {"mkv", "matroska,webm"},
      {"avi", "avi"},
      {"flv", "flv"},
      {"ts", "mpegts"},
      {"mpg", "mpeg"},
      // HLS opens its playlist and segments itself.
      {"m3u8", "hls", {"out0.ts"}},
  };
  for (const TFormat& c : cases) {
    SCOPED_TRACE(c.Ext);
    const std::string folder = FreshFolder(std::string("format_") + c.Ext);
    const std::string file = folder + "/out." + c.Ext;
    TLoneRecorder r;
    ASSERT_TRUE(r.Start(file));
    ASSERT_TRUE(r.Frames(24));
    r.Recorder->SetActive(false);
    EXPECT_EQ(r.TakeReports().size(), 0u);
    EXPECT_EQ(Probe(file, "", "format=format_name"), c.FormatName);
    EXPECT_EQ(DecodedVideoFrames(file), 25);
    std::vector<std::string> names = c.Others;
    names.push_back(std::string("out.") + c.Ext);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(FolderNames(folder), names);
  }
}

// Has the kernel answer every lock call on a file (fcntl's OFD and POSIX
// locks, taken or asked about) with Errno, as a file system without locks
// does (an NFS mount whose lock service is not running): no such mount is
// at hand, and nothing of the recorder is replaced. A seccomp filter holds
// for good, so only a child installs one; a later one's answer wins; Errno
// 0 answers nothing. "" or why not.
std::string AnswerLockCallsWith(int Errno) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return "no filter is written for this processor";
#endif
  const uint32_t answer = Errno != 0 ? SECCOMP_RET_ERRNO | uint32_t(Errno) : SECCOMP_RET_ALLOW;
  // fcntl's command is an int: the low half of its argument on these
  // little-endian processors.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_GETLK, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLKW, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_GETLK, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETLK, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETLKW, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, answer),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return std::string("no_new_privs: ") + std::strerror(errno);
  if (::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
    return std::string("seccomp: ") + std::strerror(errno);
  return "";
}

// Whether a child can have its lock calls answered (a sandbox may refuse
// seccomp filters).
bool LockCallsCanBeAnswered() {
  const pid_t pid = ::fork();
  // Only system calls in the child: this process has threads.
  if (pid == 0) ::_exit(AnswerLockCallsWith(0).empty() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A second recording of the file a recording writes, through its other
// link (other.<Ext>).
enum class TSecond {
  None,
  AfterTheFirstPacket,   // starts once the first recording has the file
  BeforeTheFirstPacket,  // starts before, and has its first packet after the first's
};

struct TKeptRecording {
  const char* Name;
  int LockAnswer;   // every lock call on a file is answered with it (0: locks work)
  bool There;       // a file was there: "keep me", mode 0640
  bool SecondLink;  // and a second hard link to it, other.<Ext>
  bool StartOver;   // with sound, then sound at another rate: the recording starts over and gets nothing
  const char* Ext;
  const char* Codec;  // the video encoder ("": the format's)
  Integer Width, Height;
  Int64 Ticks;  // frames after the first (-1: until the recording ends)
  long Kept;    // frames the file plays at the end (0: the start failed, the folder is as it was)
  TSecond Second = TSecond::None;

  std::string Folder(int N) const { return TestFolder() + "/kept" + std::to_string(N); }
  std::string OutName() const { return std::string("out.") + Ext; }
  std::string OtherName() const { return std::string("other.") + Ext; }
  // Why the start fails ("" : it does not).
  std::string Refusal(const std::string& File) const {
    return Kept > 0 ? "" : "ffmpeg: Could not open \"" + File + "\": " + std::strerror(LockAnswer);
  }
};

// Records case C into File; "" or what went wrong. A file that was there
// is checked to be the same file, its mode and links kept.
std::string RecordKept(const TKeptRecording& C, const std::string& File) {
  std::string failure;
  struct stat before {};
  if (C.There && ::stat(File.c_str(), &before) != 0) return "no file was there";
  TLoneRecorder r(C.StartOver);
  r.Width = C.Width;
  r.Height = C.Height;
  if (*C.Codec) r.Recorder->SetVideoCodecName(C.Codec);
  Check(failure, "recording at the start", true, r.Start(File));
  if (C.Second != TSecond::None) {
    const std::string other = (fs::path(File).parent_path() / C.OtherName()).string();
    TLoneRecorder second;
    if (C.Second == TSecond::BeforeTheFirstPacket)
      Check(failure, "the second recording at its start", true, second.Start(other));
    Check(failure, "frames until the first packet", true,
          r.Frames(C.Ticks, [&] { return FileText(File) != "keep me"; }));
    Check(failure, "the first packet within the frames", true, FileText(File) != "keep me");
    if (C.Second == TSecond::AfterTheFirstPacket)
      Check(failure, "the second recording at its start", false, second.Start(other));
    else
      Check(failure, "frames of the second", true,
            second.Frames(400, [&] { return !second.Recorder->Active(); }));
    Check(failure, "the second recording ended", false, second.Recorder->Active());
    Check(failure, "the second's reason", HeldReason(other), second.Recorder->LastError());
    Check(failure, "the second's reports", size_t(1), second.TakeReports().size());
    Check(failure, "the first recording's other frames", true, r.Frames(C.Ticks - r.Advanced));
  } else if (C.Ticks >= 0)
    Check(failure, "frames", true, r.Frames(C.Ticks));
  else
    Check(failure, "frames until the end", true, r.Frames(400, [&] { return !r.Recorder->Active(); }));
  if (C.StartOver) {
    Check(failure, "frames before the start-over", true, r.HadFrame());
    r.Sound(22050);
    Check(failure, "recording after the start-over", true, r.Recorder->IsRecording());
    Check(failure, "a frame after the start-over", false, r.HadFrame());
  }
  r.Recorder->SetActive(false);
  const std::string refusal = C.Refusal(File);
  const auto reports = r.TakeReports();
  Check(failure, "reports", size_t(refusal.empty() ? 0 : 1), reports.size());
  for (const auto& [code, text] : reports) {
    Check(failure, "code", Integer(16), code);
    Check(failure, "reason", refusal, text);
  }
  struct stat after {};
  if (C.There && ::stat(File.c_str(), &after) != 0) {
    failure += "the file is gone; ";
  } else if (C.There) {
    Check(failure, "the same file", before.st_ino, after.st_ino);
    Check(failure, "mode", 0640u, unsigned(after.st_mode & 07777));
    Check(failure, "links", before.st_nlink, after.st_nlink);
  }
  return failure.empty() ? "" : std::string(C.Name) + ": " + failure;
}

// Nothing a recording recorded is lost, and a start that fails leaves no
// file of its own:
// - where the file system takes no lock (each answer such a file system
//   gives), a recording goes on unlocked and records all its frames, into a
//   new file or one that was there; a lock call failing for another reason
//   refuses the start, with the reason, at the first packet (or at the
//   write that outgrows memory), and removes the file that start made (the
//   one that was there keeps its bytes);
// - a recording that starts over (sound at another rate) and then gets
//   nothing leaves the file as the part before finished it, playable, with
//   its mode and links, and reports nothing;
// - a second recording of the file through another hard link, started
//   before or after the first recording's first packet, is refused before it
//   truncates or writes anything, also where no lock tells: the first
//   recording's file plays all its frames;
// - a raw 4096x3072 picture (18.9 MB, past the 16 MiB held in memory before
//   the first packet) opens the file at once: every frame is recorded.
// The lock cases run one after another in one child, whose lock calls the
// kernel answers.
TEST_F(RecorderOutputThreads, WhatIsRecordedIsKeptWithoutLocksThroughAStartOverAndAtAnyFrameSize) {
  const TKeptRecording cases[] = {
      {"no locks (ENOLCK), a new file", ENOLCK, false, false, false, "mp4", "", 320, 240, 5, 6},
      {"no locks (ENOLCK), a file that was there", ENOLCK, true, false, false, "mp4", "", 320, 240, 5, 6},
      {"no locks (EOPNOTSUPP), a new file", EOPNOTSUPP, false, false, false, "mp4", "", 320, 240, 5, 6},
      {"no locks (EOPNOTSUPP), a file that was there", EOPNOTSUPP, true, false, false, "mp4", "", 320, 240, 5,
       6},
      {"no locks (ENOSYS), a new file", ENOSYS, false, false, false, "mp4", "", 320, 240, 5, 6},
      {"no locks (ENOSYS), a file that was there", ENOSYS, true, false, false, "mp4", "", 320, 240, 5, 6},
      {"no locks (EINVAL), a new file", EINVAL, false, false, false, "mp4", "", 320, 240, 5, 6},
      {"no locks (EINVAL), a file that was there", EINVAL, true, false, false, "mp4", "", 320, 240, 5, 6},
      {"no locks (ENOLCK), a second recording through a hard link after the first packet", ENOLCK, true, true,
       false, "mp4", "", 320, 240, 100, 101, TSecond::AfterTheFirstPacket},
      {"no locks (ENOLCK), a second recording through a hard link before the first packet", ENOLCK, true,
       true, false, "mp4", "", 320, 240, 100, 101, TSecond::BeforeTheFirstPacket},
      {"a lock call failing (ENOMEM), a new file", ENOMEM, false, false, false, "mp4", "", 320, 240, -1, 0},
      {"a lock call failing (ENOMEM), a file that was there", ENOMEM, true, false, false, "mp4", "", 320, 240,
       -1, 0},
      {"a lock call failing (ENOMEM), raw 4096x3072 in NUT", ENOMEM, false, false, false, "nut", "rawvideo",
       4096, 3072, -1, 0},
      {"started over, then nothing: a file that was there", 0, true, false, true, "mp4", "", 320, 240, 10,
       11},
      {"started over, then nothing: a file that was there, linked twice", 0, true, true, true, "mp4", "", 320,
       240, 10, 11},
      {"started over, then nothing: a new file", 0, false, false, true, "mp4", "", 320, 240, 10, 11},
      {"a second recording through a hard link after the first packet", 0, true, true, false, "mp4", "", 320,
       240, 100, 101, TSecond::AfterTheFirstPacket},
      {"raw 4096x3072 in AVI", 0, false, false, false, "avi", "rawvideo", 4096, 3072, 1, 2},
      {"raw 4096x3072 in NUT", 0, false, false, false, "nut", "rawvideo", 4096, 3072, 1, 2},
  };
  const size_t count = std::size(cases);
  const bool answered = LockCallsCanBeAnswered();
  // The folders, made again by the child (which runs the test up to its
  // own statement).
  for (size_t i = 0; i < count; ++i) {
    const TKeptRecording& c = cases[i];
    const std::string folder = FreshFolder("kept" + std::to_string(i));
    const std::string file = folder + "/" + c.OutName();
    if (!c.There) continue;
    WriteText(file, "keep me");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    if (c.SecondLink) {
      ASSERT_EQ(::link(file.c_str(), (folder + "/" + c.OtherName()).c_str()), 0);
    }
  }
  if (answered) {
    ExpectInChild([&] {
      std::string failure;
      for (size_t i = 0; i < count; ++i) {
        const TKeptRecording& c = cases[i];
        if (c.LockAnswer == 0) continue;
        if (const std::string why = AnswerLockCallsWith(c.LockAnswer); !why.empty())
          return "lock calls not answered: " + why;
        failure += RecordKept(c, c.Folder(int(i)) + "/" + c.OutName());
      }
      return failure;
    });
  } else {
    std::printf("lock cases skipped: this sandbox takes no seccomp filter\n");
  }
  for (size_t i = 0; i < count; ++i) {
    const TKeptRecording& c = cases[i];
    if (c.LockAnswer == 0) {
      EXPECT_EQ(RecordKept(c, c.Folder(int(i)) + "/" + c.OutName()), "");
    }
  }

  for (size_t i = 0; i < count; ++i) {
    const TKeptRecording& c = cases[i];
    if (c.LockAnswer != 0 && !answered) continue;
    SCOPED_TRACE(c.Name);
    const std::string folder = c.Folder(int(i)), file = folder + "/" + c.OutName();
    std::vector<std::string> names;
    if (c.There || c.Kept > 0) names.push_back(c.OutName());
    if (c.SecondLink) names.push_back(c.OtherName());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(FolderNames(folder), names) << "nothing else is left, and no empty file";
    if (c.Kept > 0) {
      EXPECT_EQ(DecodedVideoFrames(file), c.Kept);
      if (c.SecondLink) {
        EXPECT_EQ(DecodedVideoFrames(folder + "/" + c.OtherName()), c.Kept)
            << "the other link shows the recording";
      }
    } else if (c.There) {
      EXPECT_EQ(FileText(file), "keep me");
    }
  }
}

}  // namespace
}  // namespace kelvora::test
