// The media server: relays the streaming protocol between parties that cannot
// reach each other. Senders push packets to its HTTP (TCP) port or its UDP
// port; receivers poll it with the pull requests. Every pushed packet is
// routed into per-user buffers (to one user, to a group's members, or to the
// receivers a sender listed); a relay per polling user and data type answers
// each poll with what is buffered (its thread does, or the routing that
// brings the data a poll waits for). Between these it answers the "KoS_"
// system commands (access lists, receiver lists, groups, presence, queries).
//
// Threads: per active port one server thread (binds, then starts the shared
// listener), the listener, one reader per TCP connection (routing runs here),
// the port's poll reader (reads the parked connections of polling peers, and
// answers their polls), one relay per polling user and data type, and the main thread (properties,
// relay ends, notices). A port's socket-list lock is held only to find or
// change a connection's receive state, never across routing. Lock order: the
// server's table lock (FTableLock, guarding the three tables, the set of
// live relays and the reply allowance), then a relay's FPollLock, then its CriticalSectionBuffer. The
// table lock is never held across a socket send or a sleep; a relay's
// FPollLock never across a send. The dump has its
// own lock (FDumpLock), taken alone; the counts of refused polls and of cut
// replies their own (FRefusalLock, FReplyCutLock), taken last. The check
// slots' lock (the join pacer's) is taken after the table lock, and never
// held across anything else.
//
// Choices made here:
// - Pushed streams are framed by the lengths in their headers (and by the
//   compression blocks of a packet sent in parts); each relay entry holds one
//   whole packet under that packet's own GUIDs.
// - A relay answers on its own duplicate of the polling connection's socket,
//   so the reader that owns the socket closes it whenever it ends, and other
//   threads only shut a connection down; the next poll of the same
//   connection reuses that duplicate. A reply goes out as one gathered write
//   (session packs with the entries), never as small writes; a poll that
//   finds nothing is held up to KO_RELAY_HOLD_MS for data to arrive.
// - A held poll is answered by the routing that brings its data, on the
//   routing's thread after it let the table lock go, with writes that never
//   wait: a receiver that keeps up costs no thread switch beyond the read of
//   its poll. What a full socket does not take at once is left to the relay
//   thread, so a receiver that stops reading holds up nobody else.
// - A relay thread sleeps on one event and is woken only when it has
//   something to do: a poll finding data, the end of a poll's hold, the rest
//   of a reply, a new connection, a stop, its idle end. The hold's time is
//   kept by the poll's reader, idle anyway until the next request (a poll
//   that came in a datagram by the relay itself).
// - The polls of a port are read by one thread, the listener's poll reader:
//   a connection whose peer only polls is parked there by its reader, so a
//   burst of polls (every receiver asks again as its reply arrives) wakes
//   one thread, not one per receiver.
// - Routing only looks entries up; user entries are made by polls and by a
//   user's own system commands, groups only by an accepted join, and a group
//   goes with its last member once no join waits for its check. Every table is bounded (the settings below):
//   users and receiver lists (MaxClientEntries each), groups (MaxGroupCount)
//   and their data (MaxGroupDataSize), and the GUIDs of all lists together
//   (MaxListEntries).
// - A client (a GUID with a user entry or a receiver list) that holds no
//   relay and sends nothing for ClientIdleTime is dropped by the sweeper
//   thread: it leaves its groups, and its entries go. When a table is full,
//   the least recently active clients that hold no relay make room, so a
//   flood of commands from made-up GUIDs cannot lock out a new receiver or
//   sender.
// - The lists' budget (MaxListEntries) has a share per address
//   (AddressListShare): the lists of the clients whose commands come from
//   one address (a TCP peer's IP) hold at most that share together, so a
//   peer with any number of GUIDs, relays or not, cannot take the budget.
//   The entries added by datagram, whatever source address or GUID they
//   claim and whichever list they go to, hold one such share together: a
//   forged source is no address a peer had to own, and a TCP peer never
//   loses list room to datagrams. An add beyond the share is refused to
//   that client alone. When the budget is
//   full, room is made only from clients idle for ClientIdleTime that hold no
//   relay: a sender that streams keeps its receiver list.
// - Restarts asked for by KoS_RESTART_SERVER or RestartServer coalesce: at
//   most one is pending, and one asked for within MinRestartInterval of the
//   last restart is not done (the ports have just been restarted).
// - A restart (Restart, and the changes that call it) stops every relay,
//   connection and table as deactivating the ports does, but keeps each
//   port's listening socket and the session key: the connections made
//   meanwhile wait in the socket's backlog for the new listener, so a
//   receiver polling through the server reconnects on its first try and
//   goes on with the session it has. Deactivating a port (and changing it)
//   closes its socket, whenever it comes: the socket a restart hands on has
//   one holder at a time, the old thread, then the new one from before it
//   starts. A restart raises OnStop once the port has its new thread.
//   Activating the HTTP port starts a new session key.
// - At most MaxRelays relays live at once (1024 by default), each a thread and
//   a duplicate of its poll's connection. A relay is held by the connection
//   that polls it and by that connection's peer address: one connection holds
//   at most MaxRelaysPerConnection (8), one address MaxRelaysPerAddress (256).
//   Holders are weighed by the clients (GUIDs) they serve, not by their
//   relays: a receiver polling its five kinds of data is one client. A poll
//   that needs a relay beyond a bound takes one from whoever serves the
//   most: when all relays are live, from the address serving the most
//   clients, only when that is more than the poll's own address would serve
//   with it; at its address's share, or when no other address serves more,
//   from its own address, a relay whose connection is gone first, else one
//   of the connection serving the most clients (more than the poll's own
//   would). The relay taken is the one answered least recently; it ends as
//   at its idle end. A poll beyond its connection's share, or with nobody to
//   take from, or whose relay thread the system cannot start, is refused
//   (its connection is closed) with a debug notice. A relay ends after
//   RelayIdleTime without a poll (15000 ms by default).
// - A relay buffer past its limit is trimmed from whoever holds the most of
//   it, weighed by what a peer cannot make up for free: the TCP connection
//   an entry came on; the entries that came as datagrams weigh as one holder
//   together, whatever source addresses they claim (within it by source
//   address), and the GUIDs a packet names are the peer's own say.
// - A request touches its own connection and nothing else: a clear request
//   stops a relay only from the connection that relay serves, or when that
//   connection is gone or has left a reply unread for KO_RELAY_STUCK_MS; a
//   second connection polling for a served relay is refused, the relay's
//   user told "KoS_DISCONNECT" at most once per idle time.
//   Polls that come as datagrams get no answer and no relay: there is no
//   connection to answer on, and an answer to a datagram's claimed source
//   would make the server a reflector for forged ones.
// - A system command's reply, and a command sent to a group's members or to
//   a list, is built after the routing let the table lock go (on the same
//   thread, before its next packet), looking up a piece of addressees per
//   hold of the lock; only those that poll their command channel cost a
//   packet, a listing is walked in pieces too, and a requester that does
//   not poll its command channel gets nothing built. What the server sends
//   because of a command (replies, sends to a group or list, listings) is
//   charged to the holder that carried the command, never to the client it
//   names: at most MaxReplyBytesPerSec a second per TCP peer address (shared
//   in turn by its connections), and as much for all datagrams together,
//   shared in turn by the addresses their named clients poll from and within
//   one by those clients; so forged datagrams naming a client cannot cut
//   what it asks for over TCP, nor a neighbour's flood on its address all.
// - A port's connection keeps its place in the pool (KoxPoolVerdict) by
//   serving: a packet the server carried out or routed (data, a system
//   command it knows, a command it routed to a relay) or a poll a relay
//   holds. Keep-alives, bytes that are no packet, polls answered at once or
//   refused and commands nobody carries out earn nothing, however often.
// - A group's password is the protocol's one access check, so its checks
//   are paced, right or wrong: at most KO_JOIN_CHECKS_PER_SEC a second per
//   group (a burst of KO_JOIN_CHECK_BURST), however they come. A join to an
//   existing group that has a password takes a check slot of that group
//   (TKoCheckPacer), shared out in turn by holder (a TCP peer address; all
//   datagrams together) and within an address by connection; a holder
//   answered wrong there waits longer for each next turn. A connection's
//   reader waits for its own join's slot (its later packets wait behind it,
//   nobody else's), watching its peer: one that closed hands the join on to
//   the pacer and its connection goes. A datagram join takes a free slot at
//   once, else waits in the pacer's room (bytes shared by group) that the
//   delayer thread serves, so the datagram port's reader never waits. A
//   wrong password is then answered Error 2 after KO_JOIN_DENY_DELAY_MS: over
//   TCP its reader waits, by datagram only the reply does. A join that makes
//   a group, or joins one without a password, is not paced; a group keeps
//   its password and owner while joins wait for its check.
// - The idle end of a relay, the check slots and the delay of a refused group
//   join, and the reply allowance read a tick source that tests may replace.
//
// The protocol has no authentication: every GUID is what its peer says it is.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"
#include "foundation/fmxZkoType_Settings.h"
#include "foundation/fmxZkoType_Threads.h"
#include "net/fmxZkoConnectionProp.h"
#include "rtl/Classes.h"
#include "rtl/Guid.h"
#include "rtl/Mutex.h"
#include "rtl/Streams.h"
#include "rtl/SyncObjs.h"
#include "streaming/fmxZkoMediaServer_Allowance.h"
#include "streaming/fmxZkoMediaServer_Table.h"
#include "streaming/fmxZkoReceiverThread.h"

