/*
 * Checks the parts of the client that need no server: the time-out profiles, default ports,
 * splitting of host and port, conversion to timeval, and the options stored in a handle. Most
 * tests walk a table of cases and compare what the functions write into a TInet or into arguments
 * passed by reference. The last one follows a handle from opening through its options to closing.
 */
#include "net/fmxZkoInetTypes.h"

#include <gtest/gtest.h>

#include <string>

#include "net/fmxZkoInetHttp.h"

namespace kelvora {
namespace {

TEST(InetTypes, TimeOutProfiles) {
  struct Case {
    TKoTimeOut profile;
    Integer values[9];
  };
  const Case cases[] = {{kotShort, {6, 2, 1, 2000, 2, 500, 500, 50, 4}},
                        {kotMedium, {4, 2, 1, 3000, 2, 1500, 1000, 300, 2}},
                        {kotLong, {4, 8, 1, 3000, 2, 1500, 1500, 50, 5}},
                        {kotHuge, {2, 12, 1, 8000, 4, 4000, 4000, 50, 10}}};
  // One TInet serves all profiles, so a field that a profile fails to set shows up as the value
  // left by the profile before it.
  TInet h;
  for (const Case& c : cases) {
    SetInetTimeOut(&h, c.profile);
    const Integer got[9] = {h.cOPEN_CONNECT,           h.cTRY_READ,           h.cADD_CONNECT,
                            h.cKoINET_CONNECT_TIMEOUT, h.cKoINET_CONNECT_TRY, h.cKoINET_WAIT_RECV,
                            h.cKoINET_WAIT_SEND,       h.cKoINET_SLEEP_TIME,  h.cKoINET_READ_TRY};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], c.values[i]) << c.profile << " field " << i;
    // Four values must also reach the fields used for the connection itself: kotMedium, for
    // example, puts 3000 in both cKoINET_CONNECT_TIMEOUT and ConnectTimeOut.
    EXPECT_EQ(h.ConnectTimeOut, c.values[3]);
    EXPECT_EQ(h.ConnectTry, static_cast<Cardinal>(c.values[4]));
    EXPECT_EQ(h.WaitRecv, c.values[5]);
    EXPECT_EQ(h.WaitSend, c.values[6]);
  }
  SetInetTimeOut(&h, static_cast<TKoTimeOut>(9));  // no profile: nothing changes
  // kotHuge was applied last, so its 2 must still be there.
  EXPECT_EQ(h.cOPEN_CONNECT, 2);
  EXPECT_EQ(GetDefaultPort(kocpHTTP), 80);
  EXPECT_EQ(GetDefaultPort(kocpRTSP), 554);
}

TEST(InetTypes, SeparationOfHostAndPort) {
  struct Case {
    std::string in;
    Word port;
    Word defPort;
    bool found;
    std::string host;
    Word outPort;
  };
  // The result tells whether a port part was split off, not whether it was usable. For
  // "cam.lan:70000" the host is cut and true returned, but 70000 exceeds 65535, so the default 80
  // is used rather than the wrapped 4464. Without a port part, a nonzero port passed in wins over
  // the default.
  for (const Case& c :
       {Case{"cam.lan:8080", 0, 80, true, "cam.lan", 8080}, Case{"cam.lan", 0, 554, false, "cam.lan", 554},
        Case{"cam.lan", 81, 80, false, "cam.lan", 81}, Case{"cam.lan:x", 0, 80, true, "cam.lan", 80},
        Case{"cam.lan: 99 ", 0, 80, true, "cam.lan", 99}, Case{"cam.lan:70000", 0, 80, true, "cam.lan", 80},
        // An IPv6 literal's colons are no port.
        Case{"[::1]", 8080, 80, false, "[::1]", 8080}, Case{"[::1]:8081", 0, 80, true, "[::1]", 8081}}) {
    std::string host = c.in;
    Word port = c.port;
    EXPECT_EQ(GetSeparationHostPort(host, port, c.defPort), c.found) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.outPort) << c.in;
  }
  timeval tv{};
  KoSetTimeOut(1500, tv);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
}

TEST(InetTypes, OptionsStoreCredentials) {
  PInet h = InternetOpen(nullptr, 0, nullptr, nullptr, 0);
  // The length argument decides how much is stored: 5 characters of "admin-extra" give "admin".
  EXPECT_TRUE(InternetSetOption(h, INTERNET_OPTION_USERNAME, "admin-extra", 5));
  EXPECT_TRUE(InternetSetOption(h, INTERNET_OPTION_PASSWORD, "pw", 2));
  EXPECT_TRUE(InternetSetOption(h, INTERNET_OPTION_PROXY_USERNAME, "pu", 2));
  EXPECT_TRUE(InternetSetOption(h, INTERNET_OPTION_PROXY_PASSWORD, "pp", 2));
  EXPECT_FALSE(InternetSetOption(h, 31, "x", 1));
  EXPECT_EQ(h->AuthInfo.UserName, "admin");
  EXPECT_EQ(h->AuthInfo.Password, "pw");
  EXPECT_EQ(h->ProxyInfo.UserName, "pu");
  EXPECT_EQ(h->ProxyInfo.Password, "pp");
  EXPECT_EQ(h->StepConnect, 1);
  EXPECT_TRUE(InternetCloseHandle(h));
  // Closing nulls the caller's pointer, so a second close sees null and returns false.
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(InternetCloseHandle(h));
}

}  // namespace
}  // namespace kelvora
