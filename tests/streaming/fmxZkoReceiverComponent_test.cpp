// The receiver component: restarts and session keys, settings, message
// handling with payloads always freed, system commands, and whole sessions
// over loopback (push TCP into the real pipeline, pull from scripted peers).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "closing_peer.h"
#include "display/fmxZkoCamView.h"
#include "fmx/Forms.h"
#include "fmxZkoReceiver_support.h"
#include "receiver_port.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoReceiver.h"
#include "support/app.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using namespace kelvora::test;

// Three distinct identities used through the tests: kOwn is the GUID a receiver gets through
// SetGUIDMy, while kX and kY play other parties. Commands are told apart only by which of these
// stands in the From and To fields of their pack.
const std::string kOwn = "{0000000A-0000-0000-0000-00000000000A}";
const std::string kX = "{0000000B-0000-0000-0000-00000000000B}";
const std::string kY = "{0000000C-0000-0000-0000-00000000000C}";

// Stands in for a video view: it discards images and counts calls to ClearLastFrame. GUIDFrom is
// the sender the view claims to be bound to, fixed at construction, and it decides whether a
// command from a given sender clears it.
class TTestView : public IKoCamViewer, public IKoReceiverView {
public:
  explicit TTestView(std::string From) : FFrom(std::move(From)) {}
  void ViewerGetImageBMP(TObject*, TKoxBitmap*, const TGUID&, Word, bool) override {}
  bool IsFullScreen() const override { return false; }
  std::string GUIDFrom() const override { return FFrom; }
  void ClearLastFrame(bool) override { ++Cleared; }
  int Cleared = 0;

private:
  std::string FFrom;
};

Word FreePort() { return FreeLoopbackPort(); }

// Builds the header a command arrives with. The braces zero the fields that are not set here, and
// the marker is copied as four bytes without a terminator. Tests that care only about the sender
// leave To at its default.
TKoHeaderPack Pack(const std::string& From, const std::string& To = "") {
  alignas(8) TKoHeaderPack p{};
  std::memcpy(p.MARKER, "hmHT", 4);
  p.GUIDFrom = StringToGUIDA(From);
  p.GUIDTo = StringToGUIDA(To);
  return p;
}

// Posts a command as the pipeline does (1031) and waits for it to be handled.
void PostCommand(TKoCamReceiver& R, TKoCmd* Cmd, const TKoHeaderPack& HP) {
  // The command and this record travel as integers inside the message, with KoxDeleteCmdMessage
  // beside them for disposal, and nothing here deletes them. Callers therefore build a fresh
  // command for each call and leave it alone afterwards.
  auto* record = new TKoCMDRecord{3, HP, 0};
  std::atomic<bool> done{false};
  R.DoPostMessage(KO_MSG_RECEIVE_CMD, reinterpret_cast<intptr_t>(Cmd), reinterpret_cast<intptr_t>(record),
                  KoxDeleteCmdMessage);
  // Messages are handled in posting order: a marker message behind it.
  KoMessages->RegisterMessageHandler2(&R, 1999, [&](TMessage&) { done = true; });
  // The marker has no payload and so needs no deleter. Once its handler has set done, the command
  // ahead of it has been handled too, which lets callers check counters straight after
  // PostCommand. A failed ASSERT in this helper returns from the helper only, and the calling test
  // goes on.
  R.DoPostMessage(1999, 0, 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
}

// Returns a command without parameters. A test that needs some adds them before PostCommand,
// because the pointer is given away there.
TKoCmd* MakeCmd(const std::string& Name) {
  auto* c = new TKoCmd();
  c->SetCmd(Name);
  return c;
}

// SessionKey2Value serves as a restart counter here. The first start gives 1 and a new own GUID
// gives 2. Setting the same GUID and the same port again leaves it at 2, and another port gives 3.
// A GUID that does not parse throws before anything changes, so both the old GUID and key 3
// remain.
TEST(ReceiverComponentThreads, RestartOnlyWhenAValueChanges) {
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  r.SetPort(FreePort());
  r.SetActive(true);
  EXPECT_EQ(r.SessionKey2Value(), 1u);
  r.SetGUIDMy(kOwn);
  EXPECT_EQ(r.SessionKey2Value(), 2u);
  r.SetGUIDMy(kOwn);
  r.SetPort(r.Port());
  EXPECT_EQ(r.SessionKey2Value(), 2u);
  r.SetPort(FreePort());
  EXPECT_EQ(r.SessionKey2Value(), 3u);
  EXPECT_THROW(r.SetGUIDMy("not a guid"), Exception);
  EXPECT_EQ(r.GUIDMy(), kOwn);
  EXPECT_EQ(r.SessionKey2Value(), 3u);
  r.SetActive(false);
  EXPECT_EQ(r.ReceiverThread(), nullptr);
}

// While loading, SetActive(true) is only remembered, so that properties set later still count for
// the start. Loaded then performs that start, and key 1 shows that it happened once. Port 0 leaves
// the choice of a port to the system.
TEST(ReceiverComponentThreads, ActiveWhileLoadingStartsAtLoaded) {
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  r.SetPort(0);
  r.SetLoading(true);
  r.SetActive(true);
  EXPECT_EQ(r.ReceiverThread(), nullptr);
  r.Loaded();
  EXPECT_NE(r.ReceiverThread(), nullptr);
  EXPECT_EQ(r.SessionKey2Value(), 1u);
  r.SetActive(false);
}

// 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
// header. A new receiver uses datagrams, so 100000 is cut at once. TCP keeps 100000, and going
// back to UDP must cut the stored value again, not just values set later.
TEST(ReceiverComponent, BufferSizeCapForDatagrams) {
  TKoCamReceiver r(nullptr);
  r.SetBufferSize(100000);
  EXPECT_EQ(r.BufferSize(), 65507u);
  r.SetProtocol(kopTCP);
  r.SetBufferSize(100000);
  EXPECT_EQ(r.BufferSize(), 100000u);
  r.SetProtocol(kopUDP);
  EXPECT_EQ(r.BufferSize(), 65507u);
}

// A port another receiver holds is busy for TCP and UDP alike: the second
// receiver says so in the same words and ends inactive; the first keeps it.
TEST(ReceiverComponentThreads, BindFailureMakesTheReceiverInactive) {
  for (TKoProtocol protocol : {kopTCP, kopUDP}) {
    SCOPED_TRACE(protocol == kopUDP ? "UDP" : "TCP");
    TKoCamReceiver first(nullptr);
    first.SetProtocol(protocol);
    // Starts the first receiver and yields the port it holds, with 0 meaning that it could not
    // listen. It has to hold the port before the second receiver tries the same number.
    const Word port = ListenOnFreePort(first);
    ASSERT_NE(port, 0);
    TKoCamReceiver r(nullptr);
    int errors = 0;
    std::vector<std::string> notices;
    r.OnConnectError = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++errors; };
    r.SetDebugDataRead([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
    r.SetProtocol(protocol);
    r.SetPort(port);
    r.SetActive(true);
    // The failure is reported through messages, so the test pumps until both effects are there:
    // the receiver has gone inactive and its notice has arrived. Waiting for only one of them
    // could run the checks below too early.
    ASSERT_TRUE(PumpUntil([&] { return !r.Active() && !notices.empty(); }));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(r.ReceiverThread(), nullptr);
    // The port and the socket's reason, as the sender and the media server say.
    ASSERT_EQ(notices.size(), 1u);
    // On Linux, with port 5000, this reads "listening on port 5000 failed: Address already in use
    // (error 98)". The number comes from EADDRINUSE, so only the wording is fixed here.
    EXPECT_EQ(notices[0], "listening on port " + std::to_string(port) +
                              " failed: Address already in use (error " + std::to_string(EADDRINUSE) + ")");
    EXPECT_TRUE(first.Active());
    EXPECT_EQ(first.State(), komsConnect);
    first.SetActive(false);
  }
}

// User data carries the key of the session it was received in, and the receiver compares that key
// with the current one when it handles the message. With a first key of 1, a record with key 1
// raises the event. After the restart another one with key 1 is dropped and one with key 2 is
// raised, so the count goes from 1 to 2.
TEST(ReceiverComponentThreads, UserDataOfAnOlderSessionIsDropped) {
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  r.SetPort(0);
  int raised = 0;
  r.OnReceiveUserData = [&](TObject*, TKoSessionKey, TStream*, TKoSocket, const TGUID&, const TGUID&,
                            const TGUID&, Word) { ++raised; };
  r.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return r.GetSessionKey() != 0; }));
  const TKoSessionKey old = r.SessionKey2Value();
  // Posts a one-byte record the way received user data is posted. The message takes the raw
  // pointer along with KoxDeleteUserRecord, so a dropped record has to be freed by the same route
  // as a delivered one.
  auto post = [&](TKoSessionKey key) {
    auto* rec = new TKoUserRecord;
    rec->SessionKey = key;
    rec->Data = std::make_unique<TMemoryStream>();
    rec->Data->WriteBuffer("x", 1);
    r.DoPostMessage(KO_MSG_RECEIVE_USERDATA, reinterpret_cast<intptr_t>(rec), 0, KoxDeleteUserRecord);
  };
  post(old);
  ASSERT_TRUE(PumpUntil([&] { return raised == 1; }));
  r.Restart();
  // The old record must be posted only after the new key is in force. Posted earlier it could
  // still match the running session and be raised rightly.
  ASSERT_TRUE(PumpUntil([&] { return r.GetSessionKey() == old + 1; }));
  post(old);
  post(old + 1);
  ASSERT_TRUE(PumpUntil([&] { return raised == 2; }));
  // The stale record was posted before the valid one, so it should have been dealt with by now.
  // The extra wait gives an unwanted third event time to show up before the count is checked.
  KoxWait(50);
  EXPECT_EQ(raised, 2);
}