namespace kelvora {

class TKoCmd;
class TKoMediaServer;
class TKoMediaServerThread;
class TKoClientRedirect;

enum TKoCmdOption : uint8_t {
  kocpUseSystemCmd,
  kocpCmdAllGroups,
  kocpCmdAllUsers,
  kocpCmdAllOnline,
  kocpCmdResetServer
};
using TKoCmdOptions = TSet<TKoCmdOption, 5>;
enum TKoKeepClientInfoMode : uint8_t { kokclmWhileOnline, kokclmAlways };

// The payload of the buffer notices 1025 and 1026.
struct TKoBufferInfo {
  TGUID nGUID;
  Word DataType = 0;
  Integer BufferSize = 0;
  Integer MaxSize = 0;
  TKoKindLimit KindLimit = komklWarrning;
};

inline constexpr uint32_t KO_MSG_SERVER_RESTART = 1024;
inline constexpr uint32_t KO_MSG_SERVER_LIMIT = 1025;
inline constexpr uint32_t KO_MSG_SERVER_NOT_LIMIT = 1026;

// A poll that finds an empty buffer is answered "hmSN" after at most this
// long, or at once when data arrives meanwhile.
inline constexpr Int64 KO_RELAY_HOLD_MS = 100;
// A relay with nothing to do looks at its idle end this often while the
// tick source is replaced (else it sleeps until that end).
inline constexpr Int64 KO_RELAY_IDLE_CHECK_MS = 200;
// By default a relay is idle-ended after this long without a poll.
inline constexpr Int64 KO_RELAY_IDLE_MS = 15000;
// Default limit on live relays (each one thread and one descriptor): five
// kinds for each of about two hundred users, with room for relays that
// outlive their connection until their idle end.
inline constexpr Integer KO_DEFAULT_MAX_RELAYS = 1024;
// Default share of the relays one connection holds: a receiver polls its
// kinds of data on one connection each; eight leave room for a peer that
// polls a few users' kinds on one.
inline constexpr Integer KO_DEFAULT_MAX_RELAYS_PER_CONNECTION = 8;
// Default share of the relays one peer address holds: a quarter of the pool,
// the five kinds of about fifty users behind one address (a NAT).
inline constexpr Integer KO_DEFAULT_MAX_RELAYS_PER_ADDRESS = 256;
// A clear request from another connection stops a relay whose reply has
// not gone out for this long: its receiver does not read, and the one that
// asks (most likely that receiver again, on a new connection) needs it gone.
// A receiver that reads takes each reply well within it.
inline constexpr Int64 KO_RELAY_STUCK_MS = 250;
// The reply to a wrong group password is held back this long after its
// check: on a TCP connection its reader waits (that peer's next packets with
// it), on the datagram port the reply alone waits, never the port's reader.
inline constexpr Int64 KO_JOIN_DENY_DELAY_MS = 100;
// A group's password is checked at most this many times a second, right or
// wrong, by all holders together: a member waits a fraction of a second per
// holder ahead of it, while the 10,000 four-digit PINs take 1,000 s.
inline constexpr Int64 KO_JOIN_CHECKS_PER_SEC = 10;
// Checks of a group that may follow at once after a quiet second: the
// members of a meeting joining together are not held up.
inline constexpr Int64 KO_JOIN_CHECK_BURST = 10;
// The bytes of the joins by datagram that wait for a check (granted ones
// until the delayer runs them): a datagram join whose group has a free slot
// is carried out at once and takes none. Shared by group as a pool: a join to
// a group holding fewer bytes than the group holding the most takes the
// place of that group's newest join; a group's single join smaller than this
// divided by the groups' bound is never dropped for another group. One that
// finds no room is dropped with a debug notice and no reply.
inline constexpr Int64 KO_MAX_WAITING_DATAGRAM_JOIN_BYTES = Int64(8) << 20;
// What a waiting join takes beyond its command's bytes.
inline constexpr Int64 KO_WAITING_JOIN_OVERHEAD = 512;
// A holder answered wrong at a group waits this long there before its next
// turn, doubled with each wrong answer up to KO_JOIN_WRONG_WAIT_MAX_MS; a
// right answer, or that long without a wrong one, clears it.
inline constexpr Int64 KO_JOIN_WRONG_WAIT_MS = 1000 / KO_JOIN_CHECKS_PER_SEC;
inline constexpr Int64 KO_JOIN_WRONG_WAIT_MAX_MS = 60000;
// The holders' records of what they owe, all groups together (about 100
// bytes each): shared by group as a pool, the group holding the most gives
// up its oldest record for another. Each group adds at most
// KO_JOIN_CHECKS_PER_SEC a second, for a minute each.
inline constexpr size_t KO_MAX_CHECK_STRIKES = 65536;
// Replies held back for datagrams that may wait at once (all datagrams are
// one peer): far beyond what the delay leaves waiting for a port's polling
// users; past it a refused join gets no reply, with a debug notice.
inline constexpr size_t KO_MAX_HELD_DATAGRAM_REPLIES = 1024;
// Default limit on user entries and on receiver lists.
inline constexpr Integer KO_DEFAULT_MAX_CLIENT_ENTRIES = 100000;
// Default limit on groups: ample for rooms of people, while a flood of made-up
// group names stays within a few tens of MB with MaxGroupDataSize.
inline constexpr Cardinal KO_DEFAULT_MAX_GROUP_COUNT = 10000;
// Default limit on the bytes of password and user data one group keeps.
inline constexpr Integer KO_DEFAULT_MAX_GROUP_DATA_SIZE = 4096;
// Default limit on the GUIDs of all lists together (about 90 bytes each with
// their index): a thousand users with a thousand partners each.
inline constexpr Integer KO_DEFAULT_MAX_LIST_ENTRIES = 1000000;
// Default idle time after which a client without relay or traffic is dropped.
inline constexpr Integer KO_DEFAULT_CLIENT_IDLE_MS = 60000;
// Default share of MaxListEntries (percent) the clients of one address hold
// together: ten peers fill the budget, and one full 65,535-entry list fits in
// the share of the default budget.
inline constexpr Integer KO_DEFAULT_ADDRESS_LIST_SHARE = 10;
// Default least time between two restarts asked for by command or
// RestartServer (ms): a restart stops every relay and drops every table.
inline constexpr Integer KO_DEFAULT_MIN_RESTART_INTERVAL_MS = 5000;
// How many clients one hold of the table lock drops or passes over: a sweep
// or a make-room never holds routing up for longer than a packet's fan-out.
inline constexpr int KO_CLIENT_SWEEP_BATCH = 64;
// A sweep lets the table lock go once its batch has freed this many list
// entries (a millisecond or so of freeing).
inline constexpr size_t KO_CLIENT_SWEEP_ENTRIES = 16384;
// TCP connections a port serves at once by default: a user pulls up to five
// kinds and pushes up to five, so about fifty busy users.
inline constexpr Integer KO_DEFAULT_MAX_CONNECTIONS = 512;
// Of them, from one peer address by default: a quarter, so one address never
// holds the whole port.
inline constexpr Integer KO_DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 128;
// A listing reply holds at most this many parameters (its count included).
inline constexpr Integer KO_MAX_REPLY_PARAMS = 255;
// Default bytes the server sends a second because of the commands one holder
// carries (replies, sends to a group or a list, listings); beyond it they
// are cut.
inline constexpr Integer KO_DEFAULT_MAX_REPLY_BYTES_PER_SEC = 65536;
// Reply allowances kept for holders (TCP peer addresses, and the datagrams):
// those used within the last two seconds, so this many addresses commanding
// at once, far beyond the connections a port serves (about 150 bytes each).
// Past it the newcomers share one allowance until the idle are forgotten.
inline constexpr size_t KO_MAX_REPLY_HOLDERS = 4096;
// Within the datagrams' allowance, the addresses that the clients the
// datagrams name poll their command channel from (a quarter of the default
// relays, each such client holding one), and the clients per address
// (a few dozen users behind one NAT commanding by datagram at once). Only a
// client that polls costs a packet, so the rest share the no-address part.
// Within a TCP address's allowance its connections share in turn, as many
// as the addresses above (twice an address's default share of a port).
inline constexpr size_t KO_MAX_REPLY_ADDRESSES = 256;
inline constexpr size_t KO_MAX_REPLY_CLIENTS_PER_ADDRESS = 32;
// A listing, or the sending of a command to a group or a list, looks at
// this many entries per hold of the table lock at most, building and
// writing the packets once it let the lock go.
inline constexpr size_t KO_REPLY_PIECE = 512;

using TKoTickSource = std::function<Int64()>;

// Why a poll was refused, or that it took a relay from a heavier holder (one
// debug notice per cause and second).
enum class TKoPollRefusal : uint8_t { RelayLimit, ThreadStart, ConnectionShare, AddressShare, Taken };

// A peer's address (IPv4 as IPv4-mapped IPv6); all zero when unknown.
struct TKoPeerAddress {
  std::array<uint8_t, 16> Bytes{};
  auto operator<=>(const TKoPeerAddress&) const = default;
  // The address from a socket address (IPv4 or IPv6).
  static TKoPeerAddress From(const sockaddr_storage& Addr);
  // The peer a connected socket talks to.
  static TKoPeerAddress OfSocket(TKoSocket Socket);
  std::string Text() const;
};

// Who put an entry into a relay buffer, as far as a peer cannot make it up:
// the TCP connection it came on, or the source address of its datagram; the
// server's own commands come from the server.
struct TKoEntrySource {
  enum TKind : uint8_t { Server, Connection, Datagram };
  TKind Kind = Server;
  TKoSocket Socket = KO_INVALID_SOCKET;  // a connection's
  TKoPeerAddress Address;                // a datagram's
  auto operator<=>(const TKoEntrySource&) const = default;
  static TKoEntrySource OfConnection(TKoSocket S) { return {Connection, S, {}}; }
  static TKoEntrySource OfDatagram(const TKoPeerAddress& A) { return {Datagram, KO_INVALID_SOCKET, A}; }
};

// Who pays, out of the reply allowance, for what the server sends because of
// a command: the peer address of the TCP connection that carried it (within
// it, that connection), or the datagrams together (within them, the client
// the command names); nobody for what the server sends of its own accord.
struct TKoReplyCharge {
  enum TKind : uint8_t { Nobody, Connection, Datagrams };
  TKind Kind = Nobody;
  TKoPeerAddress Address;                // a connection's peer
  TKoSocket Socket = KO_INVALID_SOCKET;  // that connection
  TGUID Named;                           // the client the command names
};

using TKoMSUserEvent =
    std::function<void(TKoMediaServer* Sender, const std::string& GUIDUser, TKoMediaType MediaType)>;
using TKoMSServerCmdEvent =
    std::function<void(TKoMediaServer* Sender, const std::string& GUIDUser, const std::string& GUIDToUser,
                       const std::string& GUIDGroupUser, TKoCmd* ServerCMD)>;
using TKoServerEvent = std::function<void(TKoMediaServer* Sender, TKoProtocol Protocol)>;
using TKoServerDataReadEvent = std::function<void(TObject* Sender, TKoSessionKey SessionKey, Word ADataType,
                                                  TStream* AData, TKoSocket ASocket, const TGUID& AGUIDFrom,
                                                  const TGUID& AGUIDTo, const TGUID& AGUIDGroup)>;
using TKoMSCountEvent = std::function<void(TKoMediaServer* Sender, Integer Count)>;
using TKoLimitBufferEvent =
    std::function<void(TObject* Sender, const TGUID& AGUIDTo, Word ADataType, Integer ABufferSize,
                       Integer AMaxSize, TKoKindLimit AKindLimit)>;

// What the server threads and relays need of the server component.
class IMediaServerHost {
public:
  // Routes one cut packet; HeaderSize 0 marks bytes that are not a whole
  // packet (their commands are never read). Source: who sent it (null: the
  // connection FromSocket, or the server itself when FromSocket is -1).
  // True when the packet served: data, a command the server knows and
  // carried out, or one it routed to a relay.
  virtual bool ReadData(TMemoryStream* AData, TKoSocket FromSocket, TKoHeaderPack& AHeaderPack, Word DataType,
                        Int64 HeaderSize, Integer& AClientError, const TKoEntrySource* Source = nullptr) = 0;
  // A poll: the relay of that user and kind gets the poll's socket. Returns
  // 1 when a relay took it, 0 to answer "hmSN", -1 when the socket was
  // refused (another connection is served) and must be shut down.
  virtual Integer HandlePoll(TKoMediaServerThread* Owner, const TGUID& AGUID, Word Kind, TKoSocket ASocket,
                             const TGUID& AGroup) = 0;
  // The reader of ASocket ends: relays holding that connection let go of it.
  virtual void SocketGone(TKoSocket ASocket) = 0;
  // The hold of the last poll of ASocket passed (its reader keeps the time).
  virtual void PollHoldEnded(TKoSocket ASocket) = 0;
  // The disconnect notices of a user whose command relay ended.
  virtual void DisconnectNotices(const TGUID& AGUID) = 0;
  virtual void RelayEnded(TKoClientRedirect* Relay) = 0;  // main thread
  virtual void DoUserConnect(const TGUID& AGUID, Word Kind) = 0;
  virtual void DoUserDisconnect(const TGUID& AGUID, Word Kind) = 0;  // main thread
  virtual void DoServerStart(TKoMediaServerThread* Thread) = 0;      // main thread
  virtual void DoServerError(TKoMediaServerThread* Thread) = 0;      // main thread
  virtual void DoDataRead(Word ADataType, TStream* AData, TKoSocket ASocket, const TKoHeaderPack& Pack) = 0;
  virtual void DoPacketProcessing(Integer Count) = 0;  // main thread
  virtual void Dump(const uint8_t* Data, size_t Size) = 0;
  virtual bool SendCommandToGUID(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& AGUIDTo,
                                 const TGUID& AGUIDGroup) = 0;
  virtual TGUID GetGUIDMy() = 0;
  virtual Int64 Tick() = 0;
  // True while a tick source that tests set keeps the time.
  virtual bool TicksReplaced() = 0;
  // Sends the replies the routing of this thread held back (the join
  // delay); called with no lock held. A connection's reader waits for them;
  // for the datagram port's reader (Datagram) they wait on their own.
  virtual void FlushDeferred(bool Datagram) = 0;
  virtual bool IsHTTPActive() = 0;
  virtual const TKoConnectionProperties* SenderProps() = 0;
  virtual const TKoConnectionProperties* ReceiverProps() = 0;
  // TCP connections a port serves at once (0: no bound).
  virtual Integer MaxConnectionsOfPort() { return 0; }
  // Of them from one address (0: no share).
  virtual Integer MaxConnectionsPerAddressOfPort() { return 0; }
  // The bytes of unfinished packets a port's connections may hold together
  // (0: no bound).
  virtual Int64 MaxUnfinishedBytesOfPort() { return 0; }
  // A listener's notice (refused or silent connections); any thread.
  virtual void DebugNotice(const std::string& Text) { (void)Text; }
  // How long a relay lives without a poll (ms).
  virtual Int64 RelayIdleMs() { return KO_RELAY_IDLE_MS; }

protected:
  ~IMediaServerHost() = default;
};

// The bytes of one routed packet. A packet bound for many receivers is held
// once and shared by all their buffers, never copied per receiver.
using TKoRelayPayload = std::shared_ptr<const std::vector<uint8_t>>;

// Buffers of routed packets come back here when the last receiver's buffer
// lets go of them, and the next packet is copied into one: a fresh block per
// frame would cost a page fault per page and, once freed, a trim of the heap.
// A payload keeps its pool alive, so either may go first.
class TKoPayloadPool : public std::enable_shared_from_this<TKoPayloadPool> {
public:
  // At most this many spare buffers, each of at most kMaxKept bytes.
  static constexpr size_t kMaxSpare = 4;
  static constexpr size_t kMaxKept = size_t{4} << 20;

