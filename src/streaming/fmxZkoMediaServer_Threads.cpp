// The media server's port threads (framing of pushed streams, pull requests)
// and its relay threads (one per polling user and data type).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/fmxZkoType_Packets.h"
#include "net/fmxZkoNetEdge.h"
#include "net/fmxZkoSocket.h"
#include "net/fmxZkoSocketUtils.h"
#include "streaming/fmxZkoCmd.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora {

namespace {

Int64 ReadI64(const uint8_t* p) {
  Int64 v;
  std::memcpy(&v, p, 8);
  return v;
}

Word ReadU16(const uint8_t* p) { return static_cast<Word>(p[0] | (p[1] << 8)); }

bool IsKind(Word Kind) { return Kind == 1 || Kind == 2 || Kind == 4 || Kind == 8 || Kind == 16; }

// Parses a media packet header at P (N bytes available, "mdBD" at P).
// Returns its length, 0 when more bytes are needed, -1 when it is not a
// header. Fills the flags, the GUIDs (absent ones null) and the data length.
Integer ParseHeader(const uint8_t* P, Int64 N, Word& Flags, TGUID& From, TGUID& To, TGUID& Group,
                    Int64& DataLen) {
  if (N < 6) return 0;
  if (std::memcmp(P, MARKER.data(), 4) != 0) return -1;
  Flags = ReadU16(P + 4);
  if (!IsKind(Flags & KO_DATA_KIND_MASK)) return -1;
  Int64 pos = 6;
  From = To = Group = TGUID();
  for (Word bit : {KO_FLAG_GUID_FROM, KO_FLAG_GUID_TO, KO_FLAG_GUID_GROUP}) {
    if (!(Flags & bit)) continue;
    if (N < pos + 16) return 0;
    const TGUID g = TGUID::FromBytes(P + pos);
    (bit == KO_FLAG_GUID_FROM ? From : bit == KO_FLAG_GUID_TO ? To : Group) = g;
    pos += 16;
  }
  if (N < pos + 12) return 0;
  DataLen = ReadI64(P + pos + 4);
  pos += 12;
  switch (Flags & KO_DATA_KIND_MASK) {
    case KO_DATA_VIDEO:
      pos += KO_VIDEO_INFO_SIZE;
      break;
    case KO_DATA_AUDIO:
      pos += KO_AUDIO_INFO_SIZE;
      break;
    case KO_DATA_FILE:
      if (N < pos + 1) return 0;
      pos += 1 + P[pos] + 32;
      break;
    default:
      break;
  }
  if (N < pos) return 0;
  if (DataLen < 0 || DataLen > KO_MAX_PACKET_SIZE) return -1;
  return static_cast<Integer>(pos);
}

void FillPack(TKoHeaderPack& Pack, std::string_view Marker, const TGUID& From, const TGUID& To,
              const TGUID& Group) {
  std::memcpy(Pack.MARKER, Marker.data(), 4);
  auto* base = reinterpret_cast<uint8_t*>(&Pack);
  From.ToBytes(base + offsetof(TKoHeaderPack, GUIDFrom));
  To.ToBytes(base + offsetof(TKoHeaderPack, GUIDTo));
  Group.ToBytes(base + offsetof(TKoHeaderPack, GUIDGroup));
}

void DropFront(TMemoryStream* S, Int64 N) {
  if (N <= 0) return;
  const Int64 size = S->Size();
  if (N >= size) {
    S->Clear();
    return;
  }
  auto* mem = static_cast<uint8_t*>(S->Memory());
  std::memmove(mem, mem + N, static_cast<size_t>(size - N));
  S->SetSize(size - N);
  S->SetPosition(0);
}

// A hold ending this close to now has ended (the poll's reader and the relay
// read the clock apart).
constexpr Int64 kHoldSlackMs = 5;

constexpr std::pair<const char*, Word> kRequests[] = {
    {"VDGET", 1},      {"ADGET", 2},      {"UDGET", 4},      {"CDGET", 8},      {"FDGET", 16},
    {"CLRVD", 0xFF01}, {"CLRAD", 0xFF02}, {"CLRUD", 0xFF04}, {"CLRCD", 0xFF08}, {"CLRFD", 0xFF10}};
constexpr Int64 kRequestSize = 25;  // five letters, a GUID and a session key

Word KindOfRequest(const char* Name) {
  for (const auto& [n, k] : kRequests)
    if (std::memcmp(Name, n, 5) == 0) return k;
  return 0;
}

// Whether the N bytes at P hold a whole request (1), may be the start of
// one still arriving (0), or are no request (-1).
int RequestAt(const uint8_t* P, Int64 N) {
  const size_t n = static_cast<size_t>(std::min<Int64>(N, 5));
  for (const auto& r : kRequests)
    if (std::memcmp(P, r.first, n) == 0) return N >= kRequestSize ? 1 : 0;
  return -1;
}

}  // namespace

// ---- peers ----

TKoPeerAddress TKoPeerAddress::From(const sockaddr_storage& Addr) {
  TKoPeerAddress a;
  if (Addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(Addr);
    a.Bytes[10] = a.Bytes[11] = 0xFF;
    std::memcpy(a.Bytes.data() + 12, &v4.sin_addr, 4);
  } else if (Addr.ss_family == AF_INET6) {
    std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in6&>(Addr).sin6_addr, 16);
  }
  return a;
}

TKoPeerAddress TKoPeerAddress::OfSocket(TKoSocket Socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (Socket == KO_INVALID_SOCKET || ::getpeername(Socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {};
  return From(addr);
}

std::string TKoPeerAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(Bytes.data(), kMapped, 12) == 0)
    ::inet_ntop(AF_INET, Bytes.data() + 12, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, Bytes.data(), text, sizeof text);
  return text;
}

// ---- TKoRelayBuffer ----

TKoRelayBuffer::~TKoRelayBuffer() { Remove(); }

bool TKoRelayBuffer::OpenFile(const std::string& FileName) {
  struct stat st {};
  if (::lstat(FileName.c_str(), &st) == 0) {
    // An older buffer of that name goes; anything else planted there
    // (a link, a folder) is left alone and the file is not made.
    if (!S_ISREG(st.st_mode) || ::unlink(FileName.c_str()) != 0) return false;
  }
  const int fd = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FFd = fd;
  FFileName = FileName;
  FSize = 0;
  return true;
}