// A sender that leaves takes its picture with it: the view bound to kX and the unbound one are
// cleared, while the view bound to kY keeps its frame.
TEST(ReceiverComponent, SenderDisconnectClearsItsViewsAndUnboundOnes) {
  TKoCamReceiver r(nullptr);
  r.SetGUIDMy(kOwn);
  TTestView vx(kX), vy(kY), vnone("");
  r.RegisterCamView(&vx);
  r.RegisterCamView(&vy);
  r.RegisterCamView(&vnone);
  int exits = 0;
  r.OnUserExit = [&](TObject*, TKoSessionKey, const std::string& user) {
    EXPECT_EQ(user, kX);
    ++exits;
  };
  PostCommand(r, MakeCmd("KoS_SENDER_DISCONNECT"), Pack(kX));
  EXPECT_EQ(vx.Cleared, 1);
  EXPECT_EQ(vnone.Cleared, 1);
  EXPECT_EQ(vy.Cleared, 0);
  // The receiver's own GUID as sender means that the notice is about itself. Nothing is cleared
  // and OnUserExit is not raised, so both counters stay at 1.
  PostCommand(r, MakeCmd("KoS_SENDER_DISCONNECT"), Pack(kOwn));
  EXPECT_EQ(vx.Cleared, 1);
  EXPECT_EQ(exits, 1);
  // The views are declared after r and are destroyed before it. Unregistering them first keeps r
  // from holding pointers to views that are gone.
  r.UnRegisterCamView(&vx);
  r.UnRegisterCamView(&vy);
  r.UnRegisterCamView(&vnone);
}

// The same with the suite's own video view on the offscreen platform: the
// views bound to the leaving sender and to none lose their frame.
TEST(ReceiverComponent, SenderDisconnectClearsRealViews) {
  test::EnsureApplication();
  Application->Initialize();
  // Real views need two loops to turn: PumpUntil handles the receiver's messages and
  // ProcessMessages handles the window events behind showing and drawing. With only one of them
  // the conditions below might not come true.
  auto pump = [](const std::function<bool()>& Cond) {
    return PumpUntil([&] {
      Application->ProcessMessages();
      return Cond();
    });
  };
  TKoCamReceiver r(nullptr);
  r.SetGUIDMy(kOwn);
  TForm* form = new TForm(nullptr);
  form->SetClientWidth(300);
  form->SetClientHeight(100);
  std::vector<TKoCamView*> views;
  for (const std::string& from : {kX, kY, std::string()}) {
    auto* v = new TKoCamView(form);
    v->SetParent(form);
    // The views sit at x = 0, 100 and 200 and are 90 wide, so all three fit side by side in the
    // 300 wide form without overlapping.
    v->SetBounds(Single(views.size() * 100), 0, 90, 90);
    v->SetGUIDFrom(from);
    v->SetVideoSource(&r);
    views.push_back(v);
  }
  form->Show();
  // A view counts as showing a frame when it has a last image and none is still on its way.
  // Without the second condition a frame could land after the check, or after a clear, and change
  // the answer.
  auto shown = [](TKoCamView* v) {
    bool has;
    Integer n, inFlight, w, h;
    v->GetLastImageInfo(has, n, inFlight, w, h);
    return has && inFlight == 0;
  };
  // Frames are fed only once each view has its window handle, so that none is handed to a view
  // that is not ready to show it.
  ASSERT_TRUE(pump([&] {
    for (TKoCamView* v : views)
      if (!v->ViewerHandleAllocated()) return false;
    return true;
  }));
  TKoxBitmap frame;
  frame.SetSize(8, 8);
  std::fill(frame.Data.begin(), frame.Data.end(), 0xFF00FF00u);
  const TGUID gx = StringToGUIDA(kX), gy = StringToGUIDA(kY);
  // Frames arrive on the pipeline's thread.
  std::thread feed([&] {
    // The third view is bound to no sender and is given a frame from kX, whereas the other two get
    // frames from the sender they are bound to.
    views[0]->ViewerGetImageBMP(&r, &frame, gx, 0, false);
    views[1]->ViewerGetImageBMP(&r, &frame, gy, 0, false);
    views[2]->ViewerGetImageBMP(&r, &frame, gx, 0, false);
  });
  // The thread reads frame, gx and gy from this stack, so it is joined before the test goes on.
  // The frames themselves may still be in flight then, which is why the next step pumps until all
  // three are shown.
  feed.join();
  ASSERT_TRUE(pump([&] { return shown(views[0]) && shown(views[1]) && shown(views[2]); }));

  PostCommand(r, MakeCmd("KoS_SENDER_DISCONNECT"), Pack(kOwn));  // own GUID: nothing
  EXPECT_TRUE(shown(views[0]) && shown(views[1]) && shown(views[2]));
  PostCommand(r, MakeCmd("KoS_SENDER_DISCONNECT"), Pack(kX));
  EXPECT_FALSE(shown(views[0]));
  EXPECT_TRUE(shown(views[1]));
  EXPECT_FALSE(shown(views[2]));
  // The views let go of r as their source before the form that owns them is freed, and r itself
  // lives until the end of the test.
  for (TKoCamView* v : views) v->SetVideoSource(nullptr);
  form->Free();
}

// The command claims 2147483647 users, the largest signed 32-bit value, but carries only GUID1 and
// GUID2. The list must stop at the parameters that are really there, giving two names instead of a
// loop or an allocation of the claimed size.
TEST(ReceiverComponent, UserCountIsBoundedByTheParameters) {
  TKoCamReceiver r(nullptr);
  std::vector<std::string> got;
  r.OnGetGroupUsers = [&](TObject*, TKoSessionKey, const std::string&,
                          const std::vector<std::string>& users) { got = users; };
  TKoCmd* c = MakeCmd("KoS_RESULT_LIST_USER_GROUP");
  auto add = [&](const std::string& name, const std::string& value) {
    TKoCmdParamItem* p = c->Params()->Add();
    p->SetName(name);
    p->SetParamType(koptString);
    p->SetString(value);
  };
  TKoCmdParamItem* n = c->Params()->Add();
  n->SetName("USER_COUNT");
  n->SetParamType(koptInteger);
  n->SetInteger(2147483647);
  add("GUID1", kX);
  add("GUID2", kY);
  PostCommand(r, c, Pack(kX));
  EXPECT_EQ(got, (std::vector<std::string>{kX, kY}));
}

// Filtering is on by default: the group join raises its own event but stays out of
// OnReceiveCmdData. With the filter off it goes to both, and MyOwnCommand, which has no event of
// its own, goes only to OnReceiveCmdData. That makes two joins and two commands in the end.
TEST(ReceiverComponent, FilterSystemCommands) {
  TKoCamReceiver r(nullptr);
  int joins = 0, cmds = 0;
  r.OnUserJoinsGroup = [&](TObject*, TKoSessionKey, const std::string&, const std::string&) { ++joins; };
  r.OnReceiveCmdData = [&](TObject*, TKoSessionKey, TKoCmd*, TKoSocket, const TGUID&, const TGUID&,
                           const TGUID&, Word) { ++cmds; };
  PostCommand(r, MakeCmd("KoS_GROUP_JOIN"), Pack(kX));
  EXPECT_EQ(joins, 1);
  EXPECT_EQ(cmds, 0);
  r.FilterSystemCmd = false;
  PostCommand(r, MakeCmd("KoS_GROUP_JOIN"), Pack(kX));
  PostCommand(r, MakeCmd("MyOwnCommand"), Pack(kX));
  EXPECT_EQ(joins, 2);
  EXPECT_EQ(cmds, 2);
}

