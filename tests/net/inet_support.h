// Test helper: the request API's usual call order in one call, with receive
// and send windows wide enough for a loaded machine.
#pragma once

#include <string>

#include "net/fmxZkoInetHttp.h"

namespace kelvora::test {

struct Fetched {
  bool connected = false;
  bool sent = false;
  bool queried = false;
  Cardinal status = 0;
  std::string body;
  bool readOk = true;
};

// Opens a handle with profile kotHuge and 10 s windows.
inline PInet OpenHandle(const char* Proxy = nullptr, const char* Agent = nullptr) {
  PInet h = InternetOpen(Agent, 0, Proxy, nullptr, 0);
  SetInetTimeOut(h, kotHuge);
  h->WaitRecv = h->WaitSend = 10000;
  return h;
}

inline std::string ReadAll(PInet H, bool& Ok, Cardinal Chunk = 4096) {
  std::string body;
  std::string buf(Chunk, '\0');
  for (int i = 0; i < 100000; ++i) {
    Cardinal n = 0;
    Ok = InternetReadFile(H, buf.data(), Chunk, n);
    if (!Ok || n == 0) break;
    body.append(buf.data(), n);
  }
  return body;
}

// Connects H to 127.0.0.1:Port and asks GET Path: the query's result, with
// its status in Status. False also when the connect or the send failed.
inline bool Get(PInet H, Word Port, const std::string& Path, Cardinal& Status) {
  Status = 0;
  if (!InternetConnect(H, "127.0.0.1", Port, nullptr, nullptr, 3)) return false;
  HttpOpenRequest(H, "GET", Path);
  if (!HttpSendRequest(H)) return false;
  Cardinal reserved = 0;
  return HttpQueryInfo(H, 0, Status, reserved);
}

inline Fetched Fetch(const std::string& Host, Word Port, const std::string& Path, const char* User = nullptr,
                     const char* Password = nullptr, const char* Proxy = nullptr, const char* Verb = "GET") {
  Fetched f;
  PInet h = OpenHandle(Proxy);
  if (InternetConnect(h, Host, Port, User, Password, 3)) {
    f.connected = true;
    HttpOpenRequest(h, Verb, Path);
    f.sent = HttpSendRequest(h);
    if (f.sent) {
      Cardinal reserved = 0;
      f.queried = HttpQueryInfo(h, 0x20000013, f.status, reserved);
      if (f.queried) f.body = ReadAll(h, f.readOk);
    }
  }
  for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
  return f;
}

}  // namespace kelvora::test