  static std::shared_ptr<TKoPayloadPool> Create() {
    return std::shared_ptr<TKoPayloadPool>(new TKoPayloadPool);
  }
  TKoRelayPayload Make(const uint8_t* Data, size_t Size);
  size_t SpareCount();

private:
  TKoPayloadPool() = default;
  void GiveBack(std::vector<uint8_t>* Buffer);

  TKoxMutex FLock;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> FSpare KOX_GUARDED_BY(FLock);
};

// One buffered entry: the receiver's own header pack, then the packet. An
// entry read back from a file holds its header packs in Payload.
struct TKoRelayEntry {
  TKoHeaderPack Pack{};
  bool HasPack = false;
  TKoRelayPayload Payload;
};

// The buffer of one relay: in memory (entries sharing their packets), or in
// a private file (bytes).
class TKoRelayBuffer {
public:
  TKoRelayBuffer() = default;
  ~TKoRelayBuffer();
  TKoRelayBuffer(const TKoRelayBuffer&) = delete;
  TKoRelayBuffer& operator=(const TKoRelayBuffer&) = delete;

  // Creates FileName new (O_EXCL, O_NOFOLLOW, mode 0600) after removing an
  // older regular file of that name; false when it cannot (a symlink is never
  // followed nor removed).
  bool OpenFile(const std::string& FileName);
  bool IsFile() const { return FFd >= 0; }
  // The bytes a reply of the whole content carries.
  Int64 Size() const { return FSize; }
  bool Append(const TKoHeaderPack& Pack, const TKoRelayPayload& Payload, const TKoEntrySource& Source = {});
  // Drops entries until at most Target bytes are held: each time from the
  // holder holding the most (a TCP connection, whatever sender GUIDs its
  // packets name; or all datagrams together, whatever source addresses they
  // claim), within it from the source address holding the most, the oldest
  // entry of its sender GUID holding the most. The GUIDs holding one entry
  // each count together as one, and so do the connections, and within the
  // datagrams the source addresses, that hold one entry each. A stream that
  // shares the buffer with a flood from another connection or by datagram
  // keeps its entries; one that shares its source with a flood keeps them
  // as far as GUIDs tell. Returns the bytes dropped.
  Int64 TrimTo(Int64 Target);
  // The bytes the entries of one source take.
  Int64 HeldBy(const TKoEntrySource& Source) const;
  // Moves the whole content out and empties the buffer.
  bool Take(std::vector<TKoRelayEntry>& Out);
  void Clear();
  // Closes and deletes the file.
  void Remove();

private:
  bool AppendToFile(const void* Data, size_t Count);
  // Moves the kept entries of the file to its front; false on a failed I/O.
  bool CompactFile(const std::vector<bool>& Drop);

  // One per entry, in order: whose it is and the bytes it takes.
  struct TKoRelayMark {
    TKoEntrySource From;
    TGUID Sender;
    Int64 Bytes;
  };
  std::vector<TKoRelayMark> FMarks;
  // The bytes per source of the entries held (a source goes with its last
  // entry, so this never outgrows FMarks).
  std::map<TKoEntrySource, Int64> FHeld;
  std::vector<TKoRelayEntry> FEntries;
  int FFd = -1;
  std::string FFileName;
  Int64 FSize = 0;
};

// Relays one user's buffered packets of one data type on each poll.
// Frees itself; its end reaches the server (RelayEnded) on the main thread.
class TKoClientRedirect : public TKoStageThread, public IRelay {
public:
  TKoClientRedirect(Word ADataType, const TGUID& AGUIDTo, bool IsFileStream, const std::string& TempFolder,
                    TKoSessionKey AServerSessionKey);
  ~TKoClientRedirect() override;

  // IRelay
  // Starts the relay once; a thread the system cannot make leaves it never
  // started (RelayTryStart says so, with why).
  void RelayStart() override;
  [[nodiscard]] bool RelayTryStart(std::string* Why);
  void RelayTerminate() override;
  void RelaySignal() override;
  bool RelayIsDestroying() const override { return FinishThread.load(); }

  // A poll's hand-over: the relay answers on its own duplicate of ASocket.
  // False when the socket could not be duplicated.
  bool UpdateKindData(TKoSocket ASocket, const std::string& ACmd);
  // The reader's socket the relay serves (for comparison only), -1 none.
  TKoSocket ServedSocket();
  // A reply has been under way for at least Ms without going out (its
  // receiver does not read).
  bool ReplyStuckFor(Int64 Ms);
  // Lets go of the connection of that reader socket (shuts the relay's
  // duplicate down; the relay closes it).
  bool ReleaseSocket(TKoSocket AReaderSocket);
  // Shuts the relay's connection down, waking a blocked send.
  void ShutdownClient();

  // Appends one buffer entry (header pack, then the packet) with the limit
  // rules; returns ClientError after the write. Wake is set when a poll waits
  // for the entry: the caller then calls AnswerHeld, best with no lock held.
  Integer AddEntry(const TKoHeaderPack& APack, const TKoRelayPayload& Payload, Int64 MaxSize,
                   TKoMediaServer* Notify, bool& Wake, const TKoEntrySource& Source = {});
  // Answers a held poll with what is buffered on the calling thread, without
  // waiting: the rest of a reply that does not fit now goes to the relay
  // thread, as does anything else (a file buffer, a new connection). The
  // caller pinned the relay.
  void AnswerHeld();
  // A pin keeps the relay alive without the table lock; it is taken under
  // that lock while the relay is live, and RelayEnded waits for none.
  void Pin() { FPins.fetch_add(1); }
  void Unpin() { FPins.fetch_sub(1); }
  bool Pinned() const { return FPins.load() > 0; }
  // Whether the user may be told of another connection polling for it now
  // (at most once per Every ms); under the server's table lock.
  // Ends the relay as its idle end does, for a poll that takes its place.
  void Evict();
  // When the last reply went (or the relay began), on the host's ticks.
  Int64 LastReplyTick() const { return FLastReplyTick.load(); }
  // Who holds the relay: the reader socket of the connection that polls it
  // (-1 once that connection is gone) and its peer address. Under the
  // server's table lock.
  bool Held = false;
  TKoSocket HolderSocket = KO_INVALID_SOCKET;
  TKoPeerAddress HolderAddress;
  // Ending for a poll that took its place (no longer counted as live).
  bool Evicted = false;
  bool MayTellOtherUser(Int64 Now, Int64 Every) {
    if (FOtherUserTold && Now - FOtherUserToldAt < Every) return false;
    FOtherUserTold = true;
    FOtherUserToldAt = Now;
    return true;
  }
  void ClearBuffer();
  // Empties the buffer and deletes its file.
  void RemoveBuffer();
  Int64 BufferSize();
  bool BufferIsFile();
  const std::string& FileName() const { return FFileName; }
  bool BufferOpened() const { return FBufferOpened; }