// Each row of the command table: which condition it needs and that its
// event fires; 64-bit file sizes and offsets arrive whole.
TEST(ReceiverComponent, CommandRows) {
  TKoCamReceiver r(nullptr);
  r.SetGUIDMy(kOwn);
  std::vector<std::string> fired;
  // Events are noted in the order they fire. Each PostCommand waits for its command, so the single
  // comparison at the end checks which rows fired, which stayed silent and their order.
  auto note = [&](const char* n) { fired.push_back(n); };
  r.OnRequestJoinGroup = [&](TObject*, TKoSessionKey, const std::string&, bool, Integer e) {
    EXPECT_EQ(e, 0);
    note("join");
  };
  r.OnServerLimitBuffer = [&](TObject*, TKoSessionKey, const std::string&, Word t) {
    EXPECT_EQ(t, 1);
    note("limit");
  };
  r.OnGettingFile = [&](TObject*, TKoSessionKey, const std::string&, const std::string& name, Int64 size,
                        Int64 offs) {
    EXPECT_EQ(name, "b.bin");
    // Both values have all their low 32 bits clear: 5 shifted by 32 is 21474836480 and 3 shifted
    // by 32 is 12884901888. Passing either through a 32-bit integer would turn it into 0 and be
    // noticed.
    EXPECT_EQ(size, Int64(5) << 32);
    EXPECT_EQ(offs, Int64(3) << 32);
    note("getting");
  };
  r.OnMediaAccessRequest = [&](TObject*, TKoSessionKey, const std::string&, const std::string&, bool& req,
                               Word) {
    EXPECT_FALSE(req);
    note("access");
  };
  r.OnSessionDisconnected = [&](TObject*, TKoSessionKey) { note("disconnect"); };
  TKoCmd* join = MakeCmd("KoS_RESULT_GROUP_JOIN");
  PostCommand(r, join, Pack(kOwn));                            // from own: raised
  PostCommand(r, MakeCmd("KoS_RESULT_GROUP_JOIN"), Pack(kX));  // from another: nothing
  TKoCmd* limit = MakeCmd("KoS_LIMIT_BUFFER");
  TKoCmdParamItem* t = limit->Params()->Add();
  t->SetName("DATA_TYPE");
  t->SetInteger(1);
  PostCommand(r, limit, Pack(kX, kOwn));                      // to own: raised
  PostCommand(r, MakeCmd("KoS_LIMIT_BUFFER"), Pack(kX, kY));  // to another: nothing
  TKoCmd* file = MakeCmd("KoS_GETTING_FILE");
  for (auto [name, value] :
       {std::pair<const char*, Int64>{"FILE_SIZE", Int64(5) << 32}, {"FILE_OFFS", Int64(3) << 32}}) {
    TKoCmdParamItem* p = file->Params()->Add();
    p->SetName(name);
    p->SetInteger(value);
  }
  // The name comes from the other side and contains a path. The event must report "b.bin", with
  // the directory part removed, so that a remote party cannot choose the folder.
  TKoCmdParamItem* fn = file->Params()->Add();
  fn->SetName("FILE_NAME");
  fn->SetParamType(koptString);
  fn->SetString("../a/b.bin");
  PostCommand(r, file, Pack(kX, kOwn));
  PostCommand(r, MakeCmd("KoS_REQUEST_ACCESS_MEDIA"), Pack(kX));
  PostCommand(r, MakeCmd("KoS_DISCONNECT"), Pack(kX));
  // Seven commands were posted and five events are expected. The join result from kX and the limit
  // addressed to kY leave no trace.
  EXPECT_EQ(fired, (std::vector<std::string>{"join", "limit", "getting", "access", "disconnect"}));
}

TEST(ReceiverComponentThreads, PushTcpFrameReachesTheViewThroughThePipeline) {
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  std::atomic<int> reads{0};
  r.SetDataRead([&](TObject*, TKoSessionKey, TStream*, TKoSocket, const TGUID&, const TGUID&, const TGUID&,
                    Word) { ++reads; });
  std::atomic<int> users{0};
  // Without synchronised delivery the handler may run on a pipeline thread. The counters are
  // therefore atomic and seen is guarded by m, also where the test reads it at the end.
  r.SetSynchonizedReceiveUserData(false);
  Bytes seen;
  std::mutex m;
  r.OnReceiveUserData = [&](TObject*, TKoSessionKey, TStream* d, TKoSocket, const TGUID&, const TGUID&,
                            const TGUID&, Word) {
    std::lock_guard<std::mutex> l(m);
    seen.resize(static_cast<size_t>(d->Size()));
    // The stream's position on arrival is not relied on: it is set to the start so that the whole
    // payload is read. The counter goes up last, so a test thread that sees 1 finds the bytes
    // complete.
    d->SetPosition(0);
    d->ReadBuffer(seen.data(), d->Size());
    ++users;
  };
  const Word port = ListenOnFreePort(r);
  ASSERT_NE(port, 0);
  const int c = ConnectLoopback(port);
  ASSERT_GE(c, 0);
  TPacketDesc s;
  s.Type = KO_DATA_USER;
  ASSERT_TRUE(SendAll(c, MakePacket(s, Of("hello receiver"))));
  ASSERT_TRUE(PumpUntil([&] { return users.load() == 1; }));
  // The read is reported after the data is handed on.
  EXPECT_TRUE(PumpUntil([&] { return reads.load() >= 1; }));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(seen, Of("hello receiver"));
  }
  ::close(c);
  // The handlers capture locals that are destroyed before r is, so r is stopped while they still
  // exist. The other sessions over loopback do the same.
  r.SetActive(false);
}

// A JPEG video block sent over push TCP comes out of the real pipeline as
// a frame, with the receiver's FPS counting it.
TEST(ReceiverComponentThreads, PushTcpJpegFrameReachesOnGetImage) {
  // The block comes from the fuzzing corpus, so a real JPEG goes through the decoder. A file that
  // cannot be opened simply yields no bytes, and the check for an empty block turns that into a
  // clear failure instead of a time-out later.
  std::ifstream in(std::string(KELVORA_TEST_SOURCE_DIR) + "/fuzz/corpus/receiver_jgb/seed1",
                   std::ios::binary);
  const Bytes block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(block.empty());
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  r.SetVideoLatency(0);
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
  r.SetGetImage([&](TObject*, TKoxBitmap* img, Integer, const TGUID&, const TGUID&, Word) {
    // The image may be null, in which case only the call is counted. The width is stored before
    // the counter rises, so the test thread reads it only after it has been set.
    if (img) width = img->Width();
    ++frames;
  });
  const Word port = ListenOnFreePort(r);
  ASSERT_NE(port, 0);
  const int c = ConnectLoopback(port);
  ASSERT_GE(c, 0);
  TPacketDesc s;
  // The packet type stays at the descriptor's default, which is what the video tests rely on. The
  // user data, file and audio tests set Type themselves.
  s.Info.VideoInfo.Encoding = koetJPEG;
  ASSERT_TRUE(SendAll(c, MakePacket(s, block)));
  ASSERT_TRUE(PumpUntil([&] { return frames.load() >= 1; }));
  EXPECT_GT(width.load(), 0);
  ::close(c);
  r.SetActive(false);
}

// A file sent in two packets over push TCP arrives byte-exact through the
// pipeline, under a safe name, with its begin and end notices.
TEST(ReceiverComponentThreads, PushTcpFileArrivesByteExact) {
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  std::mutex m;
  Bytes got;              // guarded by m
  std::string chunkName;  // guarded by m
  r.OnReceiveFileData = [&](TObject*, TKoSessionKey, const std::string& name, Int64 offs, Int64 total,
                            TStream* chunk, TKoSocket, const TGUID&, Word) {
    std::lock_guard<std::mutex> l(m);
    // Each chunk must begin exactly where the bytes gathered so far end. That rules out gaps,
    // repeats and reordering, however the pipeline divides the file into chunks.
    EXPECT_EQ(offs, static_cast<Int64>(got.size()));
    EXPECT_EQ(total, 100000);
    chunkName = name;
    const size_t at = got.size();
    got.resize(at + static_cast<size_t>(chunk->Size()));
    chunk->SetPosition(0);
    chunk->ReadBuffer(got.data() + at, chunk->Size());
  };
  std::vector<std::string> notices;  // main thread
  r.OnReceivingFile = [&](TObject*, TKoSessionKey, const std::string& name, Int64, TKoSocket, const TGUID&,
                          const TGUID&, const TGUID&) { notices.push_back("receiving " + name); };
  r.OnReceivedFile = [&](TObject*, TKoSessionKey, const std::string& name, Int64, TKoSocket, const TGUID&,
                         const TGUID&, const TGUID&) { notices.push_back("received " + name); };
  const Word port = ListenOnFreePort(r);
  ASSERT_NE(port, 0);
  const int c = ConnectLoopback(port);
  ASSERT_GE(c, 0);
  const Bytes content = Pattern(100000, 77);
  TPacketDesc s;
  s.Type = KO_DATA_FILE;
  // The sender supplies a path that climbs out of its folder. The notices and the chunk handler
  // must both see only "report.bin".
  s.Info.FileInfo.FileName = "../../secret/report.bin";
  s.Info.FileInfo.FileGUID = Guid(5);
  s.Info.FileInfo.TotalFileSize = 100000;
  // The content is cut in half: bytes 0 to 49999 go with the default offset and bytes 50000 to
  // 99999 with FileOffs 50000. Both packets carry the same FileGUID and total size, which is what
  // ties them to one file.
  const Bytes first(content.begin(), content.begin() + 50000), second(content.begin() + 50000, content.end());
  TPacketDesc s2 = s;
  s2.Info.FileInfo.FileOffs = 50000;
  s2.Compression = kotcParts;
  // Both packets leave in one write, so the receiver has to find the border between them in the
  // TCP stream. The second uses kotcParts, so an ordinary packet and one sent in parts are joined
  // into the same file.
  ASSERT_TRUE(SendAll(c, Cat({MakePacket(s, first), MakePacket(s2, second, 7000)})));
  ASSERT_TRUE(PumpUntil([&] { return notices.size() == 2; }));
  EXPECT_EQ(notices, (std::vector<std::string>{"receiving report.bin", "received report.bin"}));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(got, content);
    EXPECT_EQ(chunkName, "report.bin");
  }
  ::close(c);
  r.SetActive(false);
}

