/*
 * Builds and sends RTSP requests over an inet handle, takes what it needs from the replies, and
 * probes whether RTSP and HTTP URLs answer. The verb stored in Query steers everything: the URL,
 * the request lines and the handling of the reply all branch on it. DESCRIBE fills ContentBase and
 * the channel list, SETUP works on the channel picked by CurChannel and stores the session id, and
 * PLAY and TEARDOWN send that id, so the verbs have to run in that order. The probes open a handle
 * of their own and close it before they return.
 */
#include "net/fmxZkoInetRtsp.h"

#include <cctype>

#include "net/fmxZkoInetHttp.h"
#include "net/fmxZkoURL.h"
#include "rtl/Thread.h"

namespace kelvora {

namespace {

// A session description is a few kilobytes; nothing larger is read.
constexpr Int64 kMaxSdp = 65536;

// The result points into S and lives no longer than its bytes. CR is cut only at the back, where
// splitting CR LF text at LF leaves it.
std::string_view TrimView(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t' || S.back() == '\r')) S.remove_suffix(1);
  return S;
}

// The decimal number after Key in Text, up to "-" or ";"; 0 when absent.
Integer PortAfter(std::string_view Text, std::string_view Key) {
  const size_t at = Text.find(Key);
  if (at == std::string_view::npos) return 0;
  Integer v = 0;
  for (size_t i = at + Key.size(); i < Text.size() && std::isdigit(static_cast<unsigned char>(Text[i]));
       ++i) {
    v = v * 10 + (Text[i] - '0');
    // Tested after each digit, so v cannot overflow however long the run of digits is; 70000 gives
    // 0, the same as a missing key.
    if (v > 65535) return 0;
  }
  return v;
}

// The session id without its parameters (";timeout=60"): a request names
// the session by its id alone.
std::string SessionId(const std::string& Value) { return Value.substr(0, Value.find(';')); }

// OPTIONS and DESCRIBE go to the URL of the connect, because ContentBase is only known once
// DESCRIBE was answered. SETUP names one channel and falls back to ContentBase when CurChannel is
// out of range; the other verbs address the whole presentation.
std::string RequestURL(PInet Handle) {
  const std::string& q = Handle->Query;
  if (q == "OPTIONS" || q == "DESCRIBE") return Handle->URL;
  if (q == "SETUP") {
    if (Handle->CurChannel < 0 || Handle->CurChannel >= Handle->ChannelCount) return Handle->ContentBase;
    return KoRTSPChannelURL(Handle->ContentBase,
                            Handle->ChannelRTSP[static_cast<size_t>(Handle->CurChannel)].Control);
  }
  return Handle->ContentBase;
}

// One close may end just one level of the handle, so it is repeated until the pointer is null. The
// limit of five ends the loop in any case.
void CloseFully(PInet& Handle) {
  for (int i = 0; i < 5 && Handle; ++i) KoInternetCloseHandle(Handle);
}

}  // namespace

// Resolves a control value of the session description. An empty one or "*" means the base itself,
// and one with a scheme is already a full URL. Otherwise exactly "track1" after a base ending in
// "live" gives "live/track1", and after "live/" gives the same without a second slash.
std::string KoRTSPChannelURL(const std::string& ContentBase, const std::string& Control) {
  if (Control.empty() || Control == "*") return ContentBase;
  if (URLSchemeLength(Control) != 0) return Control;
  if (ContentBase.empty() || ContentBase.back() == '/' || Control.front() == '/')
    return ContentBase + Control;
  return ContentBase + "/" + Control;
}

// Port 0 leaves the port out of the URL, and a null or empty UserName leaves out the credentials.
// Path is appended as it is, so it must bring its own leading slash.
PInet RtspInternetConnect(PInet Handle, const std::string& Host, Word Port, const std::string& Path,
                          const char* UserName, const char* Password) {
  if (!Handle) return nullptr;
  std::string url = "rtsp://";
  if (UserName && *UserName) url += std::string(UserName) + ":" + (Password ? Password : "") + "@";
  url += Host;
  // Two appends, not `":" + to_string(...)`: gcc 12 warns (-Wrestrict) on the
  // inlined insert at the front of that temporary, though it is sound.
  if (Port != 0) url.append(1, ':').append(std::to_string(Port));
  url += Path;
  Handle->URL = url;
  return KoInternetConnect(Handle, Host, Port, UserName, Password, 4);
}

// Counts up before use: a handle whose CSeq is 0 sends 1 first. Every call uses up a number, so
// the request text should be built once for each request sent.
std::string NextSeq(PInet Handle) { return "CSeq: " + std::to_string(++Handle->CSeq); }

// Not a pure function: it advances CSeq, and for PLAY it also stores the URL in FileName. A verb
// without a branch below gets just the request line, the CSeq line and the closing blank line.
std::string CreateHeaderRTSP(PInet Handle) {
  if (!Handle) return {};
  const std::string url = RequestURL(Handle);
  const std::string agent = Handle->Agent.empty() ? std::string("KELVORA") : Handle->Agent;
  const std::string& q = Handle->Query;
  std::string r = q + " " + url + " " + Handle->VersionProtocol + "\r\n" + NextSeq(Handle) + "\r\n";
  if (q == "OPTIONS") {
    r += "User-Agent: " + agent + "\r\n";
  } else if (q == "DESCRIBE") {
    r += "Accept: application/sdp\r\nUser-Agent: " + agent + "\r\n";
  } else if (q == "SETUP") {
    Integer port = 0;
    if (Handle->CurChannel >= 0 && Handle->CurChannel < Handle->ChannelCount)
      port = Handle->ChannelRTSP[static_cast<size_t>(Handle->CurChannel)].ClientPort;
    // RTP takes the channel's port and RTCP the next one: a ClientPort of 5000 is sent as
    // 5000-5001.
    r += "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) +
         "\r\n";
    r += "User-Agent: " + agent + "\r\n";
  } else if (q == "PLAY" || q == "TEARDOWN") {
    if (q == "PLAY") Handle->FileName = url;
    r += "Session: " + SessionId(Handle->SessionNum) + "\r\nRange: npt=0.000-\r\nUser-Agent: " + agent +
         "\r\n";
  }
  return r + "\r\n";
}

// Query must be set before the text is built, since CreateHeaderRTSP chooses the URL and the lines
// by it. The text is built last, from the handle as the steps above leave it.
PInet RtspOpenRequest(PInet Handle, const std::string& Verb) {
  if (!Handle) return nullptr;
  Handle->Query = Verb;
  Handle->Params.clear();
  Handle->Header.clear();
  GetSeparationHostPort(Handle->ReceiverHost, Handle->ReceiverPort, 554);
  LoadHostProperty(Handle);
  Handle->req = CreateHeaderRTSP(Handle);
  Handle->StepConnect = 3;
  return Handle;
}

bool RtspSendRequest(PInet Handle) { return Handle && SendRequest(Handle, Handle->req); }

// Status is cleared first, so a refused call leaves 0 and not the code of an earlier reply.
bool RtspQueryInfo(PInet Handle, Cardinal InfoLevel, Cardinal& Status, Cardinal& Reserved) {
  Status = 0;
  if (!Handle || Handle->Socket == KO_INVALID_SOCKET || Handle->RedirectCount > 3) return false;
  return QueryInfo(Handle, InfoLevel, Status, Reserved);
}

// Runs one whole exchange. A 401 counts as success, because a server that asks for credentials has
// answered; no second try is made here.
bool SendRTSPCmd(PInet Handle, const std::string& Verb) {
  if (!Handle) return false;
  RtspOpenRequest(Handle, Verb);
  bool ok = false;
  if (RtspSendRequest(Handle)) {
    Cardinal status = 0, reserved = 0;
    ok = RtspQueryInfo(Handle, 0, status, reserved) && (status == 200 || status == 401);
  }
  // Reached after a failed send too, so the request level is closed before the next verb opens its
  // own. Handle is a copy, so the caller's pointer variable keeps its value.
  KoInternetCloseHandle(Handle);
  return ok;
}

// Channels may end up longer than the number of sections found; just the first ChannelCount
// entries are valid. Control lines before the first "m=" belong to the whole session and are
// skipped, and within a section the first non-empty one wins.
void KoParseSDP(std::string_view Sdp, std::vector<TKoxChannelRTSP>& Channels, Integer& ChannelCount) {
  ChannelCount = 0;
  TKoxChannelRTSP* current = nullptr;
  size_t pos = 0;
  while (pos < Sdp.size()) {
    size_t end = Sdp.find('\n', pos);
    if (end == std::string_view::npos) end = Sdp.size();
    const std::string_view line = TrimView(Sdp.substr(pos, end - pos));
    pos = end + 1;
    // A media section starts only at a line "m=": "m=" inside another line
    // (a=control:stream=0) is no section.
    if (line.starts_with("m=")) {
      // Grows from 0 to 2, 4, 8 entries. Resizing can move the elements, so current is set anew
      // right after it. Entries kept from an earlier description are reset before they are filled.
      if (static_cast<size_t>(ChannelCount) >= Channels.size())
        Channels.resize(std::max<size_t>(2, static_cast<size_t>(ChannelCount) * 2));
      current = &Channels[static_cast<size_t>(ChannelCount++)];
      *current = TKoxChannelRTSP{};
      const std::string_view media = line.substr(2);
      // "m=video 0 RTP/AVP 96" gives "video"; without a space the whole rest of the line is taken.
      current->TypeMedia = std::string(media.substr(0, media.find(' ')));
    } else if (current && line.starts_with("a=control:") && current->Control.empty()) {
      current->Control = std::string(TrimView(line.substr(10)));
    }
  }
}

void KoReadRTSPReplyHead(PInet Handle, Integer& Status) {
  const std::string& head = Handle->Header;
  std::string version;
  Status = KoParseStatusLine(head, "RTSP", version);
  // Later requests are sent with this version, so anything but RTSP/1.1, an unreadable status line
  // included, falls back to RTSP/1.0.
  Handle->VersionProtocol = version == "RTSP/1.1" ? "RTSP/1.1" : "RTSP/1.0";
  if (Status == 200) {
    const std::string& q = Handle->Query;
    if (q == "DESCRIBE") {
      // The description may follow the head in later segments.
      if (KoReadWholeBody(Handle, kMaxSdp)) {
        TMemoryStream& body = *Handle->Buffer;
        const std::string sdp(static_cast<const char*>(body.Memory()), static_cast<size_t>(body.Size()));
        Handle->ContentBase = KoHeaderValue(head, "Content-Base");
        if (Handle->ContentBase.empty()) Handle->ContentBase = KoHeaderValue(head, "Content-Location");
        if (Handle->ContentBase.empty()) Handle->ContentBase = Handle->URL;
        // No channel is chosen yet: an index left from an earlier description could point at the
        // wrong entry of the new list.
        Handle->CurChannel = -1;
        KoParseSDP(sdp, Handle->ChannelRTSP, Handle->ChannelCount);
        body.Clear();
        Handle->BodyComplete = true;
      }
    } else if (q == "SETUP") {
      Handle->SessionNum = KoHeaderValue(head, "Session");
      if (Handle->CurChannel >= 0 && Handle->CurChannel < Handle->ChannelCount) {
        TKoxChannelRTSP& ch = Handle->ChannelRTSP[static_cast<size_t>(Handle->CurChannel)];
        const std::string transport = KoHeaderValue(head, "Transport");
        const size_t rtp = transport.find("RTP/");
        // "RTP/AVP;unicast;client_port=5000-5001" gives "RTP/AVP". Without a semicolon the count
        // is huge and substr stops at the end of the text.
        ch.Transport =
            rtp == std::string::npos ? std::string() : transport.substr(rtp, transport.find(';', rtp) - rtp);
        // The port in the reply replaces the one that was requested, and becomes 0 when the reply
        // names none.
        ch.ClientPort = PortAfter(transport, "client_port=");
        ch.ServerPort = PortAfter(transport, "server_port=");
      }
    } else if (q == "PLAY") {
      Handle->SessionNum = KoHeaderValue(head, "Session");
    }
  }
  // Nothing else reads an RTSP body: a small one is dropped so that the
  // connection can carry the next request.
  if (!Handle->BodyComplete && KoReadWholeBody(Handle, kMaxSdp)) {
    Handle->Buffer->Clear();
    Handle->BodyComplete = true;
  }
  // Runs for every status, after the fields above have taken their new values.
  SaveHostProperty(Handle);
}

bool CheckRTSP_URL(const std::string& Agent, const std::string& URL, const std::string& UserName,
                   const std::string& Password, TKoTimeOut TimeOut, Word DefPort) {
  if (DefPort == 0) DefPort = 554;
  std::string host, path;
  Word port = 0;
  if (URL.empty()) return false;
  ParseURL2(URL, host, path, port, DefPort);
  if (host.empty() || KoxApplicationTerminating()) return false;
  PInet session = InternetOpen(Agent.c_str(), 0, nullptr, nullptr, 0);
  if (!session) return false;
  SetInetTimeOut(session, TimeOut);
  PInet connection = RtspInternetConnect(session, host, port, path,
                                         UserName.empty() ? nullptr : UserName.c_str(), Password.c_str());
  // The order matters: DESCRIBE is sent only when OPTIONS was answered with 200 or 401.
  const bool ok = connection && !KoxApplicationTerminating() && SendRTSPCmd(connection, "OPTIONS") &&
                  SendRTSPCmd(connection, "DESCRIBE");
  CloseFully(session);
  return ok;
}

namespace {

// The steps shared by the HTTP probes; Answer401 answers one challenge by
// setting the credentials as options and sending again.
bool ProbeHTTP(const std::string& Agent, const std::string& URL, const std::string& UserName,
               const std::string& Password, TKoTimeOut TimeOut, Word DefPort, const char* Verb,
               bool Answer401) {
  if (DefPort == 0) DefPort = 80;
  if (URL.empty() || KoxApplicationTerminating()) return false;
  std::string host, path;
  Word port = 0;
  ParseURL2(URL, host, path, port, DefPort);
  if (host.empty()) return false;
  PInet session = InternetOpen(Agent.c_str(), 0, nullptr, nullptr, 0);
  if (!session) return false;
  SetInetTimeOut(session, TimeOut);
  bool ok = false;
  if (!KoxApplicationTerminating() &&
      InternetConnect(session, host, port, UserName.empty() ? nullptr : UserName.c_str(), Password.c_str(),
                      3) &&
      !KoxApplicationTerminating()) {
    HttpOpenRequest(session, Verb, path);
    ok = HttpSendRequest(session);
    if (ok) {
      Cardinal status = 0, reserved = 0;
      (void)HttpQueryInfo(session, 0x20000013, status, reserved);
      if (Answer401 && (status == 401 || status == 407)) {
        // Each password option is the number after its user name option: 28 and 29 for a 401, 43
        // and 44 for a 407.
        const Cardinal user = status == 401 ? INTERNET_OPTION_USERNAME : INTERNET_OPTION_PROXY_USERNAME;
        InternetSetOption(session, user, UserName, static_cast<Cardinal>(UserName.size()));
        InternetSetOption(session, user + 1, Password, static_cast<Cardinal>(Password.size()));
        KoInternetCloseHandle(session);  // the unanswered reply's level
        HttpOpenRequest(session, Verb, path);
        ok = HttpSendRequest(session);
      }
    }
  }
  // ok tells whether the last request could be sent, not what the server replied: a 404 still
  // gives true.
  CloseFully(session);
  return ok;
}

}  // namespace

bool CheckHTTP_URL(const std::string& Agent, const std::string& URL, const std::string& UserName,
                   const std::string& Password, TKoTimeOut TimeOut, Word DefPort) {
  return ProbeHTTP(Agent, URL, UserName, Password, TimeOut, DefPort, "GET", true);
}

// Uses HEAD, so no body has to be transferred, and leaves a 401 or 407 unanswered, as the status
// does not affect the result.
bool CheckConnect(const std::string& Agent, const std::string& URL, const std::string& UserName,
                  const std::string& Password, TKoTimeOut TimeOut, Word DefPort) {
  return ProbeHTTP(Agent, URL, UserName, Password, TimeOut, DefPort, "HEAD", false);
}

}  // namespace kelvora