  const Word DataType;
  const TGUID GUIDTo;
  const TKoSessionKey ServerSessionKey;
  bool StartedOnce() const { return FStarted.load(); }
  std::string Cmd();

  // Set before start.
  IMediaServerHost* Host = nullptr;
  TKoMediaServerThread* Owner = nullptr;
  std::atomic<bool> FinishThread{false};
  // The relay ended by itself (idle, a failed reply), not by a stop.
  bool EndedByItself() const { return FEndedByItself.load(); }
  // Its own stop, its server thread's or the application's.
  bool Stopping() const override;

protected:
  // One round: a reply to finish or to make, else the idle check. False ends
  // the relay by itself.
  bool Pass() override;
  // A fault ends the relay, as a failed write does.
  bool PassFailed(const std::string& What) override;
  // Closes the relay's connection and tells who must know.
  void PassesEnded() override;

private:
  // One reply under way: the session packs around the entries, and the
  // pieces still to write.
  struct TKoReply;
  enum class TKoSent { Done, Again, Failed };

  Integer AddEntryLocked(const TKoHeaderPack& APack, const TKoRelayPayload& Payload, Int64 MaxSize,
                         TKoMediaServer* Notify, const TKoEntrySource& Source);
  // The reply to a poll: what is buffered, "hmSN" when nothing is.
  std::unique_ptr<TKoReply> TakeReply();
  // Writes what is left of Reply; Wait false: only what fits now.
  TKoSent SendReply(TKoSocket Socket, TKoReply& Reply, bool Wait);

  // The relay is woken (Wake) on a poll that needs its thread, the rest of a
  // reply, a new connection and a stop.
  bool FBegun = false;  // the relay's thread
  bool FEnded = false;  // by itself (idle or a failed reply), not stopped; the relay's thread
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FEndedByItself{false};
  std::atomic<bool> FEvict{false};
  std::string FFileName;
  bool FBufferOpened = true;

  TKoxMutex FPollLock;
  TKoSocket FPending KOX_GUARDED_BY(FPollLock) = KO_INVALID_SOCKET;  // duplicate handed over, not yet taken
  TKoSocket FCurrent KOX_GUARDED_BY(FPollLock) = KO_INVALID_SOCKET;  // duplicate the relay answers on
  TKoSocket FServed KOX_GUARDED_BY(FPollLock) = KO_INVALID_SOCKET;   // the reader's socket it came from
  std::string FCmd KOX_GUARDED_BY(FPollLock);
  // The poll waiting for its answer: when its hold ends (steady ms), 0 none.
  Int64 FPollDue KOX_GUARDED_BY(FPollLock) = 0;
  // FPollDue != 0, readable under the buffer lock's order by the routing.
  std::atomic<bool> FPollWaiting{false};
  // A thread writes a reply on FCurrent (no other may write, nor replace or
  // close it meanwhile).
  bool FReplying KOX_GUARDED_BY(FPollLock) = false;
  Int64 FReplyBegan KOX_GUARDED_BY(FPollLock) = 0;  // steady ms
  // The relay thread ends: no reply is begun elsewhere any more.
  bool FClosing KOX_GUARDED_BY(FPollLock) = false;
  // A reply the routing began and the relay thread finishes (FReplying
  // stays set), or the routing's reply failed.
  std::unique_ptr<TKoReply> FRest KOX_GUARDED_BY(FPollLock);
  bool FReplyFailed KOX_GUARDED_BY(FPollLock) = false;
  // When the last reply went, on the host's ticks.
  std::atomic<Int64> FLastReplyTick{0};
  std::atomic<int> FPins{0};
  bool FOtherUserTold = false;  // guarded by the server's table lock
  Int64 FOtherUserToldAt = 0;   // guarded by the server's table lock

  TCriticalSection CriticalSectionBuffer;
  TKoRelayBuffer FBuffer;   // guarded by CriticalSectionBuffer
  Integer ClientError = 0;  // guarded by CriticalSectionBuffer
};

// What one routing of a packet carries between its deliveries: the packet's
// bytes (made by the first delivery, shared by the rest) and the relays,
// pinned, whose polls wait for it, answered once the table lock is let go.
struct TKoRouting {
  TKoRouting() = default;
  TKoRouting(const TKoRouting&) = delete;
  TKoRouting& operator=(const TKoRouting&) = delete;
  ~TKoRouting() { AnswerHeld(); }
  TKoRelayPayload Shared;
  // Who sent the packet (weighs its entries in the buffers' trims).
  TKoEntrySource Source;
  bool Routed = false;  // the packet went into a relay's buffer
  std::vector<TKoClientRedirect*> Held;
  // Answers the held polls gathered so far and unpins their relays.
  void AnswerHeld();
  // Leaves them to their relay threads instead (under the table lock, which
  // is never held across a send).
  void WakeHeld();
};

// Drops the clients that stayed idle too long (TKoMediaServer::SweepIdleClients),
// a batch at a time, waking a few times per idle time.
class TKoClientSweeper : public TKoStageThread {
public:
  explicit TKoClientSweeper(TKoMediaServer* AServer);

protected:
  bool Pass() override;

private:
  TKoMediaServer* const FServer;
};

// Who waits for a check slot of a group's password: a TCP peer's address,
// or the datagrams, one holder together whatever source they claim.
struct TKoCheckHolder {
  bool Datagram = false;
  TKoPeerAddress Address;  // a TCP peer's
  auto operator<=>(const TKoCheckHolder&) const = default;
};

// The check slots of the groups' passwords: a group grants at most
// KO_JOIN_CHECKS_PER_SEC a second, a burst of KO_JOIN_CHECK_BURST after a
// quiet while, on the ticks it is given. Its waiters are served in turn by
// holder, within a holder in order of arrival: a connection waits with one
// join at most, so its address's turns go round its connections. A holder
// answered wrong at a group waits there (KoxCheckWait) before its next turn,
// and the holders never answered wrong there go first: a guesser's turns
// thin out while a member's stay. A waiter is granted or cancelled; what it
// then does is its owner's. Any thread; its lock is taken after the server's
// table lock.
class TKoCheckPacer {
public:
  // What a datagram's (or a handed-on) waiter carries until its slot comes.
  struct TJob {
    virtual ~TJob() = default;
  };
  struct TWaiter {
    TGUID Group;
    TKoCheckHolder Holder;
    std::unique_ptr<TJob> Job;  // a datagram's, or a closed connection's
    Int64 Bytes = 0;            // what a datagram's join takes of the room
    // Written (an eventfd) when the waiter is granted or cancelled; -1 none.
    int Signal = -1;
    bool Granted = false;    // guarded by the pacer's lock
    bool Cancelled = false;  // guarded by the pacer's lock
    bool Owned = false;      // the pacer's own (guarded by its lock)
  };

  // Queues a connection's waiter, which stays the caller's until Leave or
  // HandOn. True when a slot was granted meanwhile (to it or another).
  bool Enter(TWaiter* W, Int64 Now);
  // Takes a free slot of Group for Holder at once, when nobody waits there
  // and the holder owes no wait: its join is carried out now.
  bool TakeFree(const TGUID& Group, const TKoCheckHolder& Holder, Int64 Now);
  // Queues a datagram's waiter, within KO_MAX_WAITING_DATAGRAM_JOIN_BYTES
  // shared by group: when the room is full, the newest join of the group
  // holding the most goes for a join to a group holding less (never a
  // group's single join smaller than Floor); else W goes. Dropped gets the
  // joins that went for it; False when W went. Granted: a slot went
  // meanwhile.
  bool EnterDatagram(std::unique_ptr<TWaiter> W, Int64 Floor, Int64 Now, bool& Granted,
                     std::vector<std::unique_ptr<TWaiter>>& Dropped);
  // A connection whose peer closed hands its waiter on: it waits as a
  // datagram's does, its holder the same. Returned when it was granted
  // already (its owner carries it out), else null.
  std::unique_ptr<TWaiter> HandOn(std::unique_ptr<TWaiter> W);
  // Whether W was granted its slot or cancelled.
  bool Settled(const TWaiter* W);
  // Takes a connection's waiter out; True when it was granted its slot.
  bool Leave(TWaiter* W);
  // The check of Holder's join at Group said wrong (or right) at Now.
  void Answered(const TGUID& Group, const TKoCheckHolder& Holder, bool Right, Int64 Now);
  // Grants the slots due at Now. Granted: any was. Returns the tick at which
  // the next may come (0: nobody waits).
  Int64 Grant(Int64 Now, bool& Granted);
  // The pacer's own waiters granted so far, in the order of their slots.
  std::vector<std::unique_ptr<TWaiter>> TakeGranted();
  // Cancels every waiter and drops the pacer's own; the groups keep their
  // pace, and their holders what they owe.
  void CancelAll();
  size_t DatagramsWaiting();
  Int64 DatagramBytesWaiting();
  // Waiters of every kind and group.
  size_t Waiting();
  // Holders owing a wait at some group (their records).
  size_t Strikes();

private:
  // What a holder answered wrong at a group owes: its next turn there comes
  // no sooner than Next; Wait doubles with each wrong answer.
  struct TStrike {
    Int64 Wait = 0;
    Int64 Next = 0;
    Int64 Last = 0;  // the last wrong answer
  };
  struct TGroup {
    // When the bucket would be full again (ticks): a check may come once
    // Now >= Due - (burst - 1) slots, and moves Due on by one slot.
    Int64 Due = 0;
    std::deque<TKoCheckHolder> Turns;  // holders that wait, the next first
    std::map<TKoCheckHolder, std::deque<TWaiter*>> Waiting;
    std::map<TKoCheckHolder, TStrike> Strikes;
    Int64 DatagramBytes = 0;  // of its datagrams' waiters
  };
  // Grants what G may at Now, in turn; true when any.
  bool GrantLocked(TGroup& G, Int64 Now) KOX_REQUIRES(FLock);
  // The index in G.Turns of the holder whose turn it is at Now (-1: none
  // may go yet; At then says when one may, 0 never).
  int NextTurn(TGroup& G, Int64 Now, Int64& At) KOX_REQUIRES(FLock);
  void Remove(TGroup& G, TWaiter* W) KOX_REQUIRES(FLock);
  void Queue(TGroup& G, TWaiter* W) KOX_REQUIRES(FLock);
  void Signal(TWaiter* W) KOX_REQUIRES(FLock);
  // Forgets the groups nobody waits for whose bucket is full again and
  // whose holders owe nothing.
  void PurgeLocked(Int64 Now) KOX_REQUIRES(FLock);
  // Drops the newest datagram join of G into Out.
  void DropNewestDatagram(TGroup& G, std::vector<std::unique_ptr<TWaiter>>& Out) KOX_REQUIRES(FLock);