bool TKoRelayBuffer::Append(const TKoHeaderPack& Pack, const TKoRelayPayload& Payload,
                            const TKoEntrySource& Source) {
  const size_t count = Payload ? Payload->size() : 0;
  const TKoRelayMark mark{Source, KoPackGUIDFrom(Pack), static_cast<Int64>(sizeof Pack + count)};
  if (FFd < 0) {
    FEntries.push_back({Pack, true, Payload});
    FMarks.push_back(mark);
    FHeld[mark.From] += mark.Bytes;
    FSize += mark.Bytes;
    return true;
  }
  // A half-written entry is cut off again, so the file holds whole entries.
  const Int64 before = FSize;
  if (AppendToFile(&Pack, sizeof Pack) && (count == 0 || AppendToFile(Payload->data(), count))) {
    FMarks.push_back(mark);
    FHeld[mark.From] += mark.Bytes;
    return true;
  }
  if (::ftruncate(FFd, static_cast<off_t>(before)) == 0) FSize = before;
  return false;
}

namespace {

// What a trim weighs: a part of a buffer's entries (a holder, within it a
// source address, within that a sender GUID), with its parts heaviest first.
template <class TPart>
struct TKoWeighed {
  Int64 Bytes = 0;
  std::vector<TPart> Parts;
  std::vector<size_t> Heap;
  auto Lighter() {
    return [this](size_t A, size_t B) { return Parts[A].Bytes < Parts[B].Bytes; };
  }
  // Adds up the parts once they are all in.
  void Seal() {
    for (size_t i = 0; i < Parts.size(); ++i) {
      Heap.push_back(i);
      Bytes += Parts[i].Bytes;
    }
    std::make_heap(Heap.begin(), Heap.end(), Lighter());
  }
  bool Empty() const { return Heap.empty(); }
  // The heaviest part, out of the heap until Settle puts it back.
  TPart& Heaviest() {
    std::pop_heap(Heap.begin(), Heap.end(), Lighter());
    return Parts[Heap.back()];
  }
  void Settle(bool PartLeft) {
    if (PartLeft)
      std::push_heap(Heap.begin(), Heap.end(), Lighter());
    else
      Heap.pop_back();
  }
};

// The entries of one sender GUID (or of several counted as one), oldest first.
struct TKoTrimShare {
  Int64 Bytes = 0;
  std::vector<uint32_t> Entries;
  size_t Next = 0;
  bool Left() const { return Next < Entries.size(); }
};

using TKoTrimSource = TKoWeighed<TKoTrimShare>;
using TKoTrimHolder = TKoWeighed<TKoTrimSource>;

}  // namespace

Int64 TKoRelayBuffer::TrimTo(Int64 Target) {
  const Int64 was = FSize;
  if (FSize <= Target || FMarks.empty()) return 0;
  // The entries by source (all datagrams last, by their source address),
  // and within a source by sender GUID, each one's oldest first. Nothing of
  // this is kept past the trim.
  const size_t n = FMarks.size();
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return FMarks[a].From != FMarks[b].From ? FMarks[a].From < FMarks[b].From
                                            : FMarks[a].Sender < FMarks[b].Sender;
  });
  auto addTo = [&](TKoTrimShare& Share, uint32_t E) {
    Share.Entries.push_back(E);
    Share.Bytes += FMarks[E].Bytes;
  };
  // A source's entries [At, End) weighed by sender GUID: the GUIDs holding
  // one entry each count together (a flood from one source under ever new
  // GUIDs weighs as one).
  auto sourceOf = [&](size_t At, size_t End) {
    TKoTrimSource src;
    TKoTrimShare singles;
    for (size_t g = At; g < End;) {
      size_t gend = g + 1;
      while (gend < End && FMarks[order[gend]].Sender == FMarks[order[g]].Sender) ++gend;
      TKoTrimShare& into = gend - g == 1 ? singles : src.Parts.emplace_back();
      for (size_t i = g; i < gend; ++i) addTo(into, order[i]);
      g = gend;
    }
    std::sort(singles.Entries.begin(), singles.Entries.end());
    if (!singles.Entries.empty()) src.Parts.push_back(std::move(singles));
    src.Seal();
    return src;
  };
  auto loneSource = [](TKoTrimShare&& Lone) {
    std::sort(Lone.Entries.begin(), Lone.Entries.end());
    TKoTrimSource src;
    src.Parts.push_back(std::move(Lone));
    src.Seal();
    return src;
  };
  // The holders: each TCP connection (and the server) on its own, those
  // holding one entry each together; and all datagrams together, whatever
  // source addresses they claim, weighed within by source address (those
  // with one entry each together too).
  TKoWeighed<TKoTrimHolder> holders;
  TKoTrimHolder datagrams;
  TKoTrimShare loneConnections, loneAddresses;
  for (size_t at = 0; at < n;) {
    size_t end = at + 1;
    while (end < n && FMarks[order[end]].From == FMarks[order[at]].From) ++end;
    const bool datagram = FMarks[order[at]].From.Kind == TKoEntrySource::Datagram;
    if (end - at == 1) {
      addTo(datagram ? loneAddresses : loneConnections, order[at]);
    } else if (datagram) {
      datagrams.Parts.push_back(sourceOf(at, end));
    } else {
      TKoTrimHolder& h = holders.Parts.emplace_back();
      h.Parts.push_back(sourceOf(at, end));
      h.Seal();
    }
    at = end;
  }
  if (!loneConnections.Entries.empty()) {
    TKoTrimHolder& h = holders.Parts.emplace_back();
    h.Parts.push_back(loneSource(std::move(loneConnections)));
    h.Seal();
  }
  if (!loneAddresses.Entries.empty()) datagrams.Parts.push_back(loneSource(std::move(loneAddresses)));
  if (!datagrams.Parts.empty()) {
    datagrams.Seal();
    holders.Parts.push_back(std::move(datagrams));
  }
  holders.Seal();
  // Whoever holds the most gives first: the heaviest holder, within it its
  // heaviest source, within that its heaviest sender.
  std::vector<bool> drop(n, false);
  Int64 size = FSize;
  while (size > Target && !holders.Empty()) {
    TKoTrimHolder& holder = holders.Heaviest();
    TKoTrimSource& src = holder.Heaviest();
    TKoTrimShare& sh = src.Heaviest();
    const uint32_t e = sh.Entries[sh.Next++];
    const Int64 bytes = FMarks[e].Bytes;
    drop[e] = true;
    size -= bytes;
    sh.Bytes -= bytes;
    src.Bytes -= bytes;
    holder.Bytes -= bytes;
    src.Settle(sh.Left());
    holder.Settle(!src.Empty());
    holders.Settle(!holder.Empty());
  }
  if (FFd >= 0 && !CompactFile(drop)) {
    // A file that cannot be rewritten in place is emptied instead.
    Clear();
    return was;
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (drop[i]) {
      const auto held = FHeld.find(FMarks[i].From);
      if (held != FHeld.end() && (held->second -= FMarks[i].Bytes) <= 0) FHeld.erase(held);
      continue;
    }
    if (FFd < 0) FEntries[kept] = std::move(FEntries[i]);
    FMarks[kept++] = FMarks[i];
  }
  FMarks.resize(kept);
  if (FFd < 0) FEntries.resize(kept);
  FSize = size;
  return was - size;
}

