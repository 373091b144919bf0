// The graph layer over real GStreamer: videotestsrc as the capture filter, the
// appsink grabber and fakesink as the null renderer.
#include "windows/fmxZkoDSGrabber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "support/pump.h"

namespace kelvora {
namespace {

// Tests built on this fixture create real pipelines, so SetUp skips them when the graph layer is
// missing, and a skip in SetUp keeps the test body from running. The GraphLayerResults tests use
// plain TEST because they need no pipeline and must run everywhere.
class GraphLayer : public ::testing::Test {
protected:
  void SetUp() override {
    if (!KoxGraphLayerAvailable()) GTEST_SKIP() << "GStreamer 1.x is not installed";
  }
};

TEST(GraphLayerResults, CheckDSErrorPassesSuccessAndRaisesFailureWithItsCode) {
  EXPECT_EQ(CheckDSError(S_OK), S_OK);
  EXPECT_EQ(CheckDSError(S_FALSE), S_FALSE);
  try {
    CheckDSError(E_FAIL);
    FAIL() << "no exception";
  } catch (const EKoMediaError& e) {
    const std::string text = e.what();
    // The size is asserted first because size() - 12 is unsigned: a shorter text would wrap it to
    // a huge offset and substr would throw.
    ASSERT_GE(text.size(), 12u);
    EXPECT_EQ(text.substr(text.size() - 12), "($80004005).");
    EXPECT_EQ(text, "Unspecified error. ($80004005).");
  }
  // A code without a text: the code part alone, with its leading blank.
  for (const uint32_t code : {0x8004020Bu, 0x80070005u}) {
    SCOPED_TRACE(code);
    // This is a precondition for the rest of the loop: only a code without a text yields the bare
    // code part that is compared below.
    ASSERT_EQ(GetErrorString(static_cast<HRESULT>(code)), "");
    char want[32];
    // The code is printed as eight upper-case digits, so 0x80070005 gives " ($80070005).".
    std::snprintf(want, sizeof want, " ($%08X).", code);
    try {
      CheckDSError(static_cast<HRESULT>(code));
      FAIL() << "no exception";
    } catch (const EKoMediaError& e) {
      EXPECT_STREQ(e.what(), want);
    }
  }
}

TEST(GraphLayerResults, HelpersKeepTheirValues) {
  // Lines are rounded up to whole 4-byte units: 3 pixels of 24 bits are 9 bytes and become 12, and
  // 33 pixels of 1 bit need 5 bytes and become 8.
  EXPECT_EQ(GetDIBLineSize(24, 3), 12);
  EXPECT_EQ(GetDIBLineSize(15, 3), 8);
  EXPECT_EQ(GetDIBLineSize(32, 5), 20);
  EXPECT_EQ(GetDIBLineSize(1, 33), 8);
  // A positive Win32 code goes into the low half under 0x8007, so 5 becomes 0x80070005. Zero is
  // success, and a negative value already has the form of a failed HRESULT, so both pass
  // unchanged.
  EXPECT_EQ(Win32ErrorToHResult(5), static_cast<HRESULT>(0x80070005u));
  EXPECT_EQ(Win32ErrorToHResult(0), 0);
  EXPECT_EQ(Win32ErrorToHResult(-7), -7);
  // GStreamer names a format by its byte order in memory, while an RGB24 bitmap stores blue first,
  // hence "BGR". GStreamer's own "RGB" has red first and maps to no subtype.
  EXPECT_EQ(KoxSubTypeToGstFormat("RGB24"), "BGR");
  EXPECT_EQ(KoxGstFormatToSubType("YUY2"), "YUY2");
  EXPECT_EQ(KoxGstFormatToSubType("RGB"), "");
  TKoDSMediaType m;
  m.SubType = "YUY2";
  m.Width = 640;
  m.Height = 480;
  m.RateNum = 30;
  m.RateDen = 1;
  EXPECT_EQ(m.ToCaps(), "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1");
  // The format field belongs to raw video only: SubType is still YUY2 here, yet the JPEG caps
  // leave it out.
  m.MajorType = "image/jpeg";
  EXPECT_EQ(m.ToCaps(), "image/jpeg,width=640,height=480,framerate=30/1");
}

TEST_F(GraphLayer, SetBMPCompatibleChoosesTheRgbSubtype) {
  TKoSampleGrabber grabber(nullptr);
  struct Case {
    const char* SourceSubType;  // nullptr: no source
    Integer Default, SourceBits;
    const char* Expected;
  };
  // Without a source the default depth decides: 3 bits go up to RGB4, 16 gives RGB555 and 0 gives
  // RGB24. An RGB source keeps its own subtype, so RGB8 wins over a default of 32. For YUY2 a
  // nonzero SourceBits comes before the default (16 over 24), and 0 falls back to the default.
  const Case cases[] = {
      {nullptr, 16, 0, "RGB555"}, {nullptr, 0, 0, "RGB24"}, {nullptr, 32, 0, "RGB32"},
      {nullptr, 1, 0, "RGB1"},    {nullptr, 3, 0, "RGB4"},  {nullptr, 8, 0, "RGB8"},
      {nullptr, 24, 0, "RGB24"},  {"RGB8", 32, 0, "RGB8"},  {"YUY2", 24, 16, "RGB555"},
      {"YUY2", 32, 0, "RGB32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expected);
    TKoDSMediaType source;
    if (c.SourceSubType) source.SubType = c.SourceSubType;
    // One grabber serves all the cases, so each call must replace the subtype left by the previous
    // one.
    grabber.SetBMPCompatible(c.SourceSubType ? &source : nullptr, c.Default, c.SourceBits);
    EXPECT_EQ(grabber.MediaType().SubType, c.Expected);
    EXPECT_EQ(grabber.MediaType().MajorType, "video/x-raw");
  }
}

TEST_F(GraphLayer, GraphActivatesPlaysPausesStopsAndClears) {
  TKoFilterGraph graph(nullptr);
  TKoFilter source(nullptr);
  source.SetName("Source");
  source.SetDescription("videotestsrc is-live=true");
  TKoSampleGrabber grabber(nullptr);
  grabber.SetName("Grabber");
  grabber.MediaType().SubType = "RGB24";
  grabber.MediaType().Width = 64;
  grabber.MediaType().Height = 48;
  // The samples arrive while the test waits, so the values shared with the handler are atomic. The
  // handler stores the size before it raises the count, so whoever sees a frame counted also finds
  // a size.
  std::atomic<int> frames{0};
  std::atomic<size_t> lastSize{0};
  grabber.OnSample = [&](TObject*, Double, const TKoMediaSample& S) {
    lastSize = S.Size;
    ++frames;
    return S_OK;
  };
  // Both filters join while the graph is inactive. They have no elements until SetActive(true)
  // creates them.
  source.SetFilterGraph(&graph);
  grabber.SetFilterGraph(&graph);

  // Inactive: no pipeline, nothing to clear or stop.
  EXPECT_EQ(graph.GraphBuilder(), nullptr);
  EXPECT_EQ(graph.State(), State_Stopped);
  EXPECT_FALSE(graph.Play());
  graph.ClearGraph();
  graph.DisconnectFilters();

  graph.SetActive(true);
  GstElement* pipeline = graph.GraphBuilder();
  ASSERT_NE(pipeline, nullptr);
  graph.SetActive(true);  // once only
  EXPECT_EQ(graph.GraphBuilder(), pipeline);
  ASSERT_NE(source.GetFilter(), nullptr);
  ASSERT_NE(grabber.GetFilter(), nullptr);

  // With sync=false the sink takes buffers as they come and does not wait for the clock.
  GstElement* renderer = KoxMakeElement("fakesink sync=false");
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(graph.AddFilter(renderer, "NullRender"), S_OK);
  EXPECT_EQ(graph.RenderStream(source.GetFilter(), grabber.GetFilter(), renderer), S_OK);
  // This gives back the test's own reference only; the graph goes on using the renderer in the
  // calls below.
  KoxReleaseElement(renderer);

  // A live source does not preroll: pausing completes at once.
  EXPECT_TRUE(graph.Pause());
  EXPECT_EQ(graph.State(), State_Paused);
  EXPECT_TRUE(graph.Play());
  ASSERT_TRUE(SpinUntil([&] { return frames.load() >= 3; }));
  EXPECT_EQ(graph.State(), State_Running);
  // A line of 64 pixels is 192 bytes, already a multiple of 4, so a frame holds 192 * 48 = 9216
  // bytes.
  EXPECT_EQ(lastSize.load(), size_t(GetDIBLineSize(24, 64) * 48));
  EXPECT_TRUE(graph.Stop());
  EXPECT_EQ(graph.State(), State_Stopped);

  // Clearing leaves exactly the own filters.
  graph.ClearGraph();
  std::vector<std::string> names = graph.FilterNames();
  // The names are sorted because their order in the graph is not part of what is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Grabber", "Source"}));

  graph.SetActive(false);
  EXPECT_EQ(graph.GraphBuilder(), nullptr);
  EXPECT_EQ(source.GetFilter(), nullptr);
  EXPECT_EQ(grabber.GetFilter(), nullptr);
  // The handler refers to frames and lastSize, which are declared after the grabber and so are
  // destroyed before it.
  grabber.OnSample = nullptr;
}

TEST_F(GraphLayer, PauseOfAPrerollingGraphIsAsync) {
  TKoFilterGraph graph(nullptr);
  TKoFilter source(nullptr);
  // A non-live source prerolls on the streaming thread: the sink answers
  // ASYNC, so Pause reports S_FALSE and the state is the one it moves to.
  source.SetDescription("videotestsrc");
  TKoSampleGrabber grabber(nullptr);
  grabber.MediaType().Width = 32;
  grabber.MediaType().Height = 24;
  source.SetFilterGraph(&graph);
  grabber.SetFilterGraph(&graph);
  graph.SetActive(true);
  ASSERT_EQ(graph.RenderStream(source.GetFilter(), grabber.GetFilter(), nullptr), S_OK);
  // False means here that the change is not complete yet, not that it failed, so a caller has to
  // look at State as well.
  EXPECT_FALSE(graph.Pause());
  EXPECT_EQ(graph.State(), State_Paused);
  EXPECT_TRUE(graph.Stop());
  graph.SetActive(false);
}

TEST_F(GraphLayer, FilterComponentsJoinAndLeaveTheGraph) {
  // The graph lives on the heap because it is freed below while the source still exists.
  auto* graph = new TKoFilterGraph(nullptr);
  TKoFilter source(nullptr);
  source.SetDescription("videotestsrc");
  source.SetFilterGraph(graph);
  graph->SetActive(true);
  ASSERT_NE(source.GetFilter(), nullptr);
  source.SetFilterGraph(nullptr);  // leaves the active graph
  EXPECT_EQ(source.GetFilter(), nullptr);
  EXPECT_TRUE(graph->FilterNames().empty());
  // Joining a graph that is already active creates the element at once, with no new SetActive.
  source.SetFilterGraph(graph);
  EXPECT_NE(source.GetFilter(), nullptr);
  // The graph freed first: the filter forgets it.
  graph->Free();
  EXPECT_EQ(source.FilterGraph(), nullptr);
  EXPECT_EQ(source.GetFilter(), nullptr);
}

TEST_F(GraphLayer, SnapshotsListTheGraphsElementsAndAnElementsPads) {
  TKoFilterGraph graph(nullptr);
  graph.SetActive(true);
  GstElement* source = KoxMakeElement("videotestsrc");
  GstElement* convert = KoxMakeElement("videoconvert");
  ASSERT_TRUE(source && convert);
  ASSERT_EQ(graph.AddFilter(source, "Source"), S_OK);
  ASSERT_EQ(graph.AddFilter(convert, "Convert"), S_OK);

  TKoFilterList filters(graph.GraphBuilder());
  EXPECT_EQ(filters.Count(), 2);
  filters.Update();  // appends: the same elements again
  EXPECT_EQ(filters.Count(), 4);
  filters.Assign(graph.GraphBuilder());
  EXPECT_EQ(filters.Count(), 2);
  // Two elements give the indexes 0 and 1, so 2 is the first one past the end.
  EXPECT_THROW(filters.GetFilter(2), EListError);
  EXPECT_EQ(TKoFilterList(nullptr).Count(), 0);

  TKoPinList pins(convert);
  // A videoconvert has one sink pad and one source pad.
  ASSERT_EQ(pins.Count(), 2);
  pins.Update();  // starts again
  EXPECT_EQ(pins.Count(), 2);
  GstPad* in = GetPin(convert, PINDIR_INPUT);
  GstPad* out = GetPin(convert, PINDIR_OUTPUT);
  ASSERT_TRUE(in && out);
  EXPECT_NE(in, out);
  // The order of the pads in the list is left open, so either place is accepted.
  EXPECT_TRUE(IsEqualObject(in, pins.GetPin(0)) || IsEqualObject(in, pins.GetPin(1)));
  EXPECT_EQ(GetPin(source, PINDIR_INPUT), nullptr);  // a source has no input
  EXPECT_THROW(IsEqualObject(in, nullptr), EKoMediaError);
  // GetPin hands out a reference that the caller must release, just as KoxMakeElement does for
  // elements.
  KoxReleasePin(in);
  KoxReleasePin(out);
  KoxReleaseElement(source);
  KoxReleaseElement(convert);
  // The snapshots hold their own references past the graph.
  graph.SetActive(false);
  EXPECT_EQ(pins.Count(), 2);
}

TEST(GraphLayerResults, PersistentMemoryAndMediaTypesCopyAndCompare) {
  TKoPersistentMemory a, b;
  EXPECT_FALSE(a.Equal(b));  // two empty blocks differ
  a.AllocateMemory(4);
  ASSERT_NE(a.Data(), nullptr);
  // New memory is zeroed up to its last byte.
  EXPECT_EQ(a.Data()[3], 0);
  a.Data()[1] = 7;
  b.Assign(&a);
  EXPECT_TRUE(a.Equal(b));
  // Changing the copy must not reach the original: if Assign shared the block, the two would still
  // compare equal.
  b.Data()[1] = 8;
  EXPECT_FALSE(a.Equal(b));
  a.AllocateMemory(0);
  EXPECT_EQ(a.DataLength(), 0);
  TPersistent other;
  // Only another persistent memory can be the source; an unrelated TPersistent raises.
  EXPECT_THROW(a.Assign(&other), Exception);

  TKoDSMediaType t, u;
  t.Width = 320;
  t.RateNum = 30;
  CopyMediaType(u, t);
  EXPECT_TRUE(u.Equal(t));
  FreeMediaType(u);
  EXPECT_FALSE(u.Equal(t));
  EXPECT_EQ(u.SubType, t.SubType);  // the types stay
}

}  // namespace
}  // namespace kelvora