  TKoxMutex FLock;
  // One entry per group waited for or checked within the last second, or
  // whose holders owe a wait (the rest go once the map has doubled).
  std::map<TGUID, TGroup> FGroups KOX_GUARDED_BY(FLock);
  size_t FPurgeAt KOX_GUARDED_BY(FLock) = 64;
  // The pacer's own waiters (datagrams' and handed-on ones), and those
  // granted, not yet taken; the datagrams' bytes of both.
  std::vector<std::unique_ptr<TWaiter>> FOwned KOX_GUARDED_BY(FLock);
  std::vector<std::unique_ptr<TWaiter>> FGranted KOX_GUARDED_BY(FLock);
  Int64 FDatagramBytes KOX_GUARDED_BY(FLock) = 0;
  size_t FStrikes KOX_GUARDED_BY(FLock) = 0;
};

// Sends the replies held back for datagrams (the delay of a refused group
// join) once their time has come, so that the datagram port's one reader
// never waits for them. At most KO_MAX_HELD_DATAGRAM_REPLIES wait. It also
// grants the groups' check slots as they come due (TKoCheckPacer) and runs
// the datagrams' joins whose slot came.
class TKoReplyDelayer : public TKoStageThread {
public:
  explicit TKoReplyDelayer(TKoMediaServer* AServer);
  // Sends Cmd to U (in group Group) once the server's tick reaches Due,
  // charged to Charge (the datagrams when it names no connection). False
  // when the queue is full (the reply is dropped). Any thread.
  bool Hold(std::unique_ptr<TKoCmd> Cmd, const TGUID& U, const TGUID& Group, Int64 Due,
            const TKoReplyCharge& Charge = {});

protected:
  bool Pass() override;

private:
  // The pass's wait Wait, shortened to the next check slot due at CheckDue
  // (0: none).
  uint32_t WaitForSlot(Int64 CheckDue, uint32_t Wait) const;
  struct THeld {
    std::unique_ptr<TKoCmd> Cmd;
    TGUID To, Group;
    Int64 Due = 0;    // on the server's ticks
    Int64 Since = 0;  // steady ms: a tick source that tests stopped holds a reply 5 s at most
    TKoReplyCharge Charge;
  };
  TKoMediaServer* const FServer;
  TKoxMutex FLock;
  std::deque<THeld> FHeld KOX_GUARDED_BY(FLock);  // in order of their due time
};

// The thread of one port: binds it and starts the listener, whose readers
// hand every chunk to DoRead.
class TKoMediaServerThread : public TKoReceiverCustomThread {
public:
  TKoMediaServerThread(TKoSessionKey AServerSessionKey, IMediaServerHost* AHost);
  ~TKoMediaServerThread() override;

  bool DoRead(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack, TKoProtocol AProtocol,
              Word& ADataType, Integer& AClientError) override;
  // A datagram: its entries are weighed by the address it came from.
  bool DoReadDatagram(TMemoryStream* AData, TKoSocket ASocket, const sockaddr_storage* From,
                      TKoHeaderPack& AHeaderPack, Word& ADataType, Integer& AClientError) override;
  void DeleteSocket(TKoSocket ASocket) override;
  Integer PollHoldMs() const override { return static_cast<Integer>(KO_RELAY_HOLD_MS); }
  bool KeepsHeaders() const override { return true; }
  void PollHoldEnded(TKoSocket ASocket) override { Host->PollHoldEnded(ASocket); }
  bool AreOnlyPolls(const uint8_t* Data, Int64 Size) const override;
  TGUID GetGUIDMy() override;
  void DebugNotice(const std::string& Text) override;
  bool SendCommandToGUID(std::unique_ptr<TKoCmd> ACmd, const TGUID& AGUIDFrom, const TGUID& AGUIDGroup,
                         const TGUID& AGUIDTo) override;
  void DoPacketProcessing() override;

  // Closes the listening socket's listener and waits for it.
  void StopListener();
  // For a restart (main thread): waits for the body, stops the listener and
  // its readers, and hands the listening socket over still listening, so
  // that the connections arriving meanwhile wait in its backlog (datagrams
  // in its buffer) for the next thread. Empty when the port never listened.
  TKoSocketHandle TakeListeningSocket();
  // A socket taken from the port's previous thread, listened on instead of
  // a new one (before start). The thread holds it from here on, whether or
  // not its body ever runs, and closes it when it goes, unless a restart
  // takes it on.
  void Adopt(TKoSocketHandle Socket);
  bool HasListener() const { return ListenServer.load() != nullptr; }
  TKoListenerThread* Listener() const { return ListenServer.load(); }
  bool Failed() const { return FFailed.load(); }
  // OnStart was raised for this thread (main thread): its stop owes OnStop.
  std::atomic<bool> StartRaised{false};

  const TKoSessionKey ServerSessionKey;
  IMediaServerHost* const Host;

  // The stream framing of one chunk (exposed for the fuzz target): cuts the
  // socket's bytes into packets by their announced lengths (walking the
  // compression blocks of a packet sent in parts) and hands each whole
  // packet to Deliver; an incomplete one waits in the item for its rest. A
  // pull request between packets goes to Request (its 25 bytes), which
  // answers false when the connection is closed; one cut short waits too.
  using TKoPieceSink =
      std::function<void(TMemoryStream* Piece, TKoHeaderPack& Pack, Word Flags, Int64 HeaderSize)>;
  using TKoRequestSink = std::function<bool(const uint8_t* Request)>;
  void CutStream(TKoSocketItem* Item, TKoSocket ASocket, const TKoPieceSink& Deliver,
                 const TKoRequestSink& Request);
  static void CutDatagram(TMemoryStream* AData, const TKoPieceSink& Deliver);

protected:
  // Binds the port and starts the listener; the body then ends.
  bool Pass() override;

private:
  // A pull request at the chunk's position: true when it is one (then handled,
  // and the position is past it).
  bool ReadCmd(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack, Word& ADataType);
  // Answers the 25-byte request at P; false when it closed the connection.
  // AHeld: a relay holds the poll (what keeps a connection's place; a poll
  // answered at once, a clear or a refused one does not).
  bool HandleRequest(const uint8_t* P, TKoSocket ASocket, TKoHeaderPack& AHeaderPack, Word& ADataType,
                     bool& AHeld);

  bool ReadChunk(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack, TKoProtocol AProtocol,
                 Word& ADataType, Integer& AClientError, const TKoEntrySource* Source);

  std::atomic<TKoListenerThread*> ListenServer{nullptr};
  std::atomic<bool> FFailed{false};
  // The port's socket, adopted or bound by the body; its one holder until a
  // restart takes it or the thread goes. (The base's hReceiver stays unused.)
  mutable TKoxMutex FListenLock;
  TKoSocketHandle FListening KOX_GUARDED_BY(FListenLock);
};

class TKoMediaServer : public TComponent, public IMediaServerHost {
public:
  explicit TKoMediaServer(TComponent* AOwner);
  ~TKoMediaServer() override;