Int64 TKoRelayBuffer::HeldBy(const TKoEntrySource& Source) const {
  const auto held = FHeld.find(Source);
  return held == FHeld.end() ? 0 : held->second;
}

bool TKoRelayBuffer::CompactFile(const std::vector<bool>& Drop) {
  std::vector<uint8_t> chunk(size_t{1} << 16);
  Int64 from = 0, to = 0;
  for (size_t i = 0; i < FMarks.size(); ++i) {
    const Int64 bytes = FMarks[i].Bytes;
    if (!Drop[i] && from != to) {
      for (Int64 done = 0; done < bytes;) {
        const size_t want =
            static_cast<size_t>(std::min<Int64>(bytes - done, static_cast<Int64>(chunk.size())));
        const ssize_t r = ::pread(FFd, chunk.data(), want, static_cast<off_t>(from + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        size_t put = 0;
        while (put < static_cast<size_t>(r)) {
          const ssize_t w = ::pwrite(FFd, chunk.data() + put, static_cast<size_t>(r) - put,
                                     static_cast<off_t>(to + done + static_cast<Int64>(put)));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return false;
          put += static_cast<size_t>(w);
        }
        done += r;
      }
    }
    from += bytes;
    if (!Drop[i]) to += bytes;
  }
  return ::ftruncate(FFd, static_cast<off_t>(to)) == 0;
}

bool TKoRelayBuffer::AppendToFile(const void* Data, size_t Count) {
  size_t done = 0;
  while (done < Count) {
    const ssize_t n = ::pwrite(FFd, static_cast<const uint8_t*>(Data) + done, Count - done,
                               static_cast<off_t>(FSize + static_cast<Int64>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  FSize += static_cast<Int64>(Count);
  return true;
}

bool TKoRelayBuffer::Take(std::vector<TKoRelayEntry>& Out) {
  Out.clear();
  if (FFd < 0) {
    Out.swap(FEntries);
    FMarks.clear();
    FHeld.clear();
    FSize = 0;
    return true;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(FSize));
  size_t done = 0;
  bool ok = true;
  while (done < bytes->size()) {
    const ssize_t n = ::pread(FFd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  bytes->resize(done);
  if (done > 0) Out.push_back({TKoHeaderPack{}, false, std::move(bytes)});
  Clear();
  return ok;
}

void TKoRelayBuffer::Clear() {
  FEntries.clear();
  FEntries.shrink_to_fit();
  FMarks.clear();
  FMarks.shrink_to_fit();
  FHeld.clear();
  if (FFd >= 0 && ::ftruncate(FFd, 0) != 0) {
    // The size below is what counts; a file that cannot shrink is rewritten.
  }
  FSize = 0;
}

void TKoRelayBuffer::Remove() {
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
    ::unlink(FFileName.c_str());
  }
  FEntries.clear();
  FMarks.clear();
  FHeld.clear();
  FSize = 0;
}

// ---- TKoClientRedirect ----

struct TKoClientRedirect::TKoReply {
  TKoSessionPack Begin{};
  TKoSessionPack End{};
  std::vector<TKoRelayEntry> Entries;
  // What is left to write; it points into this reply, which never moves.
  std::vector<iovec> Parts;
  size_t First = 0;
};

TKoClientRedirect::TKoClientRedirect(Word ADataType, const TGUID& AGUIDTo, bool IsFileStream,
                                     const std::string& TempFolder, TKoSessionKey AServerSessionKey)
    : TKoStageThread(true), DataType(ADataType), GUIDTo(AGUIDTo), ServerSessionKey(AServerSessionKey) {
  // The first round runs at once; later ones when woken, or for the idle
  // check.
  SetPassWait(static_cast<uint32_t>(KO_RELAY_IDLE_CHECK_MS));
  Wake();
  SetFreeOnTerminate(true);
  if (IsFileStream && !TempFolder.empty()) {
    FFileName = TempFolder + "/" + GUIDToStringA(AGUIDTo) + "." + std::to_string(ADataType);
    // A file that cannot be made (a planted link, a full disk) leaves the
    // buffer in memory, where the limits still hold.
    FBufferOpened = FBuffer.OpenFile(FFileName);
  }
}

TKoClientRedirect::~TKoClientRedirect() {
  FinishThread.store(true);
  TKoxMutexLock lock(FPollLock);
  for (TKoSocket* s : {&FPending, &FCurrent}) KoxCloseSocket(*s);
  TKoxLockGuard b(CriticalSectionBuffer);
  FBuffer.Remove();
}

void TKoClientRedirect::RelayStart() { (void)RelayTryStart(nullptr); }

bool TKoClientRedirect::RelayTryStart(std::string* Why) {
  bool expected = false;
  if (!FStarted.compare_exchange_strong(expected, true)) return true;
  if (TryStartThread(this, Why)) return true;
  FStarted.store(false);
  return false;
}

void TKoClientRedirect::RelayTerminate() {
  Terminate();  // wakes the relay
  ShutdownClient();
}

void TKoClientRedirect::RelaySignal() { Wake(); }

void TKoClientRedirect::Evict() {
  FEvict.store(true);
  ShutdownClient();  // wakes a blocked write
  Wake();
}

bool TKoClientRedirect::UpdateKindData(TKoSocket ASocket, const std::string& ACmd) {
  bool wake = false;
  {
    TKoxMutexLock lock(FPollLock);
    // The next poll of the connection the relay answers already reuses its
    // duplicate; a new connection's replaces a hand-over the relay has not
    // taken yet. Only this thread and the relay touch them, under this lock.
    const bool same = ASocket != KO_INVALID_SOCKET && FServed == ASocket &&
                      (FPending != KO_INVALID_SOCKET || FCurrent != KO_INVALID_SOCKET);
    if (!same) {
      const TKoSocket d = KoxDuplicateSocket(ASocket);
      if (d == KO_INVALID_SOCKET) return false;
      KoxCloseSocket(FPending);
      FPending = d;
      wake = true;
    }
    FServed = ASocket;
    if (FCmd != ACmd) FCmd = ACmd;
    const Int64 due = KoxSteadyMs() + KO_RELAY_HOLD_MS;
    FPollDue = due;
    FPollWaiting.store(true);
    // A poll that finds nothing waits without waking the relay: the data's
    // routing or the end of the hold does.
    if (!wake) wake = BufferSize() > 0;
  }
  if (wake) Wake();
  return true;
}

bool TKoClientRedirect::ReplyStuckFor(Int64 Ms) {
  TKoxMutexLock lock(FPollLock);
  return FReplying && KoxSteadyMs() - FReplyBegan >= Ms;
}

TKoSocket TKoClientRedirect::ServedSocket() {
  TKoxMutexLock lock(FPollLock);
  return FServed;
}

std::string TKoClientRedirect::Cmd() {
  TKoxMutexLock lock(FPollLock);
  return FCmd;
}

bool TKoClientRedirect::ReleaseSocket(TKoSocket AReaderSocket) {
  TKoxMutexLock lock(FPollLock);
  if (FServed != AReaderSocket || FServed == KO_INVALID_SOCKET) return false;
  FServed = KO_INVALID_SOCKET;
  for (TKoSocket s : {FPending, FCurrent})
    if (s != KO_INVALID_SOCKET) KoxShutdownSocket(s);
  return true;
}

void TKoClientRedirect::ShutdownClient() {
  TKoxMutexLock lock(FPollLock);
  for (TKoSocket s : {FPending, FCurrent})
    if (s != KO_INVALID_SOCKET) KoxShutdownSocket(s);
}

Integer TKoClientRedirect::AddEntry(const TKoHeaderPack& APack, const TKoRelayPayload& Payload, Int64 MaxSize,
                                    TKoMediaServer* Notify, bool& Wake, const TKoEntrySource& Source) {
  Integer error;
  {
    TKoxLockGuard lock(CriticalSectionBuffer);
    error = AddEntryLocked(APack, Payload, MaxSize, Notify, Source);
  }
  // A poll that came before the entry set the flag before it looked at the
  // buffer (under its lock), so one of the two sees the other.
  Wake = FPollWaiting.load();
  return error;
}

Integer TKoClientRedirect::AddEntryLocked(const TKoHeaderPack& APack, const TKoRelayPayload& Payload,
                                          Int64 MaxSize, TKoMediaServer* Notify,
                                          const TKoEntrySource& Source) {
  const Int64 size = FBuffer.Size();
  auto post = [&](uint32_t msg, Int64 bufSize, Int64 max, TKoKindLimit kind) {
    if (!Notify) return;
    TKoBufferInfo info;
    info.nGUID = GUIDTo;
    info.DataType = DataType;
    info.BufferSize = static_cast<Integer>(static_cast<uint32_t>(bufSize));
    info.MaxSize = static_cast<Integer>(static_cast<uint32_t>(max));
    info.KindLimit = kind;
    Notify->PostBufferNotice(msg, info);
  };
  if (MaxSize > 0 && size > MaxSize / 2) {
    if (!(ClientError & 1)) post(KO_MSG_SERVER_LIMIT, size, MaxSize / 2, komklWarrning);
    ClientError |= 1;
  } else if (!(MaxSize > 0 && size > MaxSize / 4)) {
    if (ClientError & 1) post(KO_MSG_SERVER_NOT_LIMIT, size, MaxSize / 4, komklWarrning);
    ClientError &= ~1;
  }
  TKoHeaderPack pack = APack;
  pack.LenPack = static_cast<Int64>(Payload ? Payload->size() : 0);
  GUIDTo.ToBytes(reinterpret_cast<uint8_t*>(&pack) + offsetof(TKoHeaderPack, GUIDTo));
  (void)FBuffer.Append(pack, Payload, Source);
  if (MaxSize > 0 && FBuffer.Size() > MaxSize) {
    // Room is made from whoever holds the most, down to three quarters of
    // the limit so that a flood trims now and then, not on every packet;
    // the other senders' entries stay. The reply being sent is a copy, so
    // trimming needs no wait for it.
    FBuffer.TrimTo(MaxSize - MaxSize / 4);
    post(KO_MSG_SERVER_LIMIT, FBuffer.Size(), MaxSize, komklClearBuffer);
  }
  // The limit mark slows the pushing connection down (its reads pause): it
  // is for a source that fills the buffer, not for one whose few entries
  // share it with a flood.
  if ((ClientError & 1) && FBuffer.HeldBy(Source) < FBuffer.Size() / 4) return ClientError & ~1;
  return ClientError;
}

void TKoClientRedirect::ClearBuffer() {
  TKoxLockGuard lock(CriticalSectionBuffer);
  FBuffer.Clear();
}

void TKoClientRedirect::RemoveBuffer() {
  TKoxLockGuard lock(CriticalSectionBuffer);
  FBuffer.Remove();
}

Int64 TKoClientRedirect::BufferSize() {
  TKoxLockGuard lock(CriticalSectionBuffer);
  return FBuffer.Size();
}

bool TKoClientRedirect::BufferIsFile() {
  TKoxLockGuard lock(CriticalSectionBuffer);
  return FBuffer.IsFile();
}

bool TKoClientRedirect::Stopping() const {
  return Terminated() || KoxApplicationTerminating() || (Owner && Owner->Terminated());
}

std::unique_ptr<TKoClientRedirect::TKoReply> TKoClientRedirect::TakeReply() {
  auto reply = std::make_unique<TKoReply>();
  bool took = false;
  {
    TKoxLockGuard lock(CriticalSectionBuffer);
    took = FBuffer.Size() > 0 && FBuffer.Take(reply->Entries);
  }
  Int64 bytes = 0;
  // What a file gave back is the size; in memory it is what was counted.
  for (const TKoRelayEntry& e : reply->Entries)
    bytes += static_cast<Int64>((e.HasPack ? sizeof e.Pack : 0) + (e.Payload ? e.Payload->size() : 0));
  if (!took || bytes == 0) {
    reply->Entries.clear();
    reply->Begin = MakeSessionPack("hmSN", ServerSessionKey, 0);
    reply->Parts.push_back({&reply->Begin, sizeof reply->Begin});
    return reply;
  }
  // One reply is one stream of bytes: the session packs go in the same
  // writes as the entries, and the entries' packets are sent from where the
  // server holds them (gathered, not copied), never as small writes of their
  // own.
  reply->Begin = MakeSessionPack(MARKER_SESSION_BEGIN, ServerSessionKey, bytes);
  reply->End = MakeSessionPack(MARKER_SESSION_END, ServerSessionKey, bytes);
  std::vector<iovec>& parts = reply->Parts;
  parts.reserve(2 * reply->Entries.size() + 2);
  parts.push_back({&reply->Begin, sizeof reply->Begin});
  for (TKoRelayEntry& e : reply->Entries) {
    if (e.HasPack) parts.push_back({&e.Pack, sizeof e.Pack});
    if (e.Payload && !e.Payload->empty())
      parts.push_back({const_cast<uint8_t*>(e.Payload->data()), e.Payload->size()});
  }
  parts.push_back({&reply->End, sizeof reply->End});
  return reply;
}

TKoClientRedirect::TKoSent TKoClientRedirect::SendReply(TKoSocket Socket, TKoReply& Reply, bool Wait) {
  // Linux takes at most this many pieces in one write; a blocking write
  // takes all of them (a stop shuts the socket down, which ends it).
  constexpr size_t kMaxPieces = 1024;
  std::vector<iovec>& parts = Reply.Parts;
  while (Reply.First < parts.size()) {
    if (Wait && Stopping()) return TKoSent::Failed;
    const size_t count = std::min(parts.size() - Reply.First, kMaxPieces);
    const Int64 sent = Wait ? KoxSendGathered(Socket, parts.data() + Reply.First, count)
                            : KoxSendGatheredNow(Socket, parts.data() + Reply.First, count);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && !Wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return TKoSent::Again;
    if (sent <= 0) return TKoSent::Failed;
    size_t done = static_cast<size_t>(sent);
    while (Reply.First < parts.size() && done >= parts[Reply.First].iov_len) {
      done -= parts[Reply.First].iov_len;
      ++Reply.First;
    }
    if (Reply.First < parts.size()) {
      parts[Reply.First].iov_base = static_cast<uint8_t*>(parts[Reply.First].iov_base) + done;
      parts[Reply.First].iov_len -= done;
    }
  }
  return TKoSent::Done;
}

void TKoClientRedirect::AnswerHeld() {
  std::unique_ptr<TKoReply> reply;
  TKoSocket socket = KO_INVALID_SOCKET;
  bool wake = false;
  {
    TKoxMutexLock lock(FPollLock);
    if (FPollDue == 0) return;  // answered already
    bool mine = !FReplying && !FClosing && FPending == KO_INVALID_SOCKET && FCurrent != KO_INVALID_SOCKET &&
                !Stopping();
    if (mine) {
      // A file buffer is read back by the relay thread, never here.
      TKoxLockGuard b(CriticalSectionBuffer);
      mine = !FBuffer.IsFile() && FBuffer.Size() > 0;
    }
    if (mine) {
      try {
        reply = TakeReply();
      } catch (...) {
        FReplyFailed = true;  // the relay ends as on a failed write
      }
    }
    if (reply) {
      FPollDue = 0;
      FPollWaiting.store(false);
      FReplying = true;
      FReplyBegan = KoxSteadyMs();
      socket = FCurrent;
    } else {
      wake = true;
    }
  }
  if (!reply) {
    if (wake) Wake();
    return;
  }
  const TKoSent sent = SendReply(socket, *reply, false);
  {
    TKoxMutexLock lock(FPollLock);
    if (sent == TKoSent::Again) {
      FRest = std::move(reply);  // FReplying stays: the relay thread writes on
    } else {
      FReplying = false;
      FReplyFailed = sent == TKoSent::Failed;
    }
    // A poll that came meanwhile (a peer that did not wait for the reply)
    // needs the relay thread only when data waits for it; otherwise it is
    // held as any poll that finds nothing (the data's routing or the end of
    // the hold wakes the relay).
    wake = sent != TKoSent::Done || (FPollDue != 0 && BufferSize() > 0);
  }
  if (wake) Wake();
  if (sent != TKoSent::Failed) FLastReplyTick.store(Host->Tick());
}

bool TKoClientRedirect::Pass() {
  if (!FBegun) {
    FBegun = true;
    FLastReplyTick.store(Host->Tick());
  }
  if (FEvict.load()) {
    FEnded = true;  // as at its idle end
    return false;
  }
  // What to do is decided under the poll lock: a poll that comes after is
  // seen next round (it wakes the relay when it finds data).
  TKoSocket socket = KO_INVALID_SOCKET;
  std::unique_ptr<TKoReply> rest;
  bool answer = false;
  {
    TKoxMutexLock lock(FPollLock);
    if (FReplyFailed) {
      FEnded = true;
      return false;
    }
    if (FPending != KO_INVALID_SOCKET && !FReplying) {
      KoxCloseSocket(FCurrent);
      FCurrent = FPending;
      FPending = KO_INVALID_SOCKET;
    }
    const Int64 now = KoxSteadyMs();
    if (FRest) {
      rest = std::move(FRest);
      socket = FCurrent;
    } else if (FPollDue != 0 && !FReplying) {
      TKoxLockGuard b(CriticalSectionBuffer);
      answer = now + kHoldSlackMs >= FPollDue || FBuffer.Size() > 0;
    }
    if (answer) {
      FPollDue = 0;
      FPollWaiting.store(false);
      FReplying = true;
      FReplyBegan = KoxSteadyMs();
      socket = FCurrent;
    }
  }
  if (rest || answer) {
    bool ok = false;
    try {
      if (answer) rest = TakeReply();
      ok = socket != KO_INVALID_SOCKET && SendReply(socket, *rest, true) == TKoSent::Done;
    } catch (...) {
      // Ends the relay below, as a failed write does.
    }
    {
      TKoxMutexLock lock(FPollLock);
      FReplying = false;
    }
    if (!ok) {
      FEnded = true;
      return false;
    }
    FLastReplyTick.store(Host->Tick());
    Wake();  // straight on to the next round
    return true;
  }
  const Int64 idle = std::max<Int64>(Host->RelayIdleMs(), 1);
  const Int64 idleLeft = idle - (Host->Tick() - FLastReplyTick.load());
  if (idleLeft <= 0) {
    FEnded = true;
    return false;
  }
  // Asleep until the idle end, or the end of a hold nobody else times; a
  // replaced clock is looked at every KO_RELAY_IDLE_CHECK_MS, as it may move
  // at any time.
  Int64 wait = Host->TicksReplaced() ? KO_RELAY_IDLE_CHECK_MS : idleLeft;
  {
    TKoxMutexLock lock(FPollLock);
    if (FPollDue != 0) wait = std::min(wait, std::max<Int64>(FPollDue - KoxSteadyMs(), 0) + 1);
  }
  SetPassWait(static_cast<uint32_t>(std::clamp<Int64>(wait, 1, std::min<Int64>(idle, 0x7FFFFFFF))));
  return true;
}

bool TKoClientRedirect::PassFailed(const std::string&) {
  FEnded = true;
  return false;
}

void TKoClientRedirect::PassesEnded() {
  {
    // The connection of the last poll ends with the relay; its reader closes
    // its own descriptor, the relay its duplicate, once a routing's write
    // that never waits is done with it.
    TKoxMutexLock lock(FPollLock);
    FClosing = true;
    if (FRest) {
      FRest.reset();
      FReplying = false;
    }
  }
  for (;;) {
    {
      TKoxMutexLock lock(FPollLock);
      if (!FReplying) {
        for (TKoSocket* s : {&FPending, &FCurrent}) {
          if (*s != KO_INVALID_SOCKET) KoxShutdownSocket(*s);
          KoxCloseSocket(*s);
        }
        FServed = KO_INVALID_SOCKET;
        FPollDue = 0;
        FPollWaiting.store(false);
        break;
      }
    }
    std::this_thread::yield();
  }
  if (FEnded && !Stopping()) {
    FEndedByItself.store(true);
    if (DataType == KO_DATA_CMD && Host->IsHTTPActive()) Host->DisconnectNotices(GUIDTo);
  }
}

// ---- TKoMediaServerThread ----

TKoMediaServerThread::TKoMediaServerThread(TKoSessionKey AServerSessionKey, IMediaServerHost* AHost)
    : ServerSessionKey(AServerSessionKey), Host(AHost) {}

TKoMediaServerThread::~TKoMediaServerThread() {
  StopListener();
  // Also a socket adopted by a thread stopped before its body took it up.
  TKoxMutexLock lock(FListenLock);
  FListening.Reset();
}

void TKoMediaServerThread::StopListener() {
  TKoListenerThread* listener = ListenServer.exchange(nullptr);
  if (!listener) return;
  {
    TKoxMutexLock lock(FListenLock);
    KoxShutdownSocket(FListening.Get());
  }
  listener->Terminate();
  delete listener;  // shuts its readers down and waits for them
}

void TKoMediaServerThread::Adopt(TKoSocketHandle Socket) {
  TKoxMutexLock lock(FListenLock);
  FListening = std::move(Socket);
}

TKoSocketHandle TKoMediaServerThread::TakeListeningSocket() {
  // The body binds and starts the listener, its start report waiting for the
  // main thread, which this wait serves.
  if (Started()) KoxWaitUntil([this] { return IsFinished(); }, INFINITE);
  TKoListenerThread* listener = ListenServer.exchange(nullptr);
  if (!listener) return {};  // the thread closes what it holds
  // No shutdown of the listening socket: that would reset what waits in its
  // backlog. The stop wakes the listener's wait.
  listener->Terminate();
  delete listener;  // shuts its readers down and waits for them
  TKoxMutexLock lock(FListenLock);
  return std::move(FListening);
}

bool TKoMediaServerThread::Pass() {
  const TKoProtocol protocol = FProtocol.load();
  int error = 0;
  TKoSocket hListen = KO_INVALID_SOCKET;
  {
    TKoxMutexLock lock(FListenLock);
    if (!FListening.Valid()) FListening.Reset(KoxOpenListenSocket(protocol, wPort.load(), error));
    hListen = FListening.Get();
  }
  if (hListen == KO_INVALID_SOCKET) {
    // OnError has no room for the cause: it goes with a notice.
    DebugNotice(KoxListenFailedText(wPort.load(), error));
    FFailed.store(true);
    Synchronize([this] { Host->DoServerError(this); });
    return false;
  }
  Synchronize([this] { Host->DoServerStart(this); });
  auto* listener = new TKoListenerThread();
  listener->hReceiver = hListen;
  listener->FReceiver = this;
  listener->Protocol = protocol == kopUDP ? kopUDP : kopTCP;
  listener->SenderConnectionProperties = Host->SenderProps();
  listener->ReceiverConnectionProperties = Host->ReceiverProps();
  listener->MaxConnections = Host->MaxConnectionsOfPort();
  listener->MaxConnectionsPerAddress = Host->MaxConnectionsPerAddressOfPort();
  listener->MaxUnfinishedBytes = Host->MaxUnfinishedBytesOfPort();
  ListenServer.store(listener);
  StartThread(listener);
  return false;
}

void TKoMediaServerThread::DeleteSocket(TKoSocket ASocket) {
  Host->SocketGone(ASocket);
  TKoReceiverCustomThread::DeleteSocket(ASocket);
}

TGUID TKoMediaServerThread::GetGUIDMy() { return Host->GetGUIDMy(); }

void TKoMediaServerThread::DebugNotice(const std::string& Text) { Host->DebugNotice(Text); }

bool TKoMediaServerThread::SendCommandToGUID(std::unique_ptr<TKoCmd> ACmd, const TGUID& AGUIDFrom,
                                             const TGUID& AGUIDGroup, const TGUID& AGUIDTo) {
  return ACmd && Host->SendCommandToGUID(ACmd.get(), AGUIDFrom, AGUIDTo, AGUIDGroup);
}

void TKoMediaServerThread::DoPacketProcessing() { Host->DoPacketProcessing(PacketCount()); }

bool TKoMediaServerThread::AreOnlyPolls(const uint8_t* Data, Int64 Size) const {
  Int64 pos = KoxSkipKeepAlives(Data, 0, Size);
  if (pos >= Size) return false;
  while (pos < Size) {
    if (RequestAt(Data + pos, Size - pos) != 1) return false;
    pos = KoxSkipKeepAlives(Data, pos + kRequestSize, Size);
  }
  return true;
}

bool TKoMediaServerThread::ReadCmd(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack,
                                   Word& ADataType) {
  const Int64 start = AData->Position();
  const auto* p = static_cast<const uint8_t*>(AData->Memory()) + start;
  if (AData->Size() - start < kRequestSize || RequestAt(p, AData->Size() - start) != 1) return false;
  AData->SetPosition(start + kRequestSize);
  bool held = false;
  (void)HandleRequest(p, ASocket, AHeaderPack, ADataType, held);
  return true;
}

bool TKoMediaServerThread::HandleRequest(const uint8_t* P, TKoSocket ASocket, TKoHeaderPack& AHeaderPack,
                                         Word& ADataType, bool& AHeld) {
  AHeld = false;
  const Word kind = KindOfRequest(reinterpret_cast<const char*>(P));
  const TGUID guid = TGUID::FromBytes(P + 5);
  guid.ToBytes(reinterpret_cast<uint8_t*>(&AHeaderPack) + offsetof(TKoHeaderPack, GUIDFrom));
  if (FProtocol.load() == kopUDP) {
    // ASocket is the port's own socket, shared by every datagram: nothing is
    // sent on it nor shut down, and no relay is made for an answer that
    // could not be sent. (The listener drops such datagrams before this.)
    return true;
  }
  if (guid.IsEmpty()) {
    KoxShutdownSocket(ASocket);  // the reader closes it
    return false;
  }
  ADataType = kind;
  const Integer r = Host->HandlePoll(this, guid, kind, ASocket, KoPackGUIDGroup(AHeaderPack));
  if (r < 0) {
    KoxShutdownSocket(ASocket);
    return false;
  } else if (r == 0) {
    // Never waits: the port's poll reader may be the caller, and a peer that
    // left even this much unread is cut off rather than waited for.
    TKoSessionPack pack = MakeSessionPack("hmSN", ServerSessionKey, 0);
    iovec part{&pack, sizeof pack};
    if (KoxSendGatheredNow(ASocket, &part, 1) != static_cast<Int64>(sizeof pack)) {
      KoxShutdownSocket(ASocket);
      return false;
    }
  } else {
    // The reader then uses the receiver-side time-outs of that kind.
    ADataType = static_cast<Word>(kind | KO_DATATYPE_PULLING_PEER);
    AHeld = true;
  }
  return true;
}

void TKoMediaServerThread::CutStream(TKoSocketItem* Item, TKoSocket, const TKoPieceSink& Deliver,
                                     const TKoRequestSink& Request) {
  // Packets are framed by their lengths and handed on whole: a packet that
  // has not fully arrived waits at the buffer's start (its progress through
  // the compression blocks kept in the item), so a relay entry always holds
  // exactly one packet under that packet's own header, and "mdBD" inside a
  // payload is never taken for a boundary.
  TMemoryStream* buf = Item->RecvStream;
  Int64 pos = 0;
  TMemoryStream scratch;
  for (;;) {
    const auto* mem = static_cast<const uint8_t*>(buf->Memory());
    const Int64 size = buf->Size();
    if (Item->HeaderSize == 0) {
      // Between packets: keep-alives, then a header or a pull request (a
      // pulling peer may push commands on the connection it polls on).
      const Int64 n8 = static_cast<Int64>(MARKER_NULL.size());
      if (size - pos >= n8 && std::memcmp(mem + pos, MARKER_NULL.data(), static_cast<size_t>(n8)) == 0) {
        pos += n8;
        continue;
      }
      if (pos < size) {
        const int request = RequestAt(mem + pos, size - pos);
        if (request == 0) break;  // the rest of the request is still to come
        if (request > 0) {
          const bool open = Request(mem + pos);
          pos += kRequestSize;
          if (!open) {
            pos = size;
            break;
          }
          continue;
        }
      }
      if (size - pos < 4) break;
      if (std::memcmp(mem + pos, MARKER.data(), 4) != 0) {
        // Not at a packet: skip to the next marker (or keep the last three
        // bytes, which may begin one).
        Int64 next = -1;
        for (Int64 i = pos + 1; i + 4 <= size; ++i)
          if (std::memcmp(mem + i, MARKER.data(), 4) == 0) {
            next = i;
            break;
          }
        pos = next >= 0 ? next : std::max(pos, size - 3);
        if (next < 0) break;
        continue;
      }
      Word flags = 0;
      TGUID from, to, group;
      Int64 dataLen = 0;
      const Integer hlen = ParseHeader(mem + pos, size - pos, flags, from, to, group, dataLen);
      if (hlen == 0) break;  // a split header waits for its rest
      if (hlen < 0) {
        pos += 4;
        continue;
      }
      Item->HeaderSize = hlen;
      Item->tData = flags;
      Item->DataLen = dataLen;
      Item->LoadData = 0;
      Item->DataPos = hlen;  // relative to the packet's start
      Item->vGUIDFrom = from;
      Item->vGUIDTo = to;
      Item->vGUIDGroup = group;
    }
    // The packet under way starts at pos; DataPos is where its data still
    // has to be walked.
    bool damaged = false, complete = false;
    const bool parts = (Item->tData & KO_FLAG_COMPRESSED_PARTS) != 0;
    if (!parts) {
      complete = size - pos >= Item->HeaderSize + Item->DataLen;
    } else {
      while (Item->LoadData < Item->DataLen) {
        const Int64 off = pos + Item->DataPos;
        if (size - off < 6) break;
        if (std::memcmp(mem + off, MARKER_COMPRESSION_BEGIN.data(), 4) != 0) {
          damaged = true;
          break;
        }
        int16_t len;
        std::memcpy(&len, mem + off + 4, 2);
        const Int64 block = KO_BLOCK_OVERHEAD + (len < 0 ? -Int64(len) : Int64(len));
        // A stored block longer than the content its packet has left damages
        // the packet as soon as its length arrives.
        if (len <= 0 && -Int64(len) > Item->DataLen - Item->LoadData) {
          damaged = true;
          break;
        }
        if (size - off < block) break;
        Int64 content = 0;
        if (len <= 0) {
          if (std::memcmp(mem + off + block - 4, MARKER_COMPRESSION_END.data(), 4) != 0) {
            damaged = true;
            break;
          }
          content = -Int64(len);
        } else {
          scratch.Clear();
          Int64 next = 0;
          if (ReadCompressionBlock(buf, off, &scratch, next) != TKoBlockResult::kobrDone ||
              next != off + block) {
            damaged = true;
            break;
          }
          content = scratch.Size();
        }
        if (content == 0) {
          damaged = true;
          break;
        }
        Item->LoadData += content;
        Item->DataPos += block;
        // Tiny blocks cannot make the server hold more than this per connection.
        if (Item->DataPos > 2 * KO_MAX_PACKET_SIZE) {
          damaged = true;
          break;
        }
        mem = static_cast<const uint8_t*>(buf->Memory());
      }
      damaged = damaged || Item->LoadData > Item->DataLen;
      complete = !damaged && Item->LoadData >= Item->DataLen;
    }
    if (damaged) {
      // A packet whose blocks do not add up is dropped; the search for the
      // next packet starts after its marker.
      pos += 4;
      Item->HeaderSize = 0;
      continue;
    }
    if (!complete) break;
    const Int64 total = parts ? Item->DataPos : Item->HeaderSize + Item->DataLen;
    TMemoryStream& piece = Item->Piece;
    piece.SetSize(0);
    piece.WriteBuffer(mem + pos, total);
    piece.SetPosition(0);
    TKoHeaderPack pack{};
    FillPack(pack, HEADER_MARKER_TCP, Item->vGUIDFrom, Item->vGUIDTo, Item->vGUIDGroup);
    const Word flags = static_cast<Word>(Item->tData);
    const Int64 hlen = Item->HeaderSize;
    pos += total;
    Item->HeaderSize = 0;
    Item->DataLen = 0;
    Item->LoadData = 0;
    Item->DataPos = 0;
    Item->tData = 0;
    ++Item->Handed;
    Item->Consumed = pos;  // a join's wait in Deliver reports only the rest
    Deliver(&piece, pack, flags, hlen);
  }
  Item->Consumed = 0;
  DropFront(buf, std::min(pos, buf->Size()));
}

void TKoMediaServerThread::CutDatagram(TMemoryStream* AData, const TKoPieceSink& Deliver) {
  const auto* mem = static_cast<const uint8_t*>(AData->Memory());
  const Int64 size = AData->Size();
  Int64 pos = AData->Position();
  while (pos + 4 <= size && std::memcmp(mem + pos, MARKER.data(), 4) != 0) ++pos;
  if (pos + 4 > size) return;
  Word flags = 0;
  TGUID from, to, group;
  Int64 dataLen = 0;
  const Integer hlen = ParseHeader(mem + pos, size - pos, flags, from, to, group, dataLen);
  if (hlen <= 0) return;
  TKoHeaderPack pack{};
  FillPack(pack, HEADER_MARKER_UDP, from, to, group);
  TMemoryStream piece;
  piece.WriteBuffer(mem + pos, size - pos);
  piece.SetPosition(0);
  // A datagram is one part of a packet: its commands are never read here.
  Deliver(&piece, pack, flags,
          (flags & KO_DATA_KIND_MASK) == KO_DATA_CMD && dataLen <= size - pos ? hlen : 0);
}

bool TKoMediaServerThread::DoRead(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack,
                                  TKoProtocol AProtocol, Word& ADataType, Integer& AClientError) {
  return ReadChunk(AData, ASocket, AHeaderPack, AProtocol, ADataType, AClientError, nullptr);
}

bool TKoMediaServerThread::DoReadDatagram(TMemoryStream* AData, TKoSocket ASocket,
                                          const sockaddr_storage* From, TKoHeaderPack& AHeaderPack,
                                          Word& ADataType, Integer& AClientError) {
  const TKoEntrySource source =
      TKoEntrySource::OfDatagram(From ? TKoPeerAddress::From(*From) : TKoPeerAddress{});
  return ReadChunk(AData, ASocket, AHeaderPack, kopUDP, ADataType, AClientError, &source);
}

bool TKoMediaServerThread::ReadChunk(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack,
                                     TKoProtocol AProtocol, Word& ADataType, Integer& AClientError,
                                     const TKoEntrySource* Source) {
  if (!AData) return true;
  const Int64 start = AData->Position();
  if (AData->Size() > start)
    Host->Dump(static_cast<const uint8_t*>(AData->Memory()) + start,
               static_cast<size_t>(AData->Size() - start));
  AData->SetPosition(start);
  // The socket-list lock is held only to find the connection's item and mark
  // it in use (a marked item is never freed): requests, cutting and routing
  // run without it (routing takes the server's table lock), so one busy
  // connection does not hold up the others. Only this connection's reader
  // touches its item's state.
  TKoSocketItem* item = nullptr;
  // A packet the server carried out or routed, or a poll a relay holds: the
  // connection keeps its place in the port's pool by it (keep-alives, bytes
  // that are no packet, polls answered at once or refused and commands the
  // server does not know do not).
  bool valid = false;
  try {
    auto sink = [&](TMemoryStream* piece, TKoHeaderPack& pack, Word flags, Int64 hlen) {
      std::memcpy(reinterpret_cast<uint8_t*>(&AHeaderPack) + offsetof(TKoHeaderPack, GUIDTo),
                  reinterpret_cast<const uint8_t*>(&pack) + offsetof(TKoHeaderPack, GUIDTo), 48);
      ADataType = static_cast<Word>(flags & KO_DATA_KIND_MASK);
      valid = Host->ReadData(piece, ASocket, pack, flags, hlen, AClientError, Source) || valid;
    };
    if (AProtocol == kopUDP) {
      if (!ReadCmd(AData, ASocket, AHeaderPack, ADataType)) CutDatagram(AData, sink);
    } else {
      // A chunk may hold requests and packets in any order: a peer pushes a
      // command on the connection it polls on. Requests come first only
      // while no packet of the connection is under way (its bytes are
      // packet data then); the framing takes the rest.
      Word polled = 0;  // the data type the chunk's last request set
      bool between;
      {
        TKoSocketList* list = LockSocketList();
        const TKoSocketItem* known = list ? list->GetSocket(ASocket) : nullptr;
        between = !known || (known->HeaderSize == 0 && known->RecvStream->Size() == 0);
        UnlockSocketList();
      }
      bool open = true;
      const auto* mem = static_cast<const uint8_t*>(AData->Memory());
      Int64 pos = KoxSkipKeepAlives(mem, AData->Position(), AData->Size());
      while (between && open && pos < AData->Size() && RequestAt(mem + pos, AData->Size() - pos) == 1) {
        bool held = false;
        open = HandleRequest(mem + pos, ASocket, AHeaderPack, ADataType, held);
        valid = valid || held;
        polled = ADataType;
        pos = KoxSkipKeepAlives(mem, pos + kRequestSize, AData->Size());
      }
      if (open && pos < AData->Size()) {
        AData->SetPosition(pos);
        {
          TKoSocketList* list = LockSocketList();
          item = list ? list->AddData(ASocket, AData) : nullptr;
          if (item) ++item->LockCount;
          UnlockSocketList();
        }
        auto request = [&](const uint8_t* P) {
          bool held = false;
          const bool on = HandleRequest(P, ASocket, AHeaderPack, ADataType, held);
          valid = valid || held;
          polled = ADataType;
          return on;
        };
        if (item) CutStream(item, ASocket, sink, request);
      }
      // The reader times the hold of a poll in the chunk, whatever came
      // after it.
      if (polled) ADataType = polled;
    }
    AData->SetPosition(start);
    Host->DoDataRead(ADataType, AData, ASocket, AHeaderPack);
  } catch (...) {
    // A fault on one chunk costs that chunk only.
  }
  if (item) {
    LockSocketList();
    item->Consumed = 0;  // a cut a fault ended
    --item->LockCount;
    UnlockSocketList();
  }
  Host->FlushDeferred(AProtocol == kopUDP);
  AData->SetPosition(AData->Size());
  // Last: routing sets bits of the client error of its own.
  if (valid) AClientError |= KO_CLIENT_VALID_PACKET;
  return true;
}

}  // namespace kelvora
