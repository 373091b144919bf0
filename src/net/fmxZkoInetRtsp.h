// The RTSP/1.0 side of the client (OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN on
// the same handles, pool and reply reader as HTTP), the media channels of a
// DESCRIBE reply's session description, and the URL probes of camera
// discovery. One thread per handle; the probes run on the calling thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/fmxZkoInet.h"

namespace kelvora {

// URL := "rtsp://" [user ":" password "@"] host [":" port] path; then
// connects with Service 4. Result the handle, or nil.
PInet RtspInternetConnect(PInet Handle, const std::string& Host, Word Port, const std::string& Path,
                          const char* UserName, const char* Password);
PInet RtspOpenRequest(PInet Handle, const std::string& Verb);
[[nodiscard]] bool RtspSendRequest(PInet Handle);
[[nodiscard]] bool RtspQueryInfo(PInet Handle, Cardinal InfoLevel, Cardinal& Status, Cardinal& Reserved);
// Runs one request; True when the reply's status is 200 or 401. The handle
// is back at level 2 afterwards.
[[nodiscard]] bool SendRTSPCmd(PInet Handle, const std::string& Verb);
// Counts CSeq up and gives its request line.
std::string NextSeq(PInet Handle);
std::string CreateHeaderRTSP(PInet Handle);
// Reads what an RTSP reply head (already in Handle->Header) says: status,
// version, and by method the content base and channels, session and
// transport. Called by QueryInfo.
void KoReadRTSPReplyHead(PInet Handle, Integer& Status);
// The SETUP URL of a channel: its control joined to the content base (an
// absolute control stands alone).
std::string KoRTSPChannelURL(const std::string& ContentBase, const std::string& Control);

// The media sections of a session description, each starting at a line
// "m=": media type and control attribute. Replaces Channels from index 0;
// ChannelCount is the number found.
void KoParseSDP(std::string_view Sdp, std::vector<TKoxChannelRTSP>& Channels, Integer& ChannelCount);

// ---- probes ----

// True when OPTIONS and DESCRIBE are answered with 200 or 401 (DefPort 0:
// 554).
[[nodiscard]] bool CheckRTSP_URL(const std::string& Agent, const std::string& URL,
                                 const std::string& UserName, const std::string& Password, TKoTimeOut TimeOut,
                                 Word DefPort);
// True when a GET is sent (a 401 or 407 is answered once with the
// credentials; DefPort 0: 80).
[[nodiscard]] bool CheckHTTP_URL(const std::string& Agent, const std::string& URL,
                                 const std::string& UserName, const std::string& Password, TKoTimeOut TimeOut,
                                 Word DefPort);
// True when a HEAD request is sent (DefPort 0: 80).
[[nodiscard]] bool CheckConnect(const std::string& Agent, const std::string& URL, const std::string& UserName,
                                const std::string& Password, TKoTimeOut TimeOut, Word DefPort);

}  // namespace kelvora