  // ---- published ----
  TKoCmdOptions CmdOptions() const { return TKoCmdOptions::FromBits(FCmdOptions.load()); }
  void SetCmdOptions(TKoCmdOptions V) { FCmdOptions.store(V.Bits()); }
  // Limit on groups (KO_DEFAULT_MAX_GROUP_COUNT); 0 = none. A join that would
  // make one more is answered Error 1; a change restarts the active ports.
  Cardinal MaxGroupCount() const { return FMaxGroupCount; }
  void SetMaxGroupCount(Cardinal V);
  // Limit on user entries and on receiver lists (each); 0 = none.
  Integer MaxClientEntries() const { return FMaxClientEntries; }
  void SetMaxClientEntries(Integer V);
  // Bytes of password and user data a new group may keep
  // (KO_DEFAULT_MAX_GROUP_DATA_SIZE); a join that brings more makes no group
  // and is answered Error 1. 0 = none.
  Integer MaxGroupDataSize() const { return FMaxGroupDataSize.load(); }
  void SetMaxGroupDataSize(Integer V) { FMaxGroupDataSize.store(V < 0 ? 0 : V); }
  // Limit on the GUIDs of all accept lists, receiver lists, group members and
  // users' groups together (KO_DEFAULT_MAX_LIST_ENTRIES); an entry beyond it
  // is not added. 0 = none.
  Integer MaxListEntries() const;
  void SetMaxListEntries(Integer V);
  // Percent of MaxListEntries that the lists of the clients commanding from
  // one address may hold together (KO_DEFAULT_ADDRESS_LIST_SHARE, 1..100;
  // at least one entry). An add beyond it is refused to that client alone,
  // with a debug notice (at most one a second, with the count).
  Integer AddressListShare() const;
  void SetAddressListShare(Integer V);
  // List entries refused for want of room in the budget or a share, since
  // the server was made (for tests and monitoring).
  Int64 ListRefusals();
  // Milliseconds after which a client that holds no relay and sends nothing
  // is dropped (KO_DEFAULT_CLIENT_IDLE_MS), in either KeepClientInfoMode.
  // 0 = never (full tables still make room from the least recently active).
  Integer ClientIdleTime() const { return FClientIdleTime.load(); }
  void SetClientIdleTime(Integer V);
  // TCP connections each port serves at once. One beyond it takes a place of
  // the address holding the most, when that address would still hold as
  // many as the newcomer's, else it is refused; either with a debug notice
  // (1034 to this component). Of the address that gives way, a connection
  // that has delivered no packet or poll goes first, then the one whose last
  // did longest ago (KoxPoolVerdict). 0: no bound. Read when a port starts.
  Integer MaxConnections() const { return FMaxConnections.load(); }
  void SetMaxConnections(Integer V) { FMaxConnections.store(V); }
  // Of them from one peer address (KO_DEFAULT_MAX_CONNECTIONS_PER_ADDRESS):
  // a new connection from an address that holds as many takes the place of
  // one of that address's own, chosen as above. 0: no share. Read when a
  // port starts.
  Integer MaxConnectionsPerAddress() const { return FMaxConnectionsPerAddress.load(); }
  void SetMaxConnectionsPerAddress(Integer V) { FMaxConnectionsPerAddress.store(V < 0 ? 0 : V); }
  // The bytes of packets not yet complete that all connections of a port
  // may hold together (KO_DEFAULT_MAX_UNFINISHED_BYTES). Past it, the peer
  // address holding the most in packets that fall behind the time-out of
  // their kind loses its connection holding the most (when every packet
  // keeps up, the address holding the most), with a debug notice. A packet
  // that does not complete within the time-out of its kind of data (the
  // sender-side connection properties) is closed with its connection
  // whatever the budget. 0: no budget. Read when a port starts.
  Int64 MaxUnfinishedBytes() const { return FMaxUnfinishedBytes.load(); }
  void SetMaxUnfinishedBytes(Int64 V) { FMaxUnfinishedBytes.store(V < 0 ? 0 : V); }
  // Relays (one thread per polling user and kind of data) live at once; a
  // poll that needs one more is refused, its connection closed, with a debug
  // notice. At least 1; a smaller value counts as 1. Relays beyond a lowered
  // bound end at their idle end.
  Integer MaxRelays() const { return FMaxRelays.load(); }
  void SetMaxRelays(Integer V) { FMaxRelays.store(V < 1 ? 1 : V); }
  // Relays one connection holds at once (KO_DEFAULT_MAX_RELAYS_PER_CONNECTION);
  // a poll beyond it is refused, its connection closed, with a debug notice.
  // 0 = no share.
  Integer MaxRelaysPerConnection() const { return FMaxRelaysPerConnection.load(); }
  void SetMaxRelaysPerConnection(Integer V) { FMaxRelaysPerConnection.store(V < 0 ? 0 : V); }
  // Relays the connections of one peer address hold at once
  // (KO_DEFAULT_MAX_RELAYS_PER_ADDRESS); a poll beyond it takes a relay from
  // its own address's heaviest holder, or is refused. 0 = no share.
  Integer MaxRelaysPerAddress() const { return FMaxRelaysPerAddress.load(); }
  void SetMaxRelaysPerAddress(Integer V) { FMaxRelaysPerAddress.store(V < 0 ? 0 : V); }
  // Milliseconds a relay lives without a poll (at least 1; default 15000).
  // Relays take a new value at their next round.
  Cardinal RelayIdleTime() const { return FRelayIdleTime.load(); }
  void SetRelayIdleTime(Cardinal V) { FRelayIdleTime.store(V < 1 ? 1 : V); }
  // Least milliseconds between two restarts asked for by KoS_RESTART_SERVER or
  // RestartServer (KO_DEFAULT_MIN_RESTART_INTERVAL_MS); a request within it
  // of the last restart, or while one is pending, makes no other. 0: none
  // (requests still coalesce while one is pending).
  Integer MinRestartInterval() const { return FMinRestartInterval.load(); }
  void SetMinRestartInterval(Integer V) { FMinRestartInterval.store(V < 0 ? 0 : V); }
  // Bytes the server sends a second because of the commands one holder
  // carries (KO_DEFAULT_MAX_REPLY_BYTES_PER_SEC), and so at most at once: the
  // allowance fills again at that rate. What counts: replies (listings,
  // group information, join and restart results, the partners a
  // KoS_RECV_CONNECT learns of) and the commands sent to a group's members
  // or to a list. A holder is the peer address of the TCP connection that
  // carried the command, never the client the command names, and its
  // allowance is shared in turn by its connections; all datagrams together
  // are one holder, whose allowance is shared in turn by the addresses its
  // named clients poll from, and within one by those clients.
  // A packet that does not fit is not sent (a listing is cut after its last
  // reply that fits, a send to a group or list at the addressee it reached),
  // with a debug notice; a requester that does not poll its command channel
  // gets no reply at all, and none is built. 0 = none.
  Integer MaxReplyBytesPerSec() const { return FMaxReplyBytesPerSec.load(); }
  void SetMaxReplyBytesPerSec(Integer V) { FMaxReplyBytesPerSec.store(V < 0 ? 0 : V); }
  std::string TempFolder() const;
  void SetTempFolder(const std::string& V);
  TKoConnectionProperties* SenderConnectionProperties() const { return FSenderProps.get(); }
  void SetSenderConnectionProperties(TKoConnectionProperties* V) { FSenderProps->Assign(V); }
  TKoReceiverConnectionProperties* ReceiverConnectionProperties() const { return FReceiverProps.get(); }
  void SetReceiverConnectionProperties(TKoReceiverConnectionProperties* V) { FReceiverProps->Assign(V); }
  TKoBufferOptions* BufferOptions() const { return FBufferOptions.get(); }
  void SetBufferOptions(TKoBufferOptions* V);
  TKoKeepClientInfoMode KeepClientInfoMode() const { return FKeepMode.load(); }
  void SetKeepClientInfoMode(TKoKeepClientInfoMode V) { FKeepMode.store(V); }
  // A port that cannot be opened raises OnError, says the port and the
  // socket's reason in the debug notice and becomes inactive again. One that
  // listens raises OnStart, and OnStop when switched off; one switched off
  // before its OnStart raises neither; freeing the server raises none of
  // the three.
  bool HTTPActive() const { return FHTTPActive.load(); }
  void SetHTTPActive(bool V);
  bool UDPActive() const { return FUDPActive.load(); }
  void SetUDPActive(bool V);
  Word HTTPPort() const { return FHTTPPort; }
  void SetHTTPPort(Word V);
  Word UDPPort() const { return FUDPPort; }
  void SetUDPPort(Word V);
  bool FilterUserCmd() const { return FFilterUserCmd.load(); }
  void SetFilterUserCmd(bool V) { FFilterUserCmd.store(V); }
  bool UseDumpMemory() const;
  void SetUseDumpMemory(bool V);
  std::string GUIDMy() const;
  void SetGUIDMy(const std::string& V);
  // Time source of the relays' idle end, the check slots and the join delay
  // (tests inject one).
  void SetTickSource(TKoTickSource V);
  // Group passwords checked (joins to an existing group that has one) since
  // the server was made (for tests and monitoring).
  Int64 PasswordChecks() const { return FPasswordChecks.load(); }
  // Joins by datagram waiting for a check slot, and joins of every kind.
  size_t DatagramJoinsWaiting() { return FJoinPacer.DatagramsWaiting(); }
  Int64 DatagramJoinBytesWaiting() { return FJoinPacer.DatagramBytesWaiting(); }
  // Holders that owe a wait at some group for a wrong answer.
  size_t CheckStrikes() { return FJoinPacer.Strikes(); }
  size_t JoinsWaitingForCheck() { return FJoinPacer.Waiting(); }

  // ---- events (raised on the threads the header names) ----
  TKoxGuardedEvent<TKoMSUserEvent> OnUserConnect, OnUserDisconnect;
  TKoxGuardedEvent<TKoMSServerCmdEvent> OnServerCmd;
  TKoxGuardedEvent<TKoServerEvent> OnStart, OnStop, OnError;
  TKoxGuardedEvent<TKoServerDataReadEvent> OnDataRead;
  TKoxGuardedEvent<TKoMSCountEvent> OnConnectionCountChanged, OnPacketProcessing;
  // A relay's buffer past half its limit (komklWarrning), or past the whole
  // limit and trimmed (komklClearBuffer, with the bytes it still holds).
  TKoxGuardedEvent<TKoLimitBufferEvent> OnLimitBuffer, OnNotLimitBuffer;
  void SetOnPacketProcessing(TKoMSCountEvent V);
  void SetOnConnectionCountChanged(TKoMSCountEvent V);

  // ---- public operations ----
  // Copies of the entries, created when absent (an empty record when a
  // limit stops the creation).
  TKoMediaServerGUIDItem GetSenderGUID(const TGUID& AGUID, bool& IsNew);
  TKoMediaServerSenderItem GetRecvGUID(const TGUID& AGUID, bool& IsNew);
  TKoMediaServerGroupItem GetGroupGUID(const TGUID& AGUID, bool& IsNew);
  void FreeSenderGUID(const TGUID& AGUID);
  void FreeRecvGUID(const TGUID& AGUID);
  void FreeGroupGUID(const TGUID& AGUID);
  // Puts a command packet into AGUIDTo's command buffer; the caller keeps
  // Cmd. True when the user entry exists (made when absent).
  bool SendCommandToGUID(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& AGUIDTo,
                         const TGUID& AGUIDGroup) override;
  bool SendCmdToUser(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& AGUIDTo);  // frees Cmd
  // Sends to every member of an existing group (never creates one); frees Cmd.
  Integer SendCmdToGroup(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& AGUIDGroup);
  // Restarts the active ports: their relays, tables and connections go, their
  // listening sockets and the session key stay (see the head of the file).
  void Restart();
  // Asks for a restart on the main thread (coalesced; see MinRestartInterval).
  void RestartServer();
  // Restarts done on request since the server was made (for tests).
  Integer RequestedRestarts() const { return FRequestedRestarts.load(); }
  bool SaveDump(const std::string& FileName);
  void ClearDump();
  Int64 DumpSize();
  void DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam);

  TKoSessionKey GetSessionKey() const { return FHTTPActive.load() ? FSessionKey.load() : 0; }
  bool IsFileStream(Word DataType) const;
  // Counts for tests and monitoring, read under the table lock.
  Integer UserCount();
  Integer ReceiverListCount();
  Integer GroupCount();
  // Relays live, those ending for a poll that took their place not counted.
  Integer LiveRelayCount();
  // Relays the connections of that address hold.
  Integer RelaysOfAddress(const TKoPeerAddress& A);
  // The clients (GUIDs) those relays serve: a client's several kinds are one.
  Integer ClientsOfAddress(const TKoPeerAddress& A);
  // GUIDs held by all lists together (bounded by MaxListEntries).
  Integer ListEntryCount();
  // Bytes waiting in the relays for their receivers' polls.
  Int64 RelayBufferedBytes();
  // Drops up to a batch of clients idle for ClientIdleTime; true when more
  // may be due. The sweeper thread calls it.
  bool SweepIdleClients();
  TKoMediaServerThread* HTTPThreadForTest() const { return ReceiverThreadHTTP; }
  // The folder file buffers go to (the private one made when TempFolder is empty).
  std::string BufferFolder();