// Delivery is synchronised by default, so the handler runs on the main thread while PumpUntil
// handles messages. That is why got needs no lock here, unlike the buffer in the TCP test.
TEST(ReceiverComponentThreads, PushUdpUserDataOnTheMainThread) {
  TKoCamReceiver r(nullptr);  // the default transport: datagrams
  std::vector<Bytes> got;     // main thread: synchronised delivery
  r.OnReceiveUserData = [&](TObject*, TKoSessionKey, TStream* d, TKoSocket, const TGUID&, const TGUID&,
                            const TGUID&, Word) {
    EXPECT_TRUE(TThread::IsMainThread());
    Bytes b(static_cast<size_t>(d->Size()));
    d->SetPosition(0);
    d->ReadBuffer(b.data(), d->Size());
    got.push_back(b);
  };
  const Word port = ListenOnFreePort(r);
  ASSERT_NE(port, 0);
  const int c = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  TKoInfo info;
  // The 64 bytes are only room to write in. FillHeader returns the length it used and the buffer
  // is cut to it, so that the payload follows the header directly. Zero bytes left between them
  // would be taken for payload.
  Bytes head(64);
  const Bytes payload = Pattern(1200, 3);
  const Integer h =
      FillHeader(head.data(), 8192, KO_DATA_USER, kotcNone, 0, static_cast<Int64>(payload.size()), TGUID{},
                 TGUID{}, TGUID{}, info, 0, true, kopUDP);
  head.resize(static_cast<size_t>(h));
  const Bytes d = Cat({head, payload});
  // Header and payload go out as one datagram, at most 64 + 1200 = 1264 bytes, so the message is
  // complete on arrival and needs no reassembly.
  ASSERT_EQ(::sendto(c, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
            static_cast<ssize_t>(d.size()));
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], payload);
  ::close(c);
  r.SetActive(false);
}

// A pull peer answering every request with "no data" until stopped.
class TIdlePeer {
public:
  // The listening socket and Port are set before the thread starts, so Run finds a valid
  // descriptor and the test can read Port as soon as the peer is constructed.
  TIdlePeer() {
    FListen = ListenLoopback(Port);
    FThread = std::thread([this] { Run(); });
  }
  ~TIdlePeer() { Stop(); }
  // May be called more than once: the exchange lets only the first caller through, so the
  // destructor does nothing after an explicit Stop. The thread is joined before the listener is
  // closed, since Run polls that descriptor until it ends.
  void Stop() {
    if (FStop.exchange(true)) return;
    FThread.join();
    ::close(FListen);
  }
  Word Port = 0;

private:
  // One thread serves the listener and all the connections. The poll returns after 20 ms at the
  // latest, which bounds how long Stop waits for the flag to be seen, as long as no request is
  // left half sent.
  void Run() {
    std::vector<int> open;
    while (!FStop) {
      // The list is rebuilt on each round: entry 0 is the listener and entry i is open[i - 1]. A
      // connection accepted in this round is not in it yet and is first served in the next one.
      std::vector<pollfd> fds{{FListen, POLLIN, 0}};
      for (int s : open) fds.push_back({s, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) open.push_back(::accept(FListen, nullptr, nullptr));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Bytes req;
        // A request is 25 bytes long and is answered with a session pack carrying key 9, the value
        // the pull test expects as the remote key. When the read fails, the connection is shut
        // down in both directions but its descriptor stays in open until the thread ends, so each
        // one is closed exactly once.
        if (RecvAll(fds[i].fd, req, 25))
          SendAll(fds[i].fd, SessionPack("hmSN", 9, 0));
        else
          ::shutdown(fds[i].fd, SHUT_RDWR);
      }
    }
    for (int s : open) ::close(s);
  }
  int FListen = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Two senders and two media types make four channels in one session. The session counts as
// connected when the last channel is through, and when one peer goes away the remaining channels
// are ended with it.
TEST(ReceiverComponentThreads, PullSessionConnectsAtTheLastChannelAndEndsWithTheFirstClose) {
  TIdlePeer a, b;
  TKoCamReceiver r(nullptr);
  r.SetTCPConnectionType(kotcpReceiverToSender);
  r.SetReceiveMediaTypes({komtVideo, komtAudio});
  for (Word port : {a.Port, b.Port}) {
    TKoSenderItemEx* item = r.Senders()->Add();
    item->SenderHost = "127.0.0.1";
    item->SenderPort = port;
  }
  // atConnected starts at -1, so a session notice that came before OnConnected would leave 0 in
  // it, distinct from no notice at all.
  int connected = 0, sessions = 0, atConnected = -1, closes = 0, ends = 0;
  TKoSessionKey connectedKey = 0, remoteKey = 0;
  TKoMediaTypes connectedTypes;
  r.OnConnected = [&](TObject*, TKoSessionKey Key, TKoMediaTypes Types, TKoSessionKey Remote) {
    ++connected;
    connectedKey = Key;
    connectedTypes = Types;
    remoteKey = Remote;
  };
  r.OnSessionConnected = [&](TObject*, TKoSessionKey) {
    ++sessions;
    atConnected = connected;
  };
  r.OnCloseChannel = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++closes; };
  r.OnSessionDisconnected = [&](TObject*, TKoSessionKey) {
    // The end of the session is the last report: all four channels, those to peer b included, must
    // have been reported closed by then.
    EXPECT_EQ(closes, 4);
    ++ends;
  };
  // The low retry count makes the channels to peer a give up soon after it has stopped, so the
  // session ends well within the time allowed below.
  r.SetTryConnect(2);
  r.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return sessions == 1; }));
  // Four connections, one session: one OnConnected, before the session
  // notice, with the session's key, its types and the senders' key.
  EXPECT_EQ(atConnected, 1);
  EXPECT_EQ(connectedKey, r.SessionKey2Value());
  EXPECT_NE(connectedKey, 0u);
  EXPECT_EQ(connectedTypes.Bits(), (TKoMediaTypes{komtVideo, komtAudio}.Bits()));
  EXPECT_EQ(remoteKey, 9u);
  EXPECT_EQ(r.State(), komsConnect);
  // Stopping a closes its connections and its listener, so new attempts there fail as well. Peer b
  // goes on answering, so its two channels end only because the receiver ends them.
  a.Stop();
  ASSERT_TRUE(PumpUntil([&] { return ends == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(r.State(), komsDisconnect);
  r.SetActive(false);
}

// A restart in pull mode: the closing reports of the old connections arrive
// after the new session started and must not end it.
TEST(ReceiverComponentThreads, PullRestartIgnoresTheOldSessionsCloses) {
  TIdlePeer a;
  TKoCamReceiver r(nullptr);
  r.SetTCPConnectionType(kotcpReceiverToSender);
  r.SetReceiveMediaTypes({komtVideo, komtAudio});
  TKoSenderItemEx* item = r.Senders()->Add();
  item->SenderHost = "127.0.0.1";
  item->SenderPort = a.Port;
  int sessions = 0, ends = 0;
  r.OnSessionConnected = [&](TObject*, TKoSessionKey) { ++sessions; };
  r.OnSessionDisconnected = [&](TObject*, TKoSessionKey) { ++ends; };
  r.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return sessions == 1; }));
  r.SetActive(false);  // the closing reports are still queued
  r.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return sessions == 2; }));
  // The late reports of the first session get time to be handled. If they were taken for the
  // current session, the state would leave komsConnect or the new thread would be told to
  // terminate.
  KoxWait(100);
  EXPECT_EQ(r.State(), komsConnect);
  EXPECT_NE(r.ReceiverThread(), nullptr);
  EXPECT_FALSE(r.ReceiverThread()->Terminated());
  r.SetActive(false);
  // The stop is complete only when the queued closing reports have been handled, so the state is
  // waited for instead of read at once.
  ASSERT_TRUE(PumpUntil([&] { return r.State() == komsDisconnect; }));
}

