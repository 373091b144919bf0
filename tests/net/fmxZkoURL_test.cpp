#include "net/fmxZkoURL.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora {
namespace {

// ---- URLs ----

struct ParseCase {
  std::string url;
  std::string protocol, host, path, user, password, port;
};

TEST(ParseURL, SplitsSchemeHostPathCredentialsAndPort) {
  // The caller's user, password and port start as "U0", "P0" and "81".
  const std::vector<ParseCase> cases = {
      {"http://cam:8080/video.cgi", "http://", "cam", "/video.cgi", "U0", "P0", "8080"},
      {"http://admin:secret@cam/x", "http://", "cam", "/x", "admin", "secret", "81"},
      {"http://admin@cam/x", "http://", "cam", "/x", "admin", "", "81"},
      {"http://cam/p@th", "http://", "cam", "/p@th", "U0", "P0", "81"},
      {"http://cam/a/b:c@d", "http://", "cam", "/a/b:c@d", "U0", "P0", "81"},
      {"cam\\dir\\file.mjpg", "", "cam", "\\dir\\file.mjpg", "U0", "P0", "81"},
      {"cam\\dir/file.mjpg", "", "cam", "\\dir/file.mjpg", "U0", "P0", "81"},
      {"cam", "", "cam", "", "U0", "P0", "81"},
      {"rtsp://u:pa:ss@10.0.0.5:554/live", "rtsp://", "10.0.0.5", "/live", "u", "pa:ss", "554"},
      // A password may hold "@": the host starts after the last one.
      {"rtsp://u:p@ss@10.0.0.5/live", "rtsp://", "10.0.0.5", "/live", "u", "p@ss", "81"},
      // The user part is trimmed as a whole; the password once more.
      {"http:// user : pw @cam", "http://", "cam", "", "user ", "pw", "81"},
      // A port that is not a number stays in the host and clears the port.
      {"http://cam:abc/x", "http://", "cam:abc", "/x", "U0", "P0", ""},
      {"http://cam: 8080 /x", "http://", "cam", "/x", "U0", "P0", "8080"},
      // An empty port is the scheme's own: the caller's port stays.
      {"http://cam:/x", "http://", "cam", "/x", "U0", "P0", "81"},
      {"http://cam: /x", "http://", "cam", "/x", "U0", "P0", "81"},
      {"rtsp://u:p@[::1]:/x", "rtsp://", "[::1]", "/x", "u", "p", "81"},
      // The host part ends at a query or a fragment too.
      {"http://cam:8080?action=stream", "http://", "cam", "?action=stream", "U0", "P0", "8080"},
      {"http://u:p@cam?next=a@b", "http://", "cam", "?next=a@b", "u", "p", "81"},
      {"http://cam#top", "http://", "cam", "#top", "U0", "P0", "81"},
      // No host at all.
      {"http://", "http://", "", "", "U0", "P0", "81"},
      {"http://:8080/x", "http://", "", "/x", "U0", "P0", "8080"},
      {"http://u:p@cam:81x", "http://", "cam:81x", "", "u", "p", ""},
      // An IPv6 literal keeps its brackets; its port follows the "]".
      {"http://[::1]:8080/v.mjpg", "http://", "[::1]", "/v.mjpg", "U0", "P0", "8080"},
      {"http://u:p@[fe80::1]/v", "http://", "[fe80::1]", "/v", "u", "p", "81"},
      {"http://[::1]x/v", "http://", "[::1]x", "/v", "U0", "P0", "81"},
      // Credentials come as written, still percent-encoded.
      {"http://cam%20user:p%40ss%3Aw%2Frd%25%20x@cam/", "http://", "cam", "/", "cam%20user",
       "p%40ss%3Aw%2Frd%25%20x", "81"},
      // Without a scheme, a "://" in the query is part of the query.
      {"cam.local/cgi?next=http://u:p@other:9/x", "", "cam.local", "/cgi?next=http://u:p@other:9/x", "U0",
       "P0", "81"},
      {"cam.local:8080?next=rtsp://other/x", "", "cam.local", "?next=rtsp://other/x", "U0", "P0", "8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string protocol = "junk", host = "junk", path = "junk", user = "U0", password = "P0", port = "81";
    ParseURL(c.url, protocol, host, path, user, password, port);
    EXPECT_EQ(protocol, c.protocol);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ParseURL, CapsPasswordAtNinetyNineCharactersWithoutSplittingOne) {
  std::string protocol, host, path, user, password, port;
  ParseURL("http://u:" + std::string(150, 'x') + "@cam/", protocol, host, path, user, password, port);
  EXPECT_EQ(password, std::string(99, 'x'));
  EXPECT_EQ(host, "cam");

  ParseURL("http://u:" + std::string(98, 'x') + "éé@cam/", protocol, host, path, user, password, port);
  EXPECT_EQ(password, std::string(98, 'x') + "é");
}

struct Parse2Case {
  std::string url;
  Word defPort;
  std::string host, path;
  Word port;
};

TEST(ParseURL2, PortIsTheURLsElseTheDefaultElse80) {
  const std::vector<Parse2Case> cases = {
      {"http://cam:8080/x", 0, "cam", "/x", 8080},
      {"http://cam/x", 0, "cam", "/x", 80},
      {"rtsp://cam/x", 554, "cam", "/x", 554},
      {"http://cam:abc/x", 554, "cam:abc", "/x", 554},
      {"http://u:p@cam:81", 0, "cam", "", 81},
      {"http://cam:0/x", 8081, "cam", "/x", 8081},
      // Numbers that are no TCP port never wrap into one.
      {"http://cam:70000/x", 0, "cam", "/x", 80},
      {"http://cam:-5/x", 554, "cam", "/x", 554},
      {"", 0, "", "", 80},
      // https has its own port; a default given still wins.
      {"https://cam/x", 0, "cam", "/x", 443},
      {"HTTPS://cam/x", 0, "cam", "/x", 443},
      {"https://cam:8443/x", 0, "cam", "/x", 8443},
      {"https://cam/x", 8081, "cam", "/x", 8081},
      {"http://[::1]:8080/x", 0, "[::1]", "/x", 8080},
      {"https://[::1]/x", 0, "[::1]", "/x", 443},
      // An empty port is the default's, or the scheme's own.
      {"http://cam:/x", 0, "cam", "/x", 80},
      {"http://cam:/x", 8081, "cam", "/x", 8081},
      {"rtsp://cam:/x", 0, "cam", "/x", 554},
      {"https://[::1]:/x", 0, "[::1]", "/x", 443},
      // Other schemes of a server have their own port.
      {"ftp://cam/x", 0, "cam", "/x", 21},
      {"RTMP://cam/live", 0, "cam", "/live", 1935},
      {"smb://cam/x", 0, "cam", "/x", 80},
      // A query right after the host is asked for at the root; a fragment
      // is never sent, after a path or a query either.
      {"http://cam:8080?action=stream", 0, "cam", "/?action=stream", 8080},
      {"http://cam?a=1#b", 0, "cam", "/?a=1", 80},
      {"http://cam#b", 0, "cam", "/", 80},
      {"http://127.0.0.1:23100/j#frag", 0, "127.0.0.1", "/j", 23100},
      {"http://cam/a?x=1#y?z=/2", 0, "cam", "/a?x=1", 80},
      {"http://cam/#", 0, "cam", "/", 80},
      // Without a scheme the host comes before the query, whatever the
      // query holds.
      {"cam.local/cgi?next=http://other/x", 0, "cam.local", "/cgi?next=http://other/x", 80},
      {"cam.local:8080/cgi?next=rtsp://other:554/x", 554, "cam.local", "/cgi?next=rtsp://other:554/x", 8080},
      {"cam.local?next=https://other/x#f", 0, "cam.local", "/?next=https://other/x", 80},
      {"cam.local#http://other/x", 0, "cam.local", "/", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host = "junk", path = "junk";
    Word port = 1;
    ParseURL2(c.url, host, path, port, c.defPort);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(port, c.port);
  }
}

struct CredentialCase {
  std::string url, user, password, withoutUser;
};

TEST(URLCredentials, OnlyTheAuthorityHoldsThem) {
  const std::vector<CredentialCase> cases = {
      {"http://admin:secret@cam/x", "admin", "secret", "http://cam/x"},
      {"http://admin@cam", "admin", "", "http://cam"},
      {"rtsp://u:pa:ss@cam:554/live", "u", "pa:ss", "rtsp://cam:554/live"},
      {"rtsp://u:p@ss@cam/live", "u", "p@ss", "rtsp://cam/live"},
      {"http://cam/x", "", "", "http://cam/x"},
      // An "@" in the path is no end of credentials: the host stays.
      {"http://cam/p@th", "", "", "http://cam/p@th"},
      {"http://cam\\p@th", "", "", "http://cam\\p@th"},
      {"http://cam/x?next=http://u:p@other/", "", "", "http://cam/x?next=http://u:p@other/"},
      // Nor in a query or a fragment right after the host.
      {"http://cam?next=u:p@other", "", "", "http://cam?next=u:p@other"},
      {"http://cam#u:p@other", "", "", "http://cam#u:p@other"},
      {"http://u:p@cam?next=a@b", "u", "p", "http://cam?next=a@b"},
      // Without "://" there is no authority.
      {"admin:secret@cam/x", "", "", "admin:secret@cam/x"},
      // With "://" only after the first "@", that "@" is no credentials' end
      // and the URL has no user part at all.
      {"a@b://c@d", "", "", "a@b://c@d"},
      {"mailto:x@y?u=rtsp://u:p@cam/", "", "", "mailto:x@y?u=rtsp://u:p@cam/"},
      // A "://" in the query of an address without a scheme starts nothing.
      {"cam.local/cgi?next=http://u:p@other/x", "", "", "cam.local/cgi?next=http://u:p@other/x"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string user = "old", password = "old";
    ExtractUserFromURL(c.url, user, password);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(DeleteUserFromURL(c.url), c.withoutUser);
  }
}

TEST(URLCredentials, ExtractCapsPasswordAt999Characters) {
  std::string user, password;
  ExtractUserFromURL("http://u:" + std::string(1500, 'x') + "@cam/", user, password);
  EXPECT_EQ(password, std::string(999, 'x'));
  ExtractUserFromURL("http://u:" + std::string(998, 'x') + "éy@cam/", user, password);
  EXPECT_EQ(password, std::string(998, 'x') + "é");
}

TEST(URLCredentials, AddUserInsertsAfterTheSchemeAndRoundTrips) {
  EXPECT_EQ(AddUserToURL("http://cam/x", "u:p@"), "http://u:p@cam/x");
  EXPECT_EQ(AddUserToURL("cam/x", "u:p@"), "cam/x");
  EXPECT_EQ(AddUserToURL("cam/x?next=http://other/", "u:p@"), "cam/x?next=http://other/");
  EXPECT_EQ(AddUserToURL("rtsp+tls://cam/x", "u:p@"), "rtsp+tls://u:p@cam/x");
  const std::string url = AddUserToURL("rtsp://cam:554/live", "admin:p@ss@");
  EXPECT_EQ(DeleteUserFromURL(url), "rtsp://cam:554/live");
  std::string protocol, host, path, user, password, port;
  ParseURL(url, protocol, host, path, user, password, port);
  EXPECT_EQ(host, "cam");
  EXPECT_EQ(password, "p@ss");
}

TEST(URLHosts, DefaultPortIsLeftOut) {
  EXPECT_EQ(GetHTTPHost("cam", 80), "cam");
  EXPECT_EQ(GetHTTPHost("cam", 0), "cam");
  EXPECT_EQ(GetHTTPHost("cam", 8080), "cam:8080");
  EXPECT_EQ(GetHTTPHost("cam", 554), "cam:554");
  EXPECT_EQ(GetRTSPHost("cam", 554), "cam");
  EXPECT_EQ(GetRTSPHost("cam", 0), "cam");
  EXPECT_EQ(GetRTSPHost("cam", 80), "cam:80");
  EXPECT_EQ(GetRTSPHost("cam", 65535), "cam:65535");
}

// ---- encodings ----

TEST(URLEncode, EncodesWhatWouldBreakAValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" ", "%20"},
      {"+", "%2B"},
      {"%", "%25"},
      {"\"'", "%22%27"},
      {"&=?#", "%26%3D%3F%23"},
      {std::string("\0\x01\r\n", 4), "%00%01%0D%0A"},
      {"é", "%C3%A9"},
      {"\x0E\x1F", "\x0E\x1F"},
      {"abcXYZ019-_.~:/@;,!*()$[]", "abcXYZ019-_.~:/@;,!*()$[]"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(URLEncode(in), out) << in;
  // A password with query characters stays one parameter.
  EXPECT_EQ("pwd=" + URLEncode("p&w=1?#x y"), "pwd=p%26w%3D1%3F%23x%20y");
}

TEST(URLDecode, DecodesPercentAndPlusAndKeepsBrokenEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b+", "a b "}, {"%41%6a%6A", "Ajj"}, {"%C3%A9", "é"},      {"%2B", "+"}, {"abc%4", "abc%4"},
      {"%", "%"},       {"%zz%4g", "%zz%4g"}, {"100%25%", "100%%"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(URLDecode(in), out) << in;
}

TEST(PercentDecode, DecodesPercentOnlyAndKeepsPlusAndBrokenEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cam%20user", "cam user"},
      {"p%40ss%3Aw%2Frd%25%20x", "p@ss:w/rd% x"},
      {"a+b", "a+b"},
      {"%2B", "+"},
      {"abc%4", "abc%4"},
      {"%zz", "%zz"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << in;
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(PercentDecode(URLEncodeComponent(all)), all);
}

TEST(URLHosts, HostAndPortTextSplitAfterAnIPv6Literal) {
  const struct {
    std::string text, host, port;
    bool found;
  } cases[] = {
      {"proxy:3128", "proxy", "3128", true}, {"[::1]:8888", "[::1]", "8888", true},
      {"[::1]", "[::1]", "", false},         {"proxy", "proxy", "", false},
      {"[::1", "[::1", "", false},
  };
  for (const auto& c : cases) {
    std::string host = "junk", port = "junk";
    EXPECT_EQ(SplitHostPortText(c.text, host, port), c.found) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  EXPECT_EQ(UnbracketHost("[::1]"), "::1");
  EXPECT_EQ(UnbracketHost("cam"), "cam");
}

// A port that is no TCP port is named with its host, never with the
// credentials; a TCP port, an empty port and no port are none of this.
TEST(URLHosts, APortThatIsNoPortIsNamed) {
  const struct {
    std::string url, named;
  } cases[] = {
      {"http://127.0.0.1:99999/", "127.0.0.1:99999"},
      {"http://u:p@cam:0/x", "cam:0"},
      {"rtsp://cam:70000", "cam:70000"},
      {"http://cam:8o8o/x", "cam:8o8o"},
      {"http://cam:-5/x", "cam:-5"},
      {"http://cam:080000/x", "cam:080000"},
      {"http://u:p%40w@[::1]:65536/x", "[::1]:65536"},
      {"cam:99999/x", "cam:99999"},
      {"http://cam:65535/x", ""},
      {"http://cam:1", ""},
      {"http://cam:/x", ""},
      {"http://cam/x", ""},
      {"http://u:pw@cam/x", ""},
      {"http://cam:8080?action=stream", ""},
      {"http://[::1]/x", ""},
      {"http://[::1]:8080/x", ""},
      {"http://::1/x", ""},  // an address without brackets names no port
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLNoPortHostPort(c.url), c.named) << c.url;
}

// The one reading of a URL's host part that every road shares.
TEST(URLHosts, TheAuthorityEndsAtPathQueryOrFragment) {
  const struct {
    std::string url, scheme, user, host;
    bool hasPort;
    std::string portText, rest;
  } cases[] = {
      {"http://cam:8080/x?y#z", "http://", "", "cam", true, "8080", "/x?y#z"},
      {"http://cam:8080?action=stream", "http://", "", "cam", true, "8080", "?action=stream"},
      {"http://cam#f", "http://", "", "cam", false, "", "#f"},
      {"http://cam\\x", "http://", "", "cam", false, "", "\\x"},
      {"http://u:p@ss@cam:/x", "http://", "u:p@ss", "cam", true, "", "/x"},
      {"http://cam?u:p@other", "http://", "", "cam", false, "", "?u:p@other"},
      {"rtsp://[::1]:554/x", "rtsp://", "", "[::1]", true, "554", "/x"},
      {"rtsp://[::1]/x", "rtsp://", "", "[::1]", false, "", "/x"},
      {"http://::1/x", "http://", "", "::1", false, "", "/x"},
      {"http://", "http://", "", "", false, "", ""},
      {"http://u@:81/x", "http://", "u", "", true, "81", "/x"},
      {"cam:8080/x", "", "", "cam", true, "8080", "/x"},
      // Without a scheme, a "://" further on is in the path, query or
      // fragment.
      {"cam.local/cgi?next=http://other/x", "", "", "cam.local", false, "", "/cgi?next=http://other/x"},
      {"cam.local?next=rtsp://u:p@other:554/x", "", "", "cam.local", false, "",
       "?next=rtsp://u:p@other:554/x"},
      {"u:p@cam:81#top://x", "", "u:p", "cam", true, "81", "#top://x"},
      {"Rtsp+TLS.v1-2://cam/x", "Rtsp+TLS.v1-2://", "", "cam", false, "", "/x"},
      {"", "", "", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const TKoURLParts parts = SplitURLAuthority(c.url);
    EXPECT_EQ(parts.Scheme, c.scheme);
    EXPECT_EQ(parts.HasUser, !c.user.empty());
    EXPECT_EQ(parts.UserInfo, c.user);
    EXPECT_EQ(parts.Host, c.host);
    EXPECT_EQ(parts.HasPort, c.hasPort);
    EXPECT_EQ(parts.PortText, c.portText);
    EXPECT_EQ(parts.Rest, c.rest);
    EXPECT_EQ(c.url.substr(parts.HostStart, c.host.size()), c.host);
  }
}

// The port a scheme's clients take without one, and a URL of such a scheme
// that names no host.
TEST(URLHosts, SchemesOfAServerHaveTheirPortAndNeedAHost) {
  const struct {
    std::string url;
    Word port;
    bool noHost;
  } cases[] = {
      {"http://cam/x", 80, false},  {"HTTPS://cam/x", 443, false},
      {"rtsp://cam/x", 554, false}, {"rtmp://cam/live", 1935, false},
      {"ftp://cam/x", 21, false},   {"smb://cam/x", 0, false},
      {"udp://:5000", 0, false},    {"file:///x", 0, false},
      {"cam/x", 0, false},          {"http://", 80, true},
      {"http:///x", 80, true},      {"rtsp://u:p@:554/x", 554, true},
      {"ftp://?x", 21, true},       {"http:// /x", 80, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SchemeDefaultPort(c.url), c.port) << c.url;
    EXPECT_EQ(URLNamesNoHost(c.url), c.noHost) << c.url;
  }
}

// The own reader's URLs: http://, or no scheme at all.
TEST(URLHosts, PlainHTTPIsHttpOrNoScheme) {
  for (const char* yes :
       {"http://cam/x", "HTTP://cam/x", "cam/x", "cam:8080", "", "cam/cgi?next=https://other/x"})
    EXPECT_TRUE(IsPlainHTTPURL(yes)) << yes;
  for (const char* no : {"https://cam/x", "ftp://cam/x", "rtsp://cam/x", "file:///x", "httpx://cam",
                         "rtsp://cam/x?next=http://x"})
    EXPECT_FALSE(IsPlainHTTPURL(no)) << no;
}

// A scheme as RFC 3986 writes one: a letter, then letters, digits, "+", "-"
// and ".", right before "://" at the start.
TEST(URLHosts, ASchemeStartsTheURL) {
  const struct {
    std::string url;
    size_t length;
  } cases[] = {
      {"http://cam", 7},     {"HTTP://cam", 7},   {"rtsp+tls://cam", 11},
      {"a.b-c+d9://", 11},   {"x://", 4},         {"cam.local/cgi?next=http://other/x", 0},
      {"cam?x=http://y", 0}, {"cam#http://y", 0}, {"cam\\http://y", 0},
      {"u:p@cam://x", 0},    {"1http://cam", 0},  {"://cam", 0},
      {" http://cam", 0},    {"ht_tp://cam", 0},  {"http:/cam", 0},
      {"http:", 0},          {"http", 0},         {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(URLSchemeLength(c.url), c.length) << c.url;
}

TEST(URLEncode, DecodeInvertsEncodeForEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string encoded = URLEncode(all);
  for (char c : encoded) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << "not ASCII";
  EXPECT_EQ(URLDecode(encoded), all);
}

TEST(URLEncodeComponent, LeavesOnlyUnreservedCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a&b#c/d@e", "a%26b%23c%2Fd%40e"},
      {"user:pw", "user%3Apw"},
      {"[PASSWORD]", "%5BPASSWORD%5D"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+ %", "%2B%20%25"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(URLEncodeComponent(in), out) << in;
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(URLDecode(URLEncodeComponent(all)), all);
}

TEST(Base64, EncodesLengthsZeroToFiveAndRoundTrips) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"é", "w6k="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(EncodeBase64(plain), encoded) << plain;
    EXPECT_EQ(DecodeBase64(encoded), plain) << encoded;
  }
}

TEST(Base64, DecodeRejectsOddLengthsAndZeroesForeignCharacters) {
  EXPECT_EQ(DecodeBase64("Zm9vY"), "");
  EXPECT_EQ(DecodeBase64("Zg="), "");
  EXPECT_EQ(DecodeBase64("Z"), "");
  // "!" is outside the alphabet and counts as 0; so does padding that is not at the end.
  EXPECT_EQ(DecodeBase64("Z!=="), "d");
  EXPECT_EQ(DecodeBase64("Zg==Zg=="), std::string("f\0\0f", 4));
}

// ---- reply lookups ----

const char kFoscamReply[] =
    "var id='00A1B2C3D4E5';\n"
    "var sys_ver='11.37.2.49';\n"
    "var alias=\"Front door\";\n"
    "var username='admin';\n"
    "var alarm_status=0;\n";

TEST(URLValues, ReadsQuotedValuesInAnyKeyCase) {
  EXPECT_EQ(URL_GetValue(kFoscamReply, "alias"), "Front door");
  EXPECT_EQ(URL_GetValue(kFoscamReply, "ALIAS"), "Front door");
  EXPECT_EQ(URL_GetValue(kFoscamReply, "Sys_Ver"), "11.37.2.49");
  EXPECT_EQ(URL_GetValueInt(kFoscamReply, "alarm_status", -1), 0);
  EXPECT_EQ(URL_GetValueInt(kFoscamReply, "missing", -1), -1);
  EXPECT_EQ(URL_GetValueDef(kFoscamReply, "missing", "dflt"), "dflt");
}

TEST(URLValues, AKeyIsFoundAsTheEndOfALongerKeyButNotAsItsStart) {
  EXPECT_TRUE(URL_HasValue(kFoscamReply, "name"));
  EXPECT_EQ(URL_GetValue(kFoscamReply, "name"), "admin");
  EXPECT_FALSE(URL_HasValue(kFoscamReply, "user"));
  EXPECT_EQ(URL_GetValue(kFoscamReply, "user"), "");
}

TEST(URLValues, ValueEndsAtSemicolonOrLineEndWhicheverIsFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=1\nb=2;\n", "1"}, {"a=1;b=2\n", "1"}, {"a=1\r\nb=2\r\n", "1"}, {"a='x'\r\n", "x"},
      {"a=x\ry;", "x\ry"},  {"a=last", "last"}, {"a='';", ""},           {"a=\"x';", "\"x'"},
      {"a=\";", "\""},      {"a=;", ""},        {"x=0\nA=\"q\"\n", "q"},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(URL_GetValue(text, "a"), value) << text;
  EXPECT_EQ(URL_GetValueDef("a=;", "a", "dflt"), "");
}

TEST(URLValues, IntegersAndBooleans) {
  struct Case {
    std::string text;
    Integer asInt;
    bool asBool;
  };
  const std::vector<Case> cases = {
      {"a=42;", 42, true},  {"a=-7\n", -7, true},          {"a=0;", 0, false},     {"a=yes;", -1, true},
      {"a=no;", -1, false}, {"a=YES;", -1, false},         {"a=true;", -1, false}, {"a=;", -1, false},
      {"a='2';", 2, true},  {"a=99999999999;", -1, false}, {"a=1\r\n", 1, true},   {"b=1;", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(URL_GetValueInt(c.text, "a", -1), c.asInt);
    EXPECT_EQ(URL_GetValueBool(c.text, "a"), c.asBool);
  }
}

TEST(URLCValues, ValueEndsAtTheLineEnd) {
  const std::string reply = "Data:5\r\nName:\"Front door\"\r\nNote: free text; more\nTail:x";
  EXPECT_TRUE(URLC_HasValue(reply, "data"));
  EXPECT_EQ(URLC_GetValueInt(reply, "DATA", -1), 5);
  EXPECT_EQ(URLC_GetValue(reply, "name"), "Front door");
  EXPECT_EQ(URLC_GetValue(reply, "Note"), " free text; more");
  EXPECT_EQ(URLC_GetValue(reply, "tail"), "x");
  EXPECT_EQ(URLC_GetValueInt(reply, "Note", -1), -1);
  EXPECT_EQ(URLC_GetValueInt(reply, "missing", -1), -1);
  EXPECT_FALSE(URLC_HasValue(reply, "missing"));
}

const char kCgiReply[] =
    "<CGI_Result>\n"
    "    <result>0</result>\n"
    "    <devName>\"Yard\"</devName>\n"
    "    <firmwareVer>1.11.1.8</firmwareVer>\n"
    "    <isEnable>yes</isEnable>\n"
    "    <isOn>2</isOn>\n"
    "    <isOff>no</isOff>\n"
    "    <note>two\nlines</note>\n"
    "</CGI_Result>";

TEST(XMLValues, ReadsElementValues) {
  EXPECT_TRUE(XML_HasValue(kCgiReply, "devname"));
  EXPECT_EQ(XML_GetValue(kCgiReply, "devName"), "Yard");
  EXPECT_EQ(XML_GetValue(kCgiReply, "note"), "two\nlines");
  EXPECT_EQ(XML_GetValueInt(kCgiReply, "result", -1), 0);
  EXPECT_EQ(XML_GetValueInt(kCgiReply, "firmwareVer", -1), -1);
  EXPECT_EQ(XML_GetValueInt(kCgiReply, "missing", -1), -1);
  EXPECT_EQ(XML_GetValueDef(kCgiReply, "missing", "dflt"), "dflt");
  EXPECT_TRUE(XML_GetValueBool(kCgiReply, "isEnable"));
  EXPECT_TRUE(XML_GetValueBool(kCgiReply, "isOn"));
  EXPECT_FALSE(XML_GetValueBool(kCgiReply, "isOff"));
  EXPECT_FALSE(XML_GetValueBool(kCgiReply, "result"));
  EXPECT_FALSE(XML_GetValueBool(kCgiReply, "firmwareVer"));
  EXPECT_FALSE(XML_GetValueBool(kCgiReply, "missing"));
}

TEST(XMLValues, ClosingTagIsMatchedAsTheKeyIsWritten) {
  // The opening tag matches in any case; the closing one only as written, and
  // without it the value is the rest of the text, quotes kept.
  EXPECT_EQ(XML_GetValue("<a>\"v\"</a>tail", "A"), "\"v\"</a>tail");
  EXPECT_EQ(XML_GetValue("<A>\"v\"</a>tail", "a"), "v");
  EXPECT_FALSE(XML_HasValue("<a>1", "a"));
  EXPECT_EQ(XML_GetValue("<a>1", "a"), "1");
  EXPECT_EQ(XML_GetValueDef("<a>1", "a", "dflt"), "dflt");
  EXPECT_EQ(XML_GetValue("no tags", "a"), "");
}

}  // namespace
}  // namespace kelvora