  // ---- IMediaServerHost ----
  bool ReadData(TMemoryStream* AData, TKoSocket FromSocket, TKoHeaderPack& AHeaderPack, Word DataType,
                Int64 HeaderSize, Integer& AClientError, const TKoEntrySource* Source = nullptr) override;
  Integer HandlePoll(TKoMediaServerThread* Owner, const TGUID& AGUID, Word Kind, TKoSocket ASocket,
                     const TGUID& AGroup) override;
  void SocketGone(TKoSocket ASocket) override;
  void PollHoldEnded(TKoSocket ASocket) override;
  void DisconnectNotices(const TGUID& AGUID) override;
  void RelayEnded(TKoClientRedirect* Relay) override;
  void DoUserConnect(const TGUID& AGUID, Word Kind) override;
  void DoUserDisconnect(const TGUID& AGUID, Word Kind) override;
  void DoServerStart(TKoMediaServerThread* Thread) override;
  void DoServerError(TKoMediaServerThread* Thread) override;
  void DoDataRead(Word ADataType, TStream* AData, TKoSocket ASocket, const TKoHeaderPack& Pack) override;
  void DoPacketProcessing(Integer Count) override;
  void Dump(const uint8_t* Data, size_t Size) override;
  TGUID GetGUIDMy() override;
  Int64 Tick() override;
  bool TicksReplaced() override;
  void FlushDeferred(bool Datagram) override;
  bool IsHTTPActive() override { return FHTTPActive.load(); }
  const TKoConnectionProperties* SenderProps() override { return FSenderProps.get(); }
  const TKoConnectionProperties* ReceiverProps() override { return FReceiverProps.get(); }
  Integer MaxConnectionsOfPort() override { return FMaxConnections.load(); }
  Integer MaxConnectionsPerAddressOfPort() override { return FMaxConnectionsPerAddress.load(); }
  Int64 MaxUnfinishedBytesOfPort() override { return FMaxUnfinishedBytes.load(); }
  void DebugNotice(const std::string& Text) override;
  Int64 RelayIdleMs() override { return FRelayIdleTime.load(); }

  // Posts a buffer notice (relays call it with their buffer lock held).
  void PostBufferNotice(uint32_t Msg, const TKoBufferInfo& Info);

protected:
  void BeforeDestruction() override;

private:
  // Starts the port's thread on a new listening socket, or on Kept (then
  // without a new session key).
  void StartPort(bool Http, TKoSocketHandle Kept = TKoSocketHandle());
  void StopPort(bool Http);
  // Restarts a listening port on the socket it listens on.
  void RestartPort(bool Http);
  void FinishClients();
  // Counts a refused poll of that cause; a debug notice with the count goes
  // at most once a second per cause. Any thread.
  void PollRefused(TKoPollRefusal Cause, const std::string& Detail = {});
  void HandleRestart(TMessage& M);
  void HandleLimit(TMessage& M, bool Limit);

  // A command of a command packet, read before the table lock is taken,
  // with what its handling would otherwise look up by name under the lock: a
  // receiver multi-add's GUIDs, a join's user data.
  struct TKoSysCmd {
    std::unique_ptr<TKoCmd> Cmd;
    std::string Peer;         // the sending connection's address (empty: unknown)
    bool ByDatagram = false;  // came as a datagram: charged to the datagrams' share
    std::vector<TGUID> Users;
    std::vector<std::string> Values;
  };
  static void ReadSysCmds(TMemoryStream* AData, Int64 HeaderSize, std::vector<TKoSysCmd>& Out);
  // One packet routed, its system commands carried out; a join that waits
  // for its group's check slot is left for JoinsInTurn. True when the packet
  // served (see ReadData).
  bool ReadPacket(TMemoryStream* AData, TKoSocket FromSocket, TKoHeaderPack& AHeaderPack, Word DataType,
                  Int64 HeaderSize, Integer& AClientError, const TKoEntrySource* Source);

  // A join to a group that has a password, kept until its check slot.
  struct TKoAwaitedJoin : TKoCheckPacer::TJob {
    std::unique_ptr<TKoCmd> Cmd;
    std::vector<std::string> Values;
    std::string Peer;
    bool ByDatagram = false;
    TGUID U, Group;
    TKoHeaderPack Pack{};
    TKoReplyCharge Charge;  // who pays for its reply: the one that carried it
    TKoCheckHolder Holder;  // whose turns it waits in
  };
  // The joins of a connection's packet that wait for their slot (this thread's).
  static std::vector<std::unique_ptr<TKoAwaitedJoin>>& AwaitedJoins();
  // Under FTableLock: when C joins an existing group that has a password, the
  // join is taken out of C to wait for a check slot (a connection's on its
  // reader, a datagram's in the pacer's queue) and True is returned. A
  // datagram's join whose group has a free slot takes it and is carried out
  // at once: False, with Checked set to its holder.
  bool JoinAwaitsCheck(TKoSysCmd& C, const TGUID& U, TKoHeaderPack& Pack, TKoCheckHolder*& Checked,
                       TKoCheckHolder& Holder);
  // On a connection's reader, no lock held: each join of the packet waits for
  // its slot in turn, then is carried out; a stop or a reset drops the rest,
  // and a peer that closed hands the join it waits with on to the pacer.
  void JoinsInTurn(TKoSocket FromSocket);
  // Joins that waited for a check of these groups are done (checked or
  // dropped): a group that none waits for any more goes with its last
  // member. JoinsDoneLocked under FTableLock.
  void JoinsDone(const std::vector<TGUID>& Groups);
  void JoinsDoneLocked(const TGUID& Group);
  // Carries a join out whose slot came; no lock held.
  void RunCheckedJoin(TKoAwaitedJoin& J);
  // The delayer's round: grants the slots due, runs the datagrams' joins that
  // got theirs; returns the tick of the next slot (0: nobody waits).
  Int64 PaceJoins();
  // Counts a datagram join dropped for want of queue room; TellJoinDrops says
  // so (at most once a second, with the count) once no lock is held.
  void JoinDropped();
  void TellJoinDrops();

  // Under FTableLock.
  void ReadDataLocked(TMemoryStream* AData, TKoSocket FromSocket, TKoHeaderPack& AHeaderPack, Word DataType,
                      std::vector<TKoSysCmd>* Cmds, Integer& AClientError, TKoRouting& Route);
  void DeliverToUser(const TGUID& M, TMemoryStream* AData, TKoSocket FromSocket, TKoHeaderPack& Pack,
                     Word DataType, Integer& AClientError, TKoRouting& Route);
  Integer AddData(TKoClientRedirect* Relay, TMemoryStream* AData, const TKoHeaderPack& Pack,
                  TKoRouting& Route);
  bool SendStreamToGUID(const TGUID& AGUIDTo, TMemoryStream* Packet, const TKoHeaderPack& Pack);
  bool SendCommandLocked(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& AGUIDTo, const TGUID& AGUIDGroup);
  // What a system command sends to a group, a list or back to its
  // requester is left for after the table lock (TKoLater): the commands are
  // built and written there, a piece of addressees per hold of the lock.
  struct TKoLater;
  struct TKoLaterScope;
  static std::vector<TKoLater>& LaterQueue();
  // Runs this thread's work left for this server; with no table lock held.
  void RunLater();
  void RunSend(TKoLater& J);
  void RunListing(TKoLater& J);
  // U's command relay when U polls its command channel, else nil.
  TKoClientRedirect* CommandRelay(const TGUID& U);
  // The command to every member of group G (Extra first, when not empty);
  // the members are looked up as the sending goes.
  void SendToGroup(const TGUID& G, TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& Extra = TGUID());
  // The command to the receivers that sender U listed, or (Accepted) to the
  // senders user U accepts.
  void SendToOwnList(const TGUID& U, bool Accepted, TKoCmd* Cmd, const TGUID& AGUIDFrom);
  // A reply to U's request, within U's reply allowance; nothing when U
  // does not poll its command channel.
  void SendReply(TKoCmd* Cmd, const TGUID& AGUIDFrom, const TGUID& U, const TGUID& AGUIDGroup);
  void ReplyCut(const TGUID& U, const TKoReplyCharge& Charge);
  // The reply allowance (under FTableLock): the shares Charge spends, the
  // most one packet may take of them now, and bytes sent.
  std::vector<TKoShareKey> ReplyPath(const TKoReplyCharge& Charge);
  Int64 ReplyRoomOf(const TKoReplyCharge& Charge);
  void SpendReplyOf(const TKoReplyCharge& Charge, Int64 Bytes);
  Int64 BufferLimitOf(Word Kind) const;
  bool Check_SYS_Cmd(std::vector<TKoSysCmd>& Cmds, TKoHeaderPack& Pack);
  bool ProcessSystemCommand(TKoSysCmd& C, TKoHeaderPack& Pack);
  // Whether ProcessSystemCommand carries out a command of that name with
  // the options as they are (one it does not know goes on to be routed).
  static bool CarriesOut(const std::string& Name, TKoCmdOptions Options);
  // Checked: the join took a check slot as that holder (it makes no group,
  // and its answer is told to the pacer).
  void GroupJoin(TKoCmd* Cmd, const std::vector<std::string>& Values, const TGUID& U, const std::string& Peer,
                 bool ByDatagram, TKoHeaderPack& Pack, const TKoCheckHolder* Checked = nullptr);
  // The share of the address Peer (made when absent).
  std::shared_ptr<TKoListShare> ShareOf(const std::string& Peer);
  // Counts a list entry refused; the notice goes out after the lock is let go.
  void ListRefused(const char* Why);
  // A listing for U (What: a TKoLater listing kind; Of: the group whose
  // members are listed), built in pieces after the table lock, within U's
  // reply allowance; nothing when U does not poll its command channel.
  void SendListing(uint8_t What, const std::string& Name, const std::string& ItemName, const TGUID& Of,
                   const TGUID& U, const TGUID& Group, std::vector<std::pair<std::string, std::string>> Head,
                   const std::string& CountName);
  void RaiseServerCmd(const TGUID& From, const TGUID& To, const TGUID& Group, TKoCmd* Cmd, bool Always);
  void DisconnectGUIDGroup(const TGUID& AGUID);
  void DisconnectGUIDRecv(const TGUID& AGUID);
  void DisconnectGUIDSender(const TGUID& AGUID);
  // The client tables, under FTableLock. An entry made here is stamped
  // active; room is made from the least recently active clients first.
  void* ClientEntry(TKoListGUID& Table, const TGUID& G, bool Create);
  TKoMediaServerSenderItem* UserEntry(const TGUID& G, bool Create);
  TKoMediaServerGUIDItem* SenderList(const TGUID& G, bool Create);
  void TouchClient(const TGUID& G);
  bool HoldsRelay(const TGUID& G);
  // Drops relay-less clients, least recently active first (never Keep), until
  // HasRoom or a batch has been looked at.
  // Only clients idle for at least MinIdle go (0: any).
  void MakeRoom(const std::function<bool()>& HasRoom, const TGUID& Keep, Int64 MinIdle = 0);
  // Room for N more entries of the budget, made from clients idle for
  // ClientIdleTime (never Keep) when it is full.
  void ReserveListRoom(size_t N, const TGUID& Keep);
  // The client leaves its groups (the other members are told, an emptied
  // group goes) and its entries go.
  void DropClient(const TGUID& G);
  // G is no longer a member of the group AGroup: an emptied group goes.
  void LeftGroup(const TGUID& AGroup, TKoMediaServerGroupItem* Group);
  // Takes a relay that never started out of its user's slot and frees it
  // (and the user's entry when the poll made it and holds nothing else).
  void DropUnstartedRelay(TKoMediaServerSenderItem* User, TKoClientRedirect* Relay, bool UserIsNew);
  // The relay's holder becomes that connection and address (counted in
  // their shares); Unhold takes it out of its holder's counts.
  void HoldRelay(TKoClientRedirect* Relay, TKoSocket Socket, const TKoPeerAddress& Address);
  void UnholdRelay(TKoClientRedirect* Relay);
  Integer LiveRelaysLocked() const;
  // Makes room for one more relay of Client held by Socket at Address
  // (NeedsPlace: a new relay, not one taken over), taking one from the
  // holder serving the most clients when a bound is reached. True when there
  // is room; else Why says which bound refused it.
  // AddressGains: the address would hold one more (not a relay taken over
  // within it).
  bool MakeRelayRoom(TKoSocket Socket, const TKoPeerAddress& Address, const TGUID& Client, bool NeedsPlace,
                     bool AddressGains, TKoPollRefusal& Why);
  // The relay to take from Address: one whose connection is gone, else one
  // of the connection (other than Except) serving the most clients when it
  // serves at least AtLeast; the one answered least recently. Null when none.
  TKoClientRedirect* RelayToTake(const TKoPeerAddress& Address, TKoSocket Except, Integer AtLeast);
  void EvictRelay(TKoClientRedirect* Relay);
  TKoClientRedirect* ClientRedirectFor(TKoMediaServerSenderItem* User, const TGUID& AGUID, Word Kind,
                                       bool IsCreate, TKoSessionKey Key, TKoMediaServerThread* Owner,
                                       bool& Created);

