#include "net/fmxZkoReadySet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelvora {

TKoReadySet::TKoReadySet() {
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  FNudge = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FEpoll >= 0 && FNudge >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the nudge has no key
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FNudge, &ev) != 0) {
      ::close(FNudge);
      FNudge = -1;
    }
  }
}

TKoReadySet::~TKoReadySet() {
  if (FNudge >= 0) ::close(FNudge);
  if (FEpoll >= 0) ::close(FEpoll);
}

bool TKoReadySet::Add(TKoSocket Socket, void* Key) {
  if (!Valid() || Socket == KO_INVALID_SOCKET) return false;
  // Level-triggered: a socket read only in part is reported again, and a
  // request read whole costs no call to arm it anew.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = Key;
  return ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Socket, &ev) == 0;
}

void TKoReadySet::Remove(TKoSocket Socket) {
  if (Valid() && Socket != KO_INVALID_SOCKET) (void)::epoll_ctl(FEpoll, EPOLL_CTL_DEL, Socket, nullptr);
}

bool TKoReadySet::Wait(int TimeOutMs, std::vector<void*>& Ready) {
  Ready.clear();
  if (!Valid()) return false;
  epoll_event events[64];
  const int n = ::epoll_wait(FEpoll, events, 64, TimeOutMs);
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    // Read by value: the kernel's event record is packed, so its fields may
    // not be aligned for a reference.
    void* const key = events[i].data.ptr;
    if (key) {
      Ready.push_back(key);
    } else {
      uint64_t count;
      (void)!::read(FNudge, &count, sizeof count);
    }
  }
  return true;
}

void TKoReadySet::Nudge() {
  if (FNudge < 0) return;
  const uint64_t one = 1;
  (void)!::write(FNudge, &one, sizeof one);
}

}  // namespace kelvora