// A wrong port that accepts and never says a word: no attempt counts as
// connected; each one that got no reply raises OnConnectError with the
// reason in the debug notice, and the receiver stays connecting.
TEST(ReceiverComponentThreads, PullFromAPortThatNeverAnswersStaysConnecting) {
  Word port = 0;
  const int silent = ListenLoopback(port);  // the kernel accepts; nobody reads or writes
  TKoCamReceiver r(nullptr);
  r.SetTCPConnectionType(kotcpReceiverToSender);
  r.SetReceiveMediaTypes({komtVideo});
  // A short reply time-out lets three failed attempts fit easily into the 30 seconds allowed. The
  // same number must come back in the text of the notice.
  r.GetConnectionProperties()->SetVideoTimeout(200);
  TKoSenderItemEx* item = r.Senders()->Add();
  item->SenderHost = "127.0.0.1";
  item->SenderPort = port;
  int connected = 0, sessions = 0, errors = 0;
  std::vector<std::string> notices;
  r.OnConnected = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++connected; };
  r.OnSessionConnected = [&](TObject*, TKoSessionKey) { ++sessions; };
  r.OnConnectError = [&](TObject*, TKoSessionKey, TKoMediaTypes Types, TKoSessionKey) {
    EXPECT_EQ(Types.Bits(), TKoMediaTypes{komtVideo}.Bits());
    ++errors;
  };
  r.SetDebugDataRead([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
  r.SetActive(true);
  // Three errors show that a silent port does not end the channel: it reports each attempt and
  // tries again. The closing peer in the next test is different, as there a channel stops when its
  // retries are used up.
  ASSERT_TRUE(PumpUntil([&] { return errors >= 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(r.State(), komsConnecting);
  EXPECT_TRUE(r.Active());
  const std::string want = "no reply from 127.0.0.1:" + std::to_string(port) + " within 200 ms";
  // The text is looked up anywhere in the list, because the test does not insist on which other
  // notices appear. On failure the expected text is printed.
  EXPECT_NE(std::find(notices.begin(), notices.end(), want), notices.end()) << "no notice \"" << want << "\"";
  r.SetActive(false);
  ::close(silent);
}

// A wrong port whose server accepts each connection and closes it at once:
// each attempt is a failed connection, as at a refused port, so the
// channel makes RetryCount attempts and ends with one OnConnectError.
TEST(ReceiverComponentThreads, PullFromAPortThatAcceptsAndClosesStopsAfterItsRetries) {
  TClosingPeer peer;
  TKoCamReceiver r(nullptr);
  r.SetTCPConnectionType(kotcpReceiverToSender);
  r.SetReceiveMediaTypes({komtVideo});
  TKoSenderItemEx* item = r.Senders()->Add();
  item->SenderHost = "127.0.0.1";
  item->SenderPort = peer.Port();
  int connected = 0, errors = 0, disconnects = 0, closes = 0;
  std::vector<std::string> notices;
  r.OnConnected = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++connected; };
  r.OnConnectError = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++errors; };
  r.OnDisconnect = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++disconnects; };
  r.OnCloseChannel = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++closes; };
  r.SetDebugDataRead([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
  r.SetActive(true);
  // The number of attempts is read from the receiver, so the test follows the default retry count
  // instead of repeating it.
  const int tries = r.RetryCountValue();
  ASSERT_TRUE(PumpUntil([&] { return closes == 1; }, std::chrono::seconds(30)))
      << peer.Accepted() << " connections and " << errors << " OnConnectError so far";
  // The notices can arrive after the close report, so the test waits until there are enough of
  // them. The exact comparison further down then catches one too many.
  ASSERT_TRUE(PumpUntil([&] { return static_cast<int>(notices.size()) >= tries; }));
  EXPECT_EQ(peer.Accepted(), tries);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(disconnects, 0);
  // One notice per attempt, each with the reason.
  EXPECT_EQ(static_cast<int>(notices.size()), tries);
  const std::string peerText = "127.0.0.1:" + std::to_string(peer.Port());
  // Attempts may fail for different reasons depending on when the peer's close is seen, so only
  // the address and port are required in each notice.
  for (const std::string& n : notices) EXPECT_NE(n.find(peerText), std::string::npos) << n;
  EXPECT_TRUE(r.Active());
  r.SetActive(false);
  // Checked again after the stop: ending the receiver must not cause one more connection.
  EXPECT_EQ(peer.Accepted(), tries);
}

// A pull channel at a silent port with a reply time-out of 0, 1 ms or less:
// however short the time-out, attempts come at most once per 100 ms over a
// two-second span, and a time-out of 0 or less waits the documented
// minimum.
TEST(ReceiverComponentThreads, PullAtASilentPortWithAShortTimeOutIsNotStormed) {
  struct TCase {
    Integer TimeOut;
    Integer Waited;  // what the notice says was waited
  };
  // A time-out of 1 is used as it is, so its notice says 1 ms. Both 0 and -5 are replaced by the
  // minimum and their notices name that minimum, not the value that was set.
  for (const TCase c :
       {TCase{0, KO_PULL_MIN_REPLY_TIMEOUT_MS}, TCase{1, 1}, TCase{-5, KO_PULL_MIN_REPLY_TIMEOUT_MS}}) {
    SCOPED_TRACE(c.TimeOut);
    TSilentPeer peer;
    TKoCamReceiver r(nullptr);
    r.SetTCPConnectionType(kotcpReceiverToSender);
    r.SetReceiveMediaTypes({komtVideo});
    r.GetConnectionProperties()->SetVideoTimeout(c.TimeOut);
    TKoSenderItemEx* item = r.Senders()->Add();
    item->SenderHost = "127.0.0.1";
    item->SenderPort = peer.Port();
    std::vector<std::string> notices;
    r.SetDebugDataRead([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
    r.SetActive(true);
    using namespace std::chrono;
    constexpr milliseconds span(2000);
    // The clock starts at the first accepted connection, not at SetActive, so the time needed to
    // start does not shorten the span. The wait goes on until the whole two seconds have been
    // observed.
    ASSERT_TRUE(PumpUntil([&] {
      const auto times = peer.AcceptTimes();
      return !times.empty() && TSilentPeer::TClock::now() - times.front() > span;
    }));
    r.SetActive(false);
    const auto times = peer.AcceptTimes();
    // Connections accepted between the end of the span and the stop are left out, since they would
    // raise the count without belonging to the two seconds being measured.
    const auto inSpan =
        std::count_if(times.begin(), times.end(), [&](auto t) { return t - times.front() <= span; });
    // With a pause of 100 ms this allows 2000 / 100 + 1 = 21 connections. The extra one is the
    // first, which falls at time zero of the span.
    EXPECT_LE(inSpan, span / milliseconds(KO_PULL_RECONNECT_PAUSE_MS) + 1);
    EXPECT_GE(inSpan, 2);  // it does try again
    const std::string want = "no reply from 127.0.0.1:" + std::to_string(peer.Port()) + " within " +
                             std::to_string(c.Waited) + " ms";
    EXPECT_NE(std::find(notices.begin(), notices.end(), want), notices.end())
        << "no notice \"" << want << "\"";
  }
}

// A channel that can make no attempt: no attempts allowed (RetryCount 0 or
// less) or no socket to be had (the process is out of descriptors). It ends
// with OnConnectError and the reason, and the receiver ends inactive.
TEST(ReceiverComponentThreads, PullThatCanMakeNoAttemptSaysWhyAndEndsInactive) {
  struct TCase {
    const char* Name;
    Integer Retries;
    bool NoDescriptors;
    std::string Reason;  // the start of the notice
  };
  const TCase cases[] = {
      {"RetryCount 0", 0, false, "RetryCount 0 allows no connection to 127.0.0.1:"},
      {"RetryCount -1", -1, false, "RetryCount -1 allows no connection to 127.0.0.1:"},
      {"no socket", 5, true, "no socket for a connection to 127.0.0.1:"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TClosingPeer peer;
    TKoCamReceiver r(nullptr);
    r.SetTCPConnectionType(kotcpReceiverToSender);
    // The receiver starts without media types and so without a channel. This lets its own start
    // finish normally, and the channel is created later by setting komtVideo, when the descriptors
    // are already used up.
    r.SetReceiveMediaTypes({});
    r.SetTryConnect(c.Retries);
    TKoSenderItemEx* item = r.Senders()->Add();
    item->SenderHost = "127.0.0.1";
    item->SenderPort = peer.Port();
    int errors = 0, ends = 0;
    bool inactiveAtError = false;
    std::vector<std::string> notices;
    r.OnConnectError = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) {
      ++errors;
      // Whether the receiver is still active is recorded inside the handler, because afterwards it
      // has gone inactive in either order and the sequence could no longer be told.
      inactiveAtError = !r.Active();
    };
    r.OnSessionDisconnected = [&](TObject*, TKoSessionKey) { ++ends; };
    r.SetDebugDataRead([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
    r.SetActive(true);
    // The descriptors run out only now: the channel is the first to want one.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> filler;
    if (c.NoDescriptors) {
      // POSIX gives out the lowest free descriptor number, so this one tells where the free range
      // begins.
      const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(lowestFree, 0);
      rlimit low = limit;
      // Lowering the soft limit keeps the filling short. If the lowest free number is 20, the
      // limit becomes 84 and at most descriptors 20 to 83 need to be taken, where the normal limit
      // might allow many thousands. The minimum keeps the limit from being raised above its
      // present value.
      low.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(lowestFree) + 64);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      filler.push_back(lowestFree);
      // Duplicates the descriptor until the system refuses another. From then on opening a socket
      // fails as well, which is the condition this case wants.
      for (int d; (d = ::dup(lowestFree)) >= 0;) filler.push_back(d);
    }
    r.SetReceiveMediaTypes({komtVideo});
    // The result is kept and asserted later. An ASSERT here would leave the test at once, with the
    // descriptors still taken and the limit still low for the tests that follow.
    const bool said = PumpUntil([&] { return errors >= 1; });
    for (int d : filler) ::close(d);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_TRUE(said);
    ASSERT_TRUE(PumpUntil([&] { return !r.Active() && ends == 1; }));
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(inactiveAtError);  // the reason comes first, then the end
    EXPECT_EQ(peer.Accepted(), 0);
    EXPECT_EQ(r.State(), komsDisconnect);
    ASSERT_EQ(notices.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The port and any further detail that follow the prefix are left open.
    EXPECT_EQ(notices[0].rfind(c.Reason, 0), 0u) << notices[0];
    // A start after it runs again.
    r.SetTryConnect(1);
    // The peer closes at once and one attempt is allowed, so exactly one connection is expected.
    // It also shows that the failed start left nothing behind that blocks a new one.
    r.SetActive(true);
    EXPECT_TRUE(PumpUntil([&] { return peer.Accepted() == 1; }));
    r.SetActive(false);
  }
}

// A stop asked for while a channel is between attempts (after a refused
// connect, or after a connection the peer closed at once) ends the channel
// without OnConnectError.
TEST(ReceiverComponentThreads, PullStoppedBetweenAttemptsRaisesNoError) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "closed at once");
    ClosedPort closed;
    TClosingPeer peer;
    TKoCamReceiver r(nullptr);
    r.SetTCPConnectionType(kotcpReceiverToSender);
    r.SetReceiveMediaTypes({komtVideo});
    // With 1000 attempts allowed the channel cannot run out of them before the stop. An
    // OnConnectError would therefore have to come from the stop itself.
    r.SetTryConnect(1000);
    TKoSenderItemEx* item = r.Senders()->Add();
    item->SenderHost = "127.0.0.1";
    // The two cases are counted differently below: a refused connect reaches no peer and is seen
    // only through its notices, while the closing peer counts the connections it accepted.
    item->SenderPort = refused ? closed.Port() : peer.Port();
    int errors = 0, closes = 0;
    std::vector<std::string> notices;
    r.OnConnectError = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++errors; };
    r.OnCloseChannel = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++closes; };
    r.SetDebugDataRead([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
    r.SetActive(true);
    // Two attempts have failed: the channel is waiting or trying again.
    ASSERT_TRUE(PumpUntil([&] { return refused ? notices.size() >= 2 : peer.Accepted() >= 2; }));
    if (refused)
      EXPECT_EQ(notices[0],
                "no connection to 127.0.0.1:" + std::to_string(closed.Port()) + ": Connection refused");
    r.SetActive(false);
    // The close report marks the end of the channel, so an error raised on the way out would have
    // been counted by the time errors is checked.
    ASSERT_TRUE(PumpUntil([&] { return closes == 1; }));
    EXPECT_EQ(errors, 0);
  }
}

// A port that answers a request with something other than a session pack:
// the session ends at that reply with OnConnectError, and the channels that
// never connected (here still waiting for their first reply, or answered
// the same) raise no OnDisconnect.
TEST(ReceiverComponentThreads, PullFromAPortThatAnswersSomethingElseEndsWithoutDisconnects) {
  struct TCase {
    std::string Reply;
    bool FirstOnly;
  };
  // A complete answer as a web server would give it, for a port that belongs to some other
  // service. Like the plain garbage it does not begin as a session pack.
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi";
  const TCase cases[] = {
      {"garbage garbage garbage garbage garbage", true},
      {"garbage garbage garbage garbage garbage", false},
      {http, true},
      {http, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Reply.substr(0, 12) + (c.FirstOnly ? " to the first" : " to each"));
    // FirstOnly chooses whether one connection gets the reply and the others are left waiting, or
    // each gets it. Both leave channels that have not connected when the session ends.
    TClosingPeer peer(c.Reply, c.FirstOnly);
    TKoCamReceiver r(nullptr);
    r.SetTCPConnectionType(kotcpReceiverToSender);
    // Five media types make five channels to the same peer, so there are others left to close when
    // the first bad reply ends the session.
    r.SetReceiveMediaTypes({komtVideo, komtAudio, komtUserData, komtCmdData, komtFileData});
    TKoSenderItemEx* item = r.Senders()->Add();
    item->SenderHost = "127.0.0.1";
    item->SenderPort = peer.Port();
    int connected = 0, errors = 0, disconnects = 0, ends = 0;
    r.OnConnected = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++connected; };
    r.OnConnectError = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++errors; };
    r.OnDisconnect = [&](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++disconnects; };
    r.OnSessionDisconnected = [&](TObject*, TKoSessionKey) { ++ends; };
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return ends == 1; }, std::chrono::seconds(30)));
    // At least one error is asked for, not exactly one: when each connection gets the reply,
    // several channels may report it before the session has ended.
    EXPECT_GE(errors, 1);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(disconnects, 0);
    r.SetActive(false);
    // The count is read once more after the stop, which must not report a disconnect for channels
    // that had not been connected.
    EXPECT_EQ(disconnects, 0);
  }
}

