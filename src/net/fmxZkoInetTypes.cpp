/*
 * Supplies the small shared pieces the client is set up from: process-wide limits, the
 * cross-thread abort signal, time-out profiles, default ports and the split of a host from its
 * port. SetInetTimeOut copies one row of a constant table into a handle. The abort signal pairs an
 * atomic flag with an eventfd, so a thread can test the one or poll the other.
 */
#include "net/fmxZkoInetTypes.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>

#include "net/fmxZkoURL.h"

namespace kelvora {

std::atomic<Integer> glKoInetMaxConnect{8};
std::atomic<Integer> glLoginAttemptCount{5};

TKoInetAbort::TKoInetAbort() { FFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

TKoInetAbort::~TKoInetAbort() {
  if (FFd >= 0) ::close(FFd);
}

void TKoInetAbort::Raise() {
  // The flag goes up before the write, so a thread woken through the descriptor already finds
  // Raised() true.
  FRaised.store(true);
  if (FFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(FFd, &one, sizeof(one));
  }
}

namespace {

struct TProfile {
  Integer OpenConnect, TryRead, AddConnect, ConnectTimeout, ConnectTry, WaitRecv, WaitSend, SleepTime,
      ReadTry;
};

// Indexed by the value of TKoTimeOut: the rows must keep the enum's order, and SetInetTimeOut's
// bound must match the last one.
constexpr TProfile kProfiles[] = {
    {6, 2, 1, 2000, 2, 500, 500, 50, 4},      // kotShort
    {4, 2, 1, 3000, 2, 1500, 1000, 300, 2},   // kotMedium
    {4, 8, 1, 3000, 2, 1500, 1500, 50, 5},    // kotLong
    {2, 12, 1, 8000, 4, 4000, 4000, 50, 10},  // kotHuge
};

}  // namespace

void SetInetTimeOut(PInet Handle, TKoTimeOut Profile) {
  if (!Handle || Profile > kotHuge) return;
  const TProfile& p = kProfiles[Profile];
  Handle->cOPEN_CONNECT = p.OpenConnect;
  Handle->cTRY_READ = p.TryRead;
  Handle->cADD_CONNECT = p.AddConnect;
  Handle->cKoINET_CONNECT_TIMEOUT = p.ConnectTimeout;
  Handle->cKoINET_CONNECT_TRY = p.ConnectTry;
  Handle->cKoINET_WAIT_RECV = p.WaitRecv;
  Handle->cKoINET_WAIT_SEND = p.WaitSend;
  Handle->cKoINET_SLEEP_TIME = p.SleepTime;
  Handle->cKoINET_READ_TRY = p.ReadTry;
  Handle->ConnectTimeOut = p.ConnectTimeout;
  Handle->ConnectTry = static_cast<Cardinal>(p.ConnectTry);
  Handle->WaitSend = p.WaitSend;
  Handle->WaitRecv = p.WaitRecv;
}

Word GetDefaultPort(TKoConnectProtocol Protocol) {
  switch (Protocol) {
    case kocpHTTP:
      return 80;
    case kocpRTSP:
      return 554;
  }
  return 0;
}

void KoSetTimeOut(Integer Ms, timeval& TimeVal) {
  TimeVal.tv_sec = Ms / 1000;
  TimeVal.tv_usec = (Ms % 1000) * 1000;
}

bool GetSeparationHostPort(std::string& Host, Word& Port, Word DefPort) {
  // An IPv6 literal ("[::1]") keeps its colons; its port follows the "]".
  const size_t colon = HostPortColon(Host);
  const bool found = colon != std::string::npos;
  if (found) {
    std::string text = Host.substr(colon + 1, 99);
    const size_t b = text.find_first_not_of(" \t");
    const size_t e = text.find_last_not_of(" \t");
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    unsigned long value = 0;
    // Five digits at most keep stoul from overflowing; "70000" still gets through here and is
    // turned into 0 by the range test below.
    bool numeric = !text.empty() && text.size() <= 5;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
    }
    if (numeric) value = std::stoul(text);
    Port = numeric && value <= 65535 ? static_cast<Word>(value) : 0;
    Host.resize(colon);
  }
  // Without a colon the caller's Port stands unless it is 0. "cam:8080" gives 8080, while "cam:"
  // and "cam:x" give DefPort.
  if (Port == 0) Port = DefPort;
  return found;
}

}  // namespace kelvora
