// Test helpers for the sender's transport: a parent double standing in for the
// sender component (records messages, events and dumps; thread-safe), and
// readers of the wire on 127.0.0.1 made with plain POSIX calls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../net/loopback.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoSenderThread.h"

namespace kelvora::test {

// WParam and LParam are kept as posted, except that FakeParent clears whichever it has unpacked
// into Text, Header or File. When a message of another id came with a deleter, its payload has
// already been handed to that deleter, so compare the two values as numbers and don't follow them
// as pointers.
struct PostedMessage {
  int Msg;
  intptr_t WParam;
  intptr_t LParam;
  std::string Text;        // of a 1034
  TKoHeaderInfo Header{};  // of a 1037
  TKoFileInfo File;        // of a 1037
};

// Flags and counters are atomics, so a test can set or read them while a transport thread calls
// in. The recorded lists and the proxy settings share Lock instead, and Note and DoPostMessage
// signal Changed after each addition, which is what WaitFor sleeps on.
class FakeParent : public ISendParent {
public:
  FakeParent() {
    for (auto& p : Params) p.BufferSize = 8192;
  }

  std::atomic<TKoSessionKey> Key{7};
  TKoSendParam Params[5];
  std::atomic<bool> Dump{false};
  std::atomic<bool> DebugOn{false};
  std::atomic<bool> Active{true};
  std::atomic<Integer> Frames{0};
  std::atomic<Integer> DiffLost{0};
  std::atomic<Integer> LostEntries{0};
  std::atomic<Integer> LostCommands{0};
  std::atomic<Integer> ConnectTimeOut{3000};
  std::atomic<bool> WantFileData{false};

  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<PostedMessage> Messages;  // guarded by Lock
  std::vector<std::string> DumpChunks;  // guarded by Lock
  std::vector<std::string> FileEvents;  // guarded by Lock: "sending name size", "sent name size", "data offs"
  std::string ProxyHost;                // guarded by Lock
  Word ProxyPort = 0;                   // guarded by Lock

  TKoSessionKey GetSessionKey() override { return Key; }
  // Maps a single-bit data type to its slot: 8 is bit 3 and gives Params[3]. Zero or a combination
  // such as 3 gives null. The pointer leads into this object rather than to a copy, so it is valid
  // only as long as the parent lives, and Lock does not cover it.
  TKoSendParam* UpdateSendParam(Word DataType, Word) override {
    switch (DataType) {
      case 1:
        return &Params[0];
      case 2:
        return &Params[1];
      case 4:
        return &Params[2];
      case 8:
        return &Params[3];
      case 16:
        return &Params[4];
      default:
        return nullptr;
    }
  }
  bool UseDump() override { return Dump; }
  void AppendDump(const void* Data, size_t Count) override {
    std::lock_guard<std::mutex> g(Lock);
    // Built from pointer and count, so zero bytes in the data are kept; each call makes one chunk.
    DumpChunks.emplace_back(static_cast<const char*>(Data), Count);
  }
  bool UseDebug() override { return DebugOn; }
  void DoSendingFile(TKoSessionKey, const std::string& FileName, Int64 FileSize, TKoSocket, const TGUID&,
                     const TGUID&, const TGUID&) override {
    Note("sending " + FileName + " " + std::to_string(FileSize));
  }
  void DoSentFile(TKoSessionKey, const std::string& FileName, Int64 FileSize, TKoSocket, const TGUID&,
                  const TGUID&, const TGUID&) override {
    Note("sent " + FileName + " " + std::to_string(FileSize));
  }
  bool HasSendFileData() override { return WantFileData; }
  void DoSendFileData(TKoSessionKey, Word, const TKoInfo& Info, TKoSocket, const TGUID&, const TGUID&,
                      const TGUID&) override {
    Note("data " + std::to_string(Info.FileInfo.FileOffs));
  }
  bool GetProxy(std::string& Host, Word& Port) override {
    std::lock_guard<std::mutex> g(Lock);
    // An empty host means no proxy, and the caller's Host and Port are then left untouched.
    if (ProxyHost.empty()) return false;
    Host = ProxyHost;
    Port = ProxyPort;
    return true;
  }
  Integer GetConnectTimeOut() override { return ConnectTimeOut; }
  bool IsActive() override { return Active; }
  void RecalcFPS(Integer N) override { Frames += N; }
  // Unpacks the payload first and takes Lock only to store the result, so the deleter runs without
  // the lock held.
  void DoPostMessage(int Msg, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) override {
    PostedMessage m{Msg, WParam, LParam, {}, {}, {}};
    if (Msg == KO_MSG_DEBUG) {
      m.Text = KoTakeDebugText(LParam);
      m.LParam = 0;
    } else if (Msg == KO_MSG_SENT_FILE) {
      // Both structures are copied out before the deleter is called, since the pointers can't be
      // relied on afterwards. A message of this id must carry two valid pointers.
      m.Header = *reinterpret_cast<TKoHeaderInfo*>(WParam);
      m.File = *reinterpret_cast<TKoFileInfo*>(LParam);
      if (Deleter) Deleter(WParam, LParam);
      m.WParam = m.LParam = 0;
    } else if (Deleter) {
      Deleter(WParam, LParam);
    }
    std::lock_guard<std::mutex> g(Lock);
    Messages.push_back(std::move(m));
    Changed.notify_all();
  }
  // Counts calls, whereas BatchLost adds up the amounts it is given.
  void DiffFrameLost(Word) override { ++DiffLost; }
  void BatchLost(Word, Word, Integer Entries, Integer Commands) override {
    LostEntries += Entries;
    LostCommands += Commands;
  }