// ---- audio and the pipeline hooks ----

// The audio subsystem is not in this package yet: its playback and an audio
// output are doubles behind the interfaces the receiver plays through.
class TPlayDouble final : public IKoPlaySound {
public:
  // Copies ADataSize bytes from the stream's current position, not from its beginning, since that
  // is where the samples start. The lock is needed because the test thread looks at Played while
  // audio arrives.
  void PlayAudio(const TGUID&, Word, TMemoryStream* AStream, Integer ADataSize, Int64, Cardinal, Integer,
                 TKoBitsPerSample, Integer, bool, bool) override {
    std::lock_guard<std::mutex> l(M);
    const auto* p = static_cast<const uint8_t*>(AStream->Memory()) + AStream->Position();
    Played.emplace_back(p, p + ADataSize);
  }
  void DeleteGUID(const TGUID&, Word) override {}
  void SetMute(bool Value) override { Muted = Value; }
  void ClearBuffer(const TGUID& AGUID) override { Cleared.push_back(AGUID); }
  void SetAudioLatency(Word Value) override { Latency = Value; }
  void SetBufferDuration(Word Value) override { Duration = Value; }
  Word GetOutputVolume() override { return Vol; }
  void SetOutputVolume(Word Value) override { Vol = Value; }
  std::mutex M;
  std::vector<Bytes> Played;  // guarded by M
  // Main thread:
  bool Muted = true;
  Word Latency = 0, Duration = 0, Vol = 0;
  std::vector<TGUID> Cleared;
};

class TOutputDouble : public IKoAudioOutput {
public:
  // The bytes and the details of the call are stored under one lock, so a reader sees them
  // together. Played grows with each call, while From, Format and Flags describe the latest one.
  void PlayAudio(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID, Word, Int64&, Cardinal&,
                 Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample, Integer& AChannels,
                 bool AAllowUpdateTime, bool AAllowDrop) override {
    std::lock_guard<std::mutex> l(M);
    const auto* p = static_cast<const uint8_t*>(AStream->Memory()) + AStream->Position();
    Played.emplace_back(p, p + ADataSize);
    From = AGUID;
    Format = {ASamplesPerSec, static_cast<int>(ABitsPerSample), AChannels};
    Flags = AAllowUpdateTime && AAllowDrop;
  }
  void DeleteGUID(const TGUID&, Word) override {}
  void ClearBuffer(const TGUID& AGUID) override { Cleared.push_back(AGUID); }
  void SetAudioLatency(Int64 Value) override { Latency = Value; }
  void RegisterVideoSource(TKoVideoSource*) override {}
  void UnRegisterVideoSource(TKoVideoSource*) override {}
  // Takes the lock itself, so it can be polled inside PumpUntil while audio is still arriving. It
  // must not be called with M already held, as the mutex is not recursive.
  size_t Count() {
    std::lock_guard<std::mutex> l(M);
    return Played.size();
  }
  std::mutex M;
  std::vector<Bytes> Played;    // guarded by M
  TGUID From{};                 // guarded by M
  std::array<int, 3> Format{};  // guarded by M
  bool Flags = false;           // guarded by M
  // Main thread:
  Int64 Latency = 0;
  std::vector<TGUID> Cleared;
};

// Installs a playback creator for one test.
class TPlaySoundScope {
public:
  // Receivers constructed while the scope exists get their playback from this creator. Last is a
  // plain pointer to the newest double, whose ownership goes to the caller through the shared
  // pointer, so it must not be used after that receiver is gone.
  TPlaySoundScope() {
    KoxRegisterPlaySoundCreator([this] {
      auto p = std::make_shared<TPlayDouble>();
      Last = p.get();
      return p;
    });
  }
  // Removes the creator again, as it captures this scope. A scope is declared before the receiver
  // it serves and so outlives it.
  ~TPlaySoundScope() { KoxRegisterPlaySoundCreator(nullptr); }
  TPlayDouble* Last = nullptr;
};

