// A set of sockets one thread waits on at once (epoll): a socket is reported
// while bytes (or its end) wait to be read, and a nudge from any thread cuts
// the wait short. Lets one thread serve many quiet connections where a thread
// each would wake once per request.
//
// Any thread may Add, Remove and Nudge; one thread Waits. A socket is
// removed before its owner closes it.
#pragma once

#include <cstddef>
#include <vector>

#include "net/fmxZkoSocket.h"

namespace kelvora {

class TKoReadySet {
public:
  TKoReadySet();
  ~TKoReadySet();
  TKoReadySet(const TKoReadySet&) = delete;
  TKoReadySet& operator=(const TKoReadySet&) = delete;

  // False when the set could not be made (the caller serves its sockets
  // another way).
  bool Valid() const { return FEpoll >= 0 && FNudge >= 0; }
  // Reports Socket under Key while it has bytes (or its end) to read.
  bool Add(TKoSocket Socket, void* Key);
  void Remove(TKoSocket Socket);
  // Waits up to TimeOutMs (-1: no limit) for reports or a nudge; the keys of
  // the sockets reported go to Ready. False on a failed wait.
  bool Wait(int TimeOutMs, std::vector<void*>& Ready);
  void Nudge();

private:
  int FEpoll = -1;
  int FNudge = -1;
};

}  // namespace kelvora
