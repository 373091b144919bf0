#include "foundation/fmxZkoType_Settings.h"

#include <gtest/gtest.h>

#include <string>

using namespace kelvora;

namespace {

struct TProxyOwner : IProxyProperty {
  int Updates = 0;
  void UpdateProxy() override { ++Updates; }
};

TKoCamVideoMode Mode(Integer W, Integer H) {
  TKoCamVideoMode m;
  m.Width = W;
  m.Height = H;
  return m;
}

}  // namespace

// ---- buffer options ----

TEST(BufferOptions, DefaultsByWireDataType) {
  TKoBufferOptions options(nullptr);
  struct Case {
    Word DataType;
    TKoStreamType Kind;
    Cardinal MaxSize;
  };
  const Case cases[] = {
      {1, kostMemory, 819200}, {2, kostMemory, 1638400}, {4, kostMemory, 8192000},
      {8, kostMemory, 819200}, {16, kostFile, 10485760},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.DataType);
    EXPECT_EQ(options.GetStreamType(c.DataType), c.Kind);
    EXPECT_EQ(options.GetMaxBufferSize(c.DataType), c.MaxSize);
  }
  EXPECT_EQ(options.LimitType(), kobltLimitMemory);
}

TEST(BufferOptions, UnknownDataTypeRaises) {
  TKoBufferOptions options(nullptr);
  for (Word dataType : {Word{0}, Word{3}, Word{5}, Word{32}, Word{0xFFFF}}) {
    SCOPED_TRACE(dataType);
    try {
      (void)options.GetMaxBufferSize(dataType);
      ADD_FAILURE() << "no exception";
    } catch (const EKoMediaError& e) {
      EXPECT_STREQ(e.what(), "Unknown data type");
    }
    EXPECT_THROW((void)options.GetStreamType(dataType), EKoMediaError);
  }
}

TEST(BufferOptions, AssignCopiesAllElevenValuesAndKeepsItsOwner) {
  TKoBufferOptions ownerA(nullptr), ownerB(nullptr);
  TKoBufferOptions source(&ownerA), dest(&ownerB);
  source.SetVideo(kostFile);
  source.SetAudio(kostFile);
  source.SetUserData(kostFile);
  source.SetCmd(kostFile);
  source.SetFileData(kostMemory);
  source.SetVideoBufferSize(1);
  source.SetAudioBufferSize(2);
  source.SetUserDataBufferSize(3);
  source.SetCmdBufferSize(4);
  source.SetFileDataBufferSize(5);
  source.SetLimitType(kobltNo);
  dest.Assign(&source);
  for (Word t : {Word{1}, Word{2}, Word{4}, Word{8}, Word{16}}) {
    EXPECT_EQ(dest.GetStreamType(t), source.GetStreamType(t));
    EXPECT_EQ(dest.GetMaxBufferSize(t), source.GetMaxBufferSize(t));
  }
  EXPECT_EQ(dest.LimitType(), kobltNo);
  EXPECT_EQ(dest.GetOwner(), &ownerB);
}

TEST(BufferOptions, AssignFromAnotherClassGoesToTheInheritedAssign) {
  TKoBufferOptions options(nullptr);
  TKoProxyProperty proxy(nullptr);
  EXPECT_THROW(options.Assign(&proxy), EConvertError);
}

// ---- proxy settings ----

TEST(ProxyProperty, Defaults) {
  TKoProxyProperty proxy(nullptr);
  EXPECT_EQ(proxy.ProxyMode(), koxNoProxy);
  EXPECT_EQ(proxy.Host(), "");
  EXPECT_EQ(proxy.Port(), 8080);
  EXPECT_EQ(proxy.Username(), "");
  EXPECT_EQ(proxy.Password(), "");
}

TEST(ProxyProperty, EverySetterTellsTheOwnerEvenForAnUnchangedValue) {
  TProxyOwner owner;
  TKoProxyProperty proxy(&owner);
  proxy.SetPort(8080);  // the current value
  EXPECT_EQ(owner.Updates, 1);
  proxy.SetProxyMode(koxManualSettings);
  proxy.SetHost("proxy.local");
  proxy.SetUsername("u");
  proxy.SetPassword("p");
  EXPECT_EQ(owner.Updates, 5);
  proxy.SetHost("proxy.local");
  EXPECT_EQ(owner.Updates, 6);
  EXPECT_EQ(proxy.ProxyMode(), koxManualSettings);
  EXPECT_EQ(proxy.Host(), "proxy.local");
}

TEST(ProxyProperty, AssignCopiesWithoutTellingTheOwner) {
  TProxyOwner sourceOwner, destOwner;
  TKoProxyProperty source(&sourceOwner), dest(&destOwner);
  source.SetProxyMode(koxManualSettings);
  source.SetHost("h");
  source.SetPort(3128);
  source.SetUsername("user");
  source.SetPassword("secret");
  dest.Assign(&source);
  EXPECT_EQ(destOwner.Updates, 0);
  EXPECT_EQ(dest.ProxyMode(), koxManualSettings);
  EXPECT_EQ(dest.Host(), "h");
  EXPECT_EQ(dest.Port(), 3128);
  EXPECT_EQ(dest.Username(), "user");
  EXPECT_EQ(dest.Password(), "secret");
}