// One "AUB" audio block as the sender writes it.
Bytes AudioBlockBytes(const Bytes& Samples, Int64 Start, Cardinal Duration) {
  // The layout is "AUB", a 4-byte length, an 8-byte start, a 4-byte duration, the samples, the
  // length again and "AUE", without padding and in the machine's byte order. The framing takes 3 +
  // 4 + 8 + 4 + 4 + 3 = 26 bytes, so six bytes of samples give a block of 32.
  Bytes b = Of("AUB");
  auto put = [&](const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  };
  const uint32_t n = static_cast<uint32_t>(Samples.size());
  put(&n, 4);
  put(&Start, 8);
  put(&Duration, 4);
  b.insert(b.end(), Samples.begin(), Samples.end());
  put(&n, 4);
  const Bytes end = Of("AUE");
  b.insert(b.end(), end.begin(), end.end());
  return b;
}

TEST(ReceiverComponent, AudioSettingsReachThePlaybackAndTheOutput) {
  {
    // Without an audio subsystem the playback is silent and has no device.
    TKoCamReceiver r(nullptr);
    // The volume belongs to the playback device, not to the receiver. With no creator installed
    // there is none to remember 5000, so 0 is read back.
    r.SetVolume(5000);
    EXPECT_EQ(r.Volume(), 0);
  }
  TPlaySoundScope scope;
  TKoCamReceiver r(nullptr);
  TPlayDouble* play = scope.Last;
  ASSERT_NE(play, nullptr);
  // The double starts out muted, so finding it unmuted proves that the receiver passed on its own
  // setting when it was created.
  EXPECT_FALSE(play->Muted);
  r.SetMute(true);
  EXPECT_TRUE(r.Mute());
  EXPECT_TRUE(play->Muted);
  // 40000 lies above 32767, so a signed 16-bit value on the way would come back negative or
  // changed.
  r.SetVolume(40000);
  EXPECT_EQ(play->Vol, 40000);
  EXPECT_EQ(r.Volume(), 40000);
  r.SetBufferDuration(250);
  EXPECT_EQ(play->Duration, 250);
  TOutputDouble out;
  // The output is linked before the latency is set, so that the one call has to reach both the
  // playback and the output.
  r.SetAudioOutput(&out);
  r.SetAudioLatency(300);
  EXPECT_EQ(play->Latency, 300);
  EXPECT_EQ(out.Latency, 300);

  // "KoS_CLEAR_AUDIOBUFFER" to this receiver clears the sender's queued
  // audio in both; to another receiver it does nothing.
  r.SetGUIDMy(kOwn);
  PostCommand(r, MakeCmd("KoS_CLEAR_AUDIOBUFFER"), Pack(kX, kY));
  EXPECT_TRUE(play->Cleared.empty());
  PostCommand(r, MakeCmd("KoS_CLEAR_AUDIOBUFFER"), Pack(kX, kOwn));
  EXPECT_EQ(play->Cleared, std::vector<TGUID>{StringToGUIDA(kX)});
  EXPECT_EQ(out.Cleared, std::vector<TGUID>{StringToGUIDA(kX)});
  // The output is declared after r and is destroyed first, so it is unlinked before r could use it
  // again.
  r.SetAudioOutput(nullptr);
}

// Received audio over push TCP plays through the linked output (the
// playback when none is linked); OnDecodeAudio sees each chunk first and can
// keep it from playback.
TEST(ReceiverComponentThreads, PushTcpAudioPlaysThroughTheOutputAndTheDecodeHook) {
  TPlaySoundScope scope;
  TKoCamReceiver r(nullptr);
  TPlayDouble* play = scope.Last;
  TOutputDouble out;
  r.SetProtocol(kopTCP);
  std::atomic<int> decoded{0};
  std::atomic<bool> keep{true};
  r.OnDecodeAudio = [&](TObject* Sender, TMemoryStream*, Integer& Size, Word, Int64&, Cardinal&,
                        Integer& Rate, TKoBitsPerSample&, Integer&, bool& DoDefault) {
    EXPECT_EQ(Sender, &r);
    // The hook gets only the six bytes of samples, without the 26 bytes of framing around them in
    // the block.
    EXPECT_EQ(Size, 6);
    EXPECT_EQ(Rate, 8000);
    // The flag is read before the counter rises. Once the test sees the new count, this chunk has
    // taken its decision, and changing keep can affect only chunks that come later.
    DoDefault = keep.load();
    ++decoded;
  };
  const Word port = ListenOnFreePort(r);
  ASSERT_NE(port, 0);
  const int c = ConnectLoopback(port);
  ASSERT_GE(c, 0);
  TPacketDesc s;
  s.Type = KO_DATA_AUDIO;
  s.From = Guid(4);
  s.Info.AudioInfo = {8000, kobps16, 1};
  const Bytes samples{1, 2, 3, 4, 5, 6};
  auto send = [&](Int64 start) { return SendAll(c, MakePacket(s, AudioBlockBytes(samples, start, 1))); };

  r.SetAudioOutput(&out);
  ASSERT_TRUE(send(0));
  ASSERT_TRUE(PumpUntil([&] { return out.Count() == 1; }));
  {
    std::lock_guard<std::mutex> l(out.M);
    EXPECT_EQ(out.Played[0], samples);
    EXPECT_EQ(out.From, Guid(4));
    EXPECT_EQ(out.Format, (std::array<int, 3>{8000, static_cast<int>(kobps16), 1}));
    EXPECT_TRUE(out.Flags);
  }
  // Set only after the first chunk has been played, so this value applies to the second chunk
  // alone.
  keep = false;
  ASSERT_TRUE(send(1));
  ASSERT_TRUE(PumpUntil([&] { return decoded.load() == 2; }));
  keep = true;
  // With no output linked the third chunk must go to the receiver's own playback. The output's
  // count then stays at 1, and a single entry in the playback shows that the chunk held back by
  // the hook was not played there either.
  r.SetAudioOutput(nullptr);
  ASSERT_TRUE(send(2));
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> l(play->M);
    return play->Played.size() == 1;
  }));
  EXPECT_EQ(out.Count(), 1u);
  {
    std::lock_guard<std::mutex> l(play->M);
    EXPECT_EQ(play->Played[0], samples);
  }
  ::close(c);
  r.SetActive(false);
}

// A received JPEG frame passes OnDecodeVideo (with its format code) and, with
// detection on, OnGetRegions with the sender and the detector.
TEST(ReceiverComponentThreads, PushTcpFramePassesTheDecodeAndRegionHooks) {
  std::ifstream in(std::string(KELVORA_TEST_SOURCE_DIR) + "/fuzz/corpus/receiver_jgb/seed1",
                   std::ios::binary);
  const Bytes block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(block.empty());
  TKoCamReceiver r(nullptr);
  r.SetProtocol(kopTCP);
  r.SetVideoLatency(0);
  // OnGetRegions is raised only with region search switched on, so without this line the region
  // count below would stay at 0.
  r.MotionDetectorProperties()->SetSearchRegion(true);
  std::atomic<int> videos{0}, format{0}, regions{0}, frames{0};
  std::mutex m;
  TGUID regionFrom{};  // guarded by m
  r.OnDecodeVideo = [&](TObject*, TMemoryStream* AStream, Byte& AFormat) {
    EXPECT_GT(AStream->Size(), 0);
    format = AFormat;
    ++videos;
  };
  r.OnGetRegions = [&](TObject*, TKoxBitmap* img, Word, const TGUID& from, TKoMotionDetector* d) {
    EXPECT_NE(img, nullptr);
    EXPECT_NE(d, nullptr);
    std::lock_guard<std::mutex> l(m);
    regionFrom = from;
    ++regions;
  };
  r.SetGetImage([&](TObject*, TKoxBitmap*, Integer, const TGUID&, const TGUID&, Word) { ++frames; });
  const Word port = ListenOnFreePort(r);
  ASSERT_NE(port, 0);
  const int c = ConnectLoopback(port);
  ASSERT_GE(c, 0);
  TPacketDesc s;
  s.From = Guid(6);
  s.Info.VideoInfo.Encoding = koetJPEG;
  ASSERT_TRUE(SendAll(c, MakePacket(s, block)));
  // The other hooks are checked as soon as a frame has been delivered. That holds only because
  // decoding and region detection come before OnGetImage in the pipeline.
  ASSERT_TRUE(PumpUntil([&] { return frames.load() >= 1; }));
  EXPECT_GE(videos.load(), 1);
  EXPECT_EQ(format.load(), 1);
  EXPECT_GE(regions.load(), 1);
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(regionFrom, Guid(6));
  }
  ::close(c);
  r.SetActive(false);
}