  // Takes Lock itself, and std::mutex is not recursive, so a caller must not already hold it.
  void Note(const std::string& S) {
    std::lock_guard<std::mutex> g(Lock);
    FileEvents.push_back(S);
    Changed.notify_all();
  }
  Integer Count(int Msg) {
    std::lock_guard<std::mutex> g(Lock);
    Integer n = 0;
    for (const auto& m : Messages) n += m.Msg == Msg;
    return n;
  }
  // Waits until N messages of that id were posted.
  bool WaitFor(int Msg, Integer N = 1, std::chrono::milliseconds Bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(Lock);
    // Counts all messages recorded so far, including those posted before the call, and consumes
    // none. To wait for a further one, pass the current Count plus 1. The predicate runs with Lock
    // held, so calling Count in it would deadlock.
    return Changed.wait_for(g, Bound, [&] {
      Integer n = 0;
      for (const auto& m : Messages) n += m.Msg == Msg;
      return n >= N;
    });
  }
  std::vector<PostedMessage> Of(int Msg) {
    std::lock_guard<std::mutex> g(Lock);
    std::vector<PostedMessage> out;
    for (const auto& m : Messages)
      if (m.Msg == Msg) out.push_back(m);
    return out;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(Lock);
    return FileEvents;
  }
  std::vector<std::string> Chunks() {
    std::lock_guard<std::mutex> g(Lock);
    return DumpChunks;
  }
};

template <class T>
T Read(const std::string& S, size_t At) {
  // Copying avoids an unaligned access at odd offsets. The value comes out in the host's byte
  // order, and At plus the size of T must lie within S.
  T v{};
  std::memcpy(&v, S.data() + At, sizeof v);
  return v;
}

// The same seed yields the same bytes, and a shorter pattern is a prefix of a longer one, so
// expected data can be rebuilt instead of stored.
inline std::string Pattern(size_t N, uint32_t Seed = 1) {
  std::string s(N, '\0');
  uint32_t x = Seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string Compressible(size_t N) {
  std::string s;
  while (s.size() < N) s += "kelvora frame data ";
  // Cuts the last repetition: for N = 20 the 19-byte phrase is added twice, then 38 bytes shrink
  // to 20.
  s.resize(N);
  return s;
}

// Reads whatever arrives until the socket stays silent for QuietMs (or closes).
inline std::string ReadUntilQuiet(int Fd, int QuietMs = 300, int BoundMs = 10000) {
  std::string out;
  // Checked only between reads, so with the defaults the call can last about 10300 ms: the bound
  // plus one last quiet wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, QuietMs) <= 0) break;
    const ssize_t r = ::recv(Fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Reads exactly N bytes within the bound; fewer on time-out or close.
inline std::string ReadN(int Fd, size_t N, int BoundMs = 10000) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  char buf[65536];
  while (out.size() < N) {
    // Worked out anew on each round, so a peer that trickles single bytes can't stretch the total
    // wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Never asks for more than is still missing, which leaves later bytes in the socket for the
    // next read. For N = 70000 the first call takes at most 65536.
    const ssize_t r = ::recv(Fd, buf, std::min(sizeof buf, N - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Accepts one connection within the bound; -1 when none came.
inline int AcceptWithin(const Listener& L, int BoundMs = 10000) {
  pollfd p{L.fd, POLLIN, 0};
  if (::poll(&p, 1, BoundMs) <= 0) return -1;
  return L.Accept();
}

// A bound UDP socket on an ephemeral loopback port.
struct UdpReader {
  // Closed by the destructor, so pass the reader by reference: a copy would close the same
  // descriptor again.
  int fd = -1;
  uint16_t port = 0;
  UdpReader() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for 4 MiB so that a burst can queue before the test reads it; the kernel may grant
    // less.
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a = LoopbackAddr(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind was to port 0, so the port the system chose has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpReader() {
    if (fd >= 0) ::close(fd);
  }
  // One datagram within the bound; empty when none came.
  std::string Next(int BoundMs = 5000) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, BoundMs) <= 0) return {};
    // Larger than any UDP datagram can be, so none is truncated. An empty datagram or a failed
    // receive also gives an empty string.
    std::string d(70000, '\0');
    const ssize_t r = ::recv(fd, d.data(), d.size(), 0);
    d.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return d;
  }
};

}  // namespace kelvora::test