  // Lock order at the head of the file.
  mutable TCriticalSection FTableLock;
  const std::shared_ptr<TKoPayloadPool> FPayloads = TKoPayloadPool::Create();
  // Before the tables: their items count themselves out of it as they go.
  TKoListBudget FListBudget;                 // guarded by FTableLock
  TKoListGUID ListReceivers;                 // guarded by FTableLock
  TKoListGUID ListAllowedSenders;            // guarded by FTableLock
  TKoListGUID ListGroups;                    // guarded by FTableLock
  std::set<TKoClientRedirect*> FLiveRelays;  // guarded by FTableLock
  TKoRecencyList FClients;                   // guarded by FTableLock
  // The shares of the addresses whose clients hold list entries, and when the
  // expired ones are next swept out of the map (by its size).
  std::map<std::string, std::weak_ptr<TKoListShare>> FListShares;  // guarded by FTableLock
  size_t FSharesPurgeAt = 64;                                      // guarded by FTableLock
  Integer FAddressListShare = KO_DEFAULT_ADDRESS_LIST_SHARE;       // guarded by FTableLock
  Int64 FListRefused = 0;                                          // guarded by FTableLock
  Integer FListRefusedUntold = 0;                                  // guarded by FTableLock
  Int64 FListRefusalToldAt = 0;                                    // guarded by FTableLock
  std::string FListNotice;                                         // guarded by FTableLock
  bool FFinishing = false;                                         // guarded by FTableLock
  // What one holder (a connection or a peer address) holds of the relays:
  // how many, and how many of them each client GUID has (a receiver's
  // several kinds of data are one client).
  struct TKoRelayHolding {
    Integer Relays = 0;
    std::map<TGUID, Integer> Clients;
    Integer ClientCount() const { return static_cast<Integer>(Clients.size()); }
    bool Serves(const TGUID& G) const { return Clients.count(G) != 0; }
  };
  // Relays held per connection and per peer address, and those ending for a
  // poll that took their place (still in FLiveRelays).
  std::map<TKoSocket, TKoRelayHolding> FRelaysOfConnection;    // guarded by FTableLock
  std::map<TKoPeerAddress, TKoRelayHolding> FRelaysOfAddress;  // guarded by FTableLock
  Integer FEvicting = 0;                                       // guarded by FTableLock
  TKoReplyAllowance FReplyAllowance{{KO_MAX_REPLY_HOLDERS, KO_MAX_REPLY_ADDRESSES,
                                     KO_MAX_REPLY_CLIENTS_PER_ADDRESS}};  // guarded by FTableLock

  mutable TKoxMutex FDumpLock;
  std::unique_ptr<TMemoryStream> DumpMemory KOX_GUARDED_BY(FDumpLock);

  mutable TKoxMutex FTickLock;
  TKoTickSource FTickSource KOX_GUARDED_BY(FTickLock);

  mutable TKoxMutex FFolderLock;
  std::string FTempFolder KOX_GUARDED_BY(FFolderLock);
  std::string FPrivateFolder KOX_GUARDED_BY(FFolderLock);  // made by mkdtemp when TempFolder is empty

  std::atomic<uint64_t> FCmdOptions{0};
  Cardinal FMaxGroupCount = KO_DEFAULT_MAX_GROUP_COUNT;       // main thread
  Integer FMaxClientEntries = KO_DEFAULT_MAX_CLIENT_ENTRIES;  // main thread
  std::atomic<Integer> FMaxGroupDataSize{KO_DEFAULT_MAX_GROUP_DATA_SIZE};
  std::atomic<Integer> FClientIdleTime{KO_DEFAULT_CLIENT_IDLE_MS};
  TKoClientSweeper* FSweeper = nullptr;  // main thread
  // Made before the ports start and freed after they stop; read by the
  // datagram port's reader.
  TKoReplyDelayer* FDelayer = nullptr;
  friend class TKoReplyDelayer;
  // A reply the delayer held back, sent now; any thread, no lock held.
  void SendHeldReply(TKoCmd* Cmd, const TGUID& U, const TGUID& Group, const TKoReplyCharge& Charge);
  // The check slots of the groups' passwords; outlives the readers and the
  // delayer.
  TKoCheckPacer FJoinPacer;
  // The joins waiting for a check (or granted, not yet carried out) per
  // group: such a group keeps its password and owner while they wait.
  std::map<TGUID, Integer> FJoinsAwaited;  // guarded by FTableLock
  std::atomic<Int64> FPasswordChecks{0};
  // Datagram joins dropped (their queue was full) not yet told, and when told.
  std::atomic<Integer> FJoinsDropped{0};
  TKoxMutex FJoinDropLock;
  Int64 FJoinDropToldAt KOX_GUARDED_BY(FJoinDropLock) = 0;
  // Held replies dropped (the queue was full) not yet told, and when told.
  TKoxMutex FHeldDropLock;
  Integer FHeldDropped KOX_GUARDED_BY(FHeldDropLock) = 0;
  Int64 FHeldDropToldAt KOX_GUARDED_BY(FHeldDropLock) = 0;
  std::atomic<Integer> FMaxConnections{KO_DEFAULT_MAX_CONNECTIONS};
  std::atomic<Integer> FMaxConnectionsPerAddress{KO_DEFAULT_MAX_CONNECTIONS_PER_ADDRESS};
  std::atomic<Int64> FMaxUnfinishedBytes{KO_DEFAULT_MAX_UNFINISHED_BYTES};
  std::atomic<Integer> FMaxRelays{KO_DEFAULT_MAX_RELAYS};
  std::atomic<Integer> FMinRestartInterval{KO_DEFAULT_MIN_RESTART_INTERVAL_MS};
  std::atomic<bool> FRestartPending{false};
  Int64 FLastRestartAt = 0;  // main thread; 0: none yet
  std::atomic<Integer> FRequestedRestarts{0};
  std::atomic<Integer> FMaxRelaysPerConnection{KO_DEFAULT_MAX_RELAYS_PER_CONNECTION};
  std::atomic<Integer> FMaxRelaysPerAddress{KO_DEFAULT_MAX_RELAYS_PER_ADDRESS};
  std::atomic<Cardinal> FRelayIdleTime{static_cast<Cardinal>(KO_RELAY_IDLE_MS)};
  std::atomic<Integer> FMaxReplyBytesPerSec{KO_DEFAULT_MAX_REPLY_BYTES_PER_SEC};
  // Replies cut for want of allowance not yet told, and when last told.
  TKoxMutex FReplyCutLock;
  Integer FReplyCuts KOX_GUARDED_BY(FReplyCutLock) = 0;
  Int64 FReplyCutToldAt KOX_GUARDED_BY(FReplyCutLock) = 0;
  // Refused polls not yet told, and when each cause was last told.
  TKoxMutex FRefusalLock;
  std::array<Integer, 5> FRefused KOX_GUARDED_BY(FRefusalLock){};
  std::array<Int64, 5> FRefusalToldAt KOX_GUARDED_BY(FRefusalLock){};
  std::unique_ptr<TKoConnectionProperties> FSenderProps;
  std::unique_ptr<TKoReceiverConnectionProperties> FReceiverProps;
  std::unique_ptr<TKoBufferOptions> FBufferOptions;  // changed on the main thread while ports are off
  std::atomic<TKoKeepClientInfoMode> FKeepMode{kokclmWhileOnline};
  std::atomic<bool> FHTTPActive{false};
  std::atomic<bool> FUDPActive{false};
  Word FHTTPPort = 8080;  // main thread
  Word FUDPPort = 8081;   // main thread
  std::atomic<bool> FFilterUserCmd{true};
  mutable TKoxMutex FGUIDMyLock;
  std::string FGUIDMy KOX_GUARDED_BY(FGUIDMyLock) = "{00000000-0000-0000-0000-000000000001}";
  std::atomic<TKoSessionKey> FSessionKey{0};
  TKoMediaServerThread* ReceiverThreadHTTP = nullptr;  // main thread
  TKoMediaServerThread* ReceiverThreadUDP = nullptr;   // main thread
  bool FDestroying = false;                            // main thread
};

}  // namespace kelvora