// Senders set as a whole: the items are copied, the filter follows them and
// the notifications stay installed.
TEST(ReceiverComponent, SetSendersCopiesTheItemsAndKeepsTheHooks) {
  TKoCamReceiver r(nullptr);
  TKoSenderCollectionEx other(nullptr);
  TKoSenderItemEx* item = other.Add();
  item->SetGUIDFrom(kX);
  item->SenderHost = "127.0.0.1";
  item->SenderPort = 7000;
  // The items are copied into the receiver's own collection. Taking over the other collection as
  // it is would lose the hooks, which it does not have, and later changes would no longer reach
  // the filter.
  r.SetSenders(&other);
  ASSERT_EQ(r.Senders()->Count(), 1);
  EXPECT_EQ(r.Senders()->Items(0)->GUIDFrom(), kX);
  EXPECT_EQ(r.Senders()->Items(0)->SenderPort, 7000);
  EXPECT_TRUE(r.IsSenderAccepted(KO_DATA_VIDEO, StringToGUIDA(kX)));
  EXPECT_FALSE(r.IsSenderAccepted(KO_DATA_VIDEO, StringToGUIDA(kY)));
  EXPECT_TRUE(static_cast<bool>(r.Senders()->OnAdd));
  EXPECT_TRUE(static_cast<bool>(r.Senders()->OnModify));
  EXPECT_TRUE(static_cast<bool>(r.Senders()->OnRemove));
  // Add makes an item that has no GUID from the test yet, and SetGUIDFrom fills it in afterwards.
  // The filter must therefore follow changes to an item, not just its arrival.
  r.Senders()->Add()->SetGUIDFrom(kY);  // through the hooks
  EXPECT_TRUE(r.IsSenderAccepted(KO_DATA_VIDEO, StringToGUIDA(kY)));
  // The item for kY remains, so the list is not empty. This matters because a receiver without
  // listed senders accepts data from unlisted ones, as the push tests show, and an emptied list
  // would prove nothing about kX.
  r.Senders()->Delete(0);
  EXPECT_FALSE(r.IsSenderAccepted(KO_DATA_VIDEO, StringToGUIDA(kX)));
}

// Every row of the system command table: the event it raises when its
// condition holds, nothing when it fails, and the rows that also clear the
// sender's views.
TEST(ReceiverComponent, EveryCommandRowAndItsCondition) {
  // The condition a command must meet: none, sent by the receiver's own GUID, sent by another
  // GUID, or addressed to the own GUID.
  enum TCond { kAlways, kFromOwn, kFromOther, kToOwn };
  // Event is null for rows that must raise nothing. Stops marks the rows after which the sender's
  // picture is no longer valid, so that its views are cleared as well; this includes the two
  // connect commands.
  struct TRow {
    const char* Cmd;
    TCond Cond;
    const char* Event;
    bool Stops;
  };
  const TRow rows[] = {
      {"KoS_DISCONNECT", kAlways, "sessionDisconnected", false},
      {"KoS_RESULT_LIST_USER_GROUP", kAlways, "groupUsers", false},
      {"KoS_RESULT_GROUP_JOIN", kFromOwn, "requestJoin", false},
      {"KoS_GROUP_JOIN", kFromOther, "userJoins", false},
      {"KoS_RECV_CONNECT", kFromOther, "userEnter", true},
      {"KoS_SENDER_CONNECT", kFromOther, "userEnter", true},
      {"KoS_GROUP_LEAVE", kFromOther, "userLeaves", true},
      {"KoS_GROUP_USER_OFFLINE", kFromOther, "offline", true},
      {"KoS_RECV_DISCONNECT", kFromOther, "userExit", true},
      {"KoS_SENDER_DISCONNECT", kFromOther, "userExit", true},
      {"KoS_REQUEST_ACCESS_MEDIA", kFromOther, "access", false},
      {"KoS_REQUEST_DENIED_MEDIA", kFromOther, "accessCancel", false},
      {"KoS_CLEAR_AUDIOBUFFER", kToOwn, "clearAudio", false},
      {"KoS_RESULT_GET_GROUP_INFO", kToOwn, "groupInfo", false},
      {"KoS_RESULT_GET_ALL_GROUPS", kToOwn, "allGroups", false},
      {"KoS_RESULT_GET_ALL_USERS", kToOwn, "allUsers", false},
      {"KoS_RESULT_GET_ALL_ONLINE", kToOwn, "allOnline", false},
      {"KoS_RESULT_RESTART_SERVER", kToOwn, "restartServer", false},
      {"KoS_LIMIT_BUFFER", kToOwn, "limit", false},
      {"KoS_NOT_LIMIT_BUFFER", kToOwn, "notLimit", false},
      {"KoS_CLEAR_BUFFER", kToOwn, "clearBuffer", false},
      {"KoS_GETTING_FILE", kToOwn, "gettingFile", false},
      {"KoS_FILE_RECEIVED", kToOwn, "fileReceived", false},
      {"KoS_NOT_A_COMMAND", kAlways, nullptr, false},
      {"Ko_ANYTHING", kAlways, nullptr, false},
  };
  TPlaySoundScope scope;
  TKoCamReceiver r(nullptr);
  r.SetGUIDMy(kOwn);
  TPlayDouble* play = scope.Last;
  std::vector<std::string> fired;
  // Makes a handler that takes whatever arguments an event has and notes only its name, so one
  // helper fits events with different signatures. The name is kept as a pointer, which is fine for
  // string literals.
  auto on = [&](const char* n) { return [&fired, n](auto&&...) { fired.push_back(n); }; };
  r.OnSessionDisconnected = on("sessionDisconnected");
  r.OnGetGroupUsers = on("groupUsers");
  r.OnRequestJoinGroup = on("requestJoin");
  r.OnUserJoinsGroup = on("userJoins");
  r.OnUserEnter = on("userEnter");
  r.OnUserLeavesGroup = on("userLeaves");
  r.OnGroupUserOffline = on("offline");
  r.OnUserExit = on("userExit");
  r.OnMediaAccessRequest = on("access");
  r.OnMediaAccessCancelRequest = on("accessCancel");
  r.OnGetGroupInfo = on("groupInfo");
  r.OnGetAllGroups = on("allGroups");
  r.OnGetAllUsers = on("allUsers");
  r.OnGetAllOnlineUsers = on("allOnline");
  r.OnRestartServer = on("restartServer");
  r.OnServerLimitBuffer = on("limit");
  r.OnServerNotLimitBuffer = on("notLimit");
  r.OnServerClearBuffer = on("clearBuffer");
  r.OnGettingFile = on("gettingFile");
  r.OnFileReceived = on("fileReceived");
  // Must stay at 0 through all the rows. The last two rows name commands outside the table, so
  // filtering has to cover more than the commands that have an event.
  int cmds = 0;
  r.OnReceiveCmdData = [&](TObject*, TKoSessionKey, TKoCmd*, TKoSocket, const TGUID&, const TGUID&,
                           const TGUID&, Word) { ++cmds; };
  // An unbound view is cleared no matter which sender leaves, so this single view is enough to
  // observe each row.
  TTestView unbound("");
  r.RegisterCamView(&unbound);

  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Cmd);
    // (pack that meets the condition, pack that fails it)
    std::vector<std::pair<TKoHeaderPack, bool>> cases;
    // The failing packs are chosen to expose a check on the wrong field. For kFromOwn the own GUID
    // moves from From to To, and for kToOwn it moves from To to From, so code that looked at the
    // other field would get both cases wrong.
    switch (row.Cond) {
      case kAlways:
        cases = {{Pack(kX, kY), true}};
        break;
      case kFromOwn:
        cases = {{Pack(kOwn, kY), true}, {Pack(kX, kOwn), false}};
        break;
      case kFromOther:
        cases = {{Pack(kX, kY), true}, {Pack(kOwn, kOwn), false}};
        break;
      case kToOwn:
        cases = {{Pack(kX, kOwn), true}, {Pack(kOwn, kY), false}};
        break;
    }
    for (const auto& [pack, meets] : cases) {
      fired.clear();
      play->Cleared.clear();
      // The view's counter runs on through the whole test, so each case looks at the difference.
      // The other two records are simply emptied beforehand.
      const int clearedBefore = unbound.Cleared;
      PostCommand(r, MakeCmd(row.Cmd), pack);
      const bool expectEvent = meets && row.Event;
      // Clearing the audio buffer raises no event on the receiver. Its effect is seen in the
      // playback double instead, and the list of events must stay empty.
      if (row.Event && std::string(row.Event) == "clearAudio") {
        EXPECT_EQ(play->Cleared.size(), expectEvent ? 1u : 0u);
        EXPECT_TRUE(fired.empty());
      } else {
        EXPECT_EQ(fired, expectEvent ? std::vector<std::string>{row.Event} : std::vector<std::string>{});
      }
      // A row marked Stops clears the view once when its condition is met. With a failing
      // condition, or for a row without the mark, the view keeps its frame.
      EXPECT_EQ(unbound.Cleared - clearedBefore, meets && row.Stops ? 1 : 0);
    }
  }
  // System commands never reach OnReceiveCmdData while filtered.
  EXPECT_EQ(cmds, 0);
  r.UnRegisterCamView(&unbound);
}

}  // namespace
}  // namespace kelvora