// ---- sender base ----

TEST(CustomKoSender, SetDebugDataSendStoresTheEvent) {
  auto* sender = new TCustomKoSender(nullptr);
  std::string got;
  sender->SetDebugDataSend(
      [&](TObject*, Int64 Total, const std::string& Text) { got = Text + ":" + std::to_string(Total); });
  ASSERT_TRUE(sender->DebugDataSend());
  sender->DebugDataSend()(sender, 42, "sent");
  EXPECT_EQ(got, "sent:42");
  sender->Free();
}

// ---- video devices ----

TEST(VideoDevice, MostAppropriateMode) {
  TKoxVideoDevice device;
  EXPECT_EQ(device.FindMostAppropriateVideoMode(640, 480), -1);
  device.AddVideoMode(Mode(640, 480));
  device.AddVideoMode(Mode(320, 240));
  device.AddVideoMode(Mode(1280, 720));
  struct Case {
    Integer W, H, Expected;
  };
  const Case cases[] = {
      {800, 600, 0},    // largest area among those not larger
      {100, 100, 1},    // nothing fits: nearest area
      {1280, 720, 2},   // exact
      {640, 480, 0},    // exact
      {1920, 1080, 2},  // all fit: the nearest is the largest
      {1280, 479, 1},   // 640 x 480 is taller: only 320 x 240 fits
      {0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H);
    EXPECT_EQ(device.FindMostAppropriateVideoMode(c.W, c.H), c.Expected);
  }
}

TEST(VideoDevice, TiesGoToTheEarlierMode) {
  TKoxVideoDevice fitting;
  fitting.AddVideoMode(Mode(100, 50));
  fitting.AddVideoMode(Mode(50, 100));
  EXPECT_EQ(fitting.FindMostAppropriateVideoMode(100, 100), 0);

  TKoxVideoDevice larger;
  larger.AddVideoMode(Mode(200, 100));
  larger.AddVideoMode(Mode(100, 200));
  larger.AddVideoMode(Mode(150, 150));  // exact wins over earlier ties
  EXPECT_EQ(larger.FindMostAppropriateVideoMode(150, 150), 2);
  EXPECT_EQ(larger.FindMostAppropriateVideoMode(90, 90), 0);
}

TEST(VideoDevice, HugeReportedSizesDoNotOverflow) {
  TKoxVideoDevice device;
  device.AddVideoMode(Mode(2147483647, 2147483647));
  device.AddVideoMode(Mode(-2147483647 - 1, 2147483647));
  device.AddVideoMode(Mode(640, 480));
  EXPECT_EQ(device.FindMostAppropriateVideoMode(2147483647, 2147483647), 0);
  EXPECT_EQ(device.FindMostAppropriateVideoMode(641, 481), 2);
}

TEST(VideoDevice, NewDeviceAndModeCopies) {
  TKoxVideoDevice device;
  EXPECT_EQ(device.DeviceCurVideoMode.Width, -1);
  EXPECT_EQ(device.DeviceCurVideoMode.Height, -1);
  EXPECT_EQ(device.DeviceCurVideoMode.ColorModel, kocmOther);
  EXPECT_EQ(device.DeviceCurVideoMode.Index, 0);
  EXPECT_EQ(device.DeviceCurVideoMode.ColorDepth, 0);
  EXPECT_TRUE(device.DeviceCurVideoMode.subtype.IsEmpty());

  TKoCamVideoMode m = Mode(320, 240);
  m.VideoFormat = "YUY2";
  device.AddVideoMode(m);
  m.Width = 1;
  EXPECT_EQ(device.GetVideoModeCount(), 1);
  EXPECT_EQ(device.GetVideoModeList(0).Width, 320);
  EXPECT_EQ(device.GetVideoModeList(0).VideoFormat, "YUY2");
  EXPECT_THROW((void)device.GetVideoModeList(1), EListError);
  EXPECT_THROW((void)device.GetVideoModeList(-1), EListError);
}

TEST(VideoDeviceList, OneEntryPerNameAndId) {
  TKoxVideoDeviceList list;
  list.AddVideoDevice("Cam", "id1");
  list.AddVideoDevice("Cam", "id1");
  EXPECT_EQ(list.GetVideoDeviceCount(), 1);
  list.AddVideoDevice("Cam", "id2");
  list.AddVideoDevice("cam", "id1");  // names compare case-sensitively
  EXPECT_EQ(list.GetVideoDeviceCount(), 3);
  EXPECT_EQ(list.FindVideoDevice("Cam", "id2"), list.GetVideoDeviceList(1));
  EXPECT_EQ(list.FindVideoDevice("Cam", "ID2"), nullptr);
  EXPECT_EQ(list.GetVideoDeviceList(0)->DeviceName, "Cam");
  EXPECT_EQ(list.GetVideoDeviceList(0)->DeviceId, "id1");
  EXPECT_THROW((void)list.GetVideoDeviceList(3), EListError);
  list.Clear();
  EXPECT_EQ(list.GetVideoDeviceCount(), 0);
}

TEST(VideoDeviceList, ThePackageMakesTheProcessWideList) { EXPECT_NE(VideoDevices, nullptr); }
