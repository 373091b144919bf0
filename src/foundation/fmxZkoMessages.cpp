#include "foundation/fmxZkoMessages.h"

#include <cstdio>
#include <exception>

namespace kelvora {

TMessagingSystem* KoMessages = nullptr;

void TMessagingObject::Drop() {
  if (Deleter) {
    TKoPayloadDeleter deleter = Deleter;
    Deleter = nullptr;
    deleter(Msg.WParam, Msg.LParam);
  }
}

TMessagingSystem::TMessagingSystem() : TKoBaseThread(true) {
  FEvent = std::make_unique<TEvent>(false, false);
  Event = FEvent.get();
}

TMessagingSystem::~TMessagingSystem() {
  Terminate();
  FEvent->SetEvent();
  WaitFor();
  std::deque<std::unique_ptr<TMessagingObject>> undelivered;
  {
    TKoxLockGuard lock(FCritSect);
    undelivered.swap(FMessages);
    for (auto& m : Msgs) undelivered.push_back(std::move(m));
    Msgs.clear();
    FWindows.clear();
  }
  for (auto& m : undelivered) m->Drop();
  Event = nullptr;
}

TMessagingSystem::TKoWindowItem* TMessagingSystem::FindWindow(uintptr_t AHandle) {
  for (auto& w : FWindows)
    if (w.Handle == AHandle) return &w;
  return nullptr;
}

bool TMessagingSystem::RegisterMessageHandler(uintptr_t AHandle, int uMsg, TMessageHandler Handler) {
  TKoxLockGuard lock(FCritSect);
  TKoWindowItem* w = FindWindow(AHandle);
  if (!w) {
    FWindows.push_back(TKoWindowItem{AHandle, {}});
    w = &FWindows.back();
  }
  w->Handlers.push_back(TKoDictItem{uMsg, std::move(Handler)});
  return true;
}

bool TMessagingSystem::PostMessage(uintptr_t AHandle, int uMsg, intptr_t WParam, intptr_t LParam,
                                   TKoPayloadDeleter Deleter) {
  auto m = std::make_unique<TMessagingObject>();
  m->WindowHandle = AHandle;
  m->Msg.Msg = static_cast<uint32_t>(uMsg);
  m->Msg.WParam = WParam;
  m->Msg.LParam = LParam;
  m->Deleter = Deleter;
  {
    TKoxLockGuard lock(FCritSect);
    FMessages.push_back(std::move(m));
  }
  FEvent->SetEvent();
  return true;
}

void TMessagingSystem::UnRegister(uintptr_t AHandle) {
  std::vector<std::unique_ptr<TMessagingObject>> dropped;
  {
    TKoxLockGuard lock(FCritSect);
    for (auto it = FWindows.begin(); it != FWindows.end(); ++it) {
      if (it->Handle == AHandle) {
        FWindows.erase(it);
        break;
      }
    }
    // Queued messages go now, so an object later made at the same address
    // never receives them.
    auto sweep = [&](std::deque<std::unique_ptr<TMessagingObject>>& q) {
      for (auto it = q.begin(); it != q.end();) {
        if (*it && (*it)->WindowHandle == AHandle) {
          dropped.push_back(std::move(*it));
          it = q.erase(it);
        } else {
          ++it;
        }
      }
    };
    sweep(FMessages);
    sweep(Msgs);
  }
  for (auto& m : dropped) m->Drop();
}

bool TMessagingSystem::HandleMessage(uintptr_t AHandle, const TMessage& Message) {
  TMessage local = Message;
  TMessageHandler handler;
  {
    TKoxLockGuard lock(FCritSect);
    if (TKoWindowItem* w = FindWindow(AHandle)) {
      for (auto& item : w->Handlers) {
        if (static_cast<uint32_t>(item.Msg) == Message.Msg) {
          handler = item.Handler;
          break;
        }
      }
    }
  }
  // Called without the lock: a handler may post, register and unregister.
  if (!handler) return false;
  handler(local);
  return true;
}

void TMessagingSystem::CallHandleMessage() {
  for (;;) {
    if (Terminated()) return;
    std::unique_ptr<TMessagingObject> m;
    {
      TKoxLockGuard lock(FCritSect);
      if (Msgs.empty()) return;
      m = std::move(Msgs.front());
      Msgs.pop_front();
    }
    bool delivered = false;
    try {
      delivered = HandleMessage(m->WindowHandle, m->Msg);
    } catch (const std::exception& e) {
      // One failing handler must not end the dispatcher.
      std::fprintf(stderr, "kelvora: message %u handler raised: %s\n", m->Msg.Msg, e.what());
      delivered = true;
    } catch (...) {
      std::fprintf(stderr, "kelvora: message %u handler raised\n", m->Msg.Msg);
      delivered = true;
    }
    if (!delivered) m->Drop();
  }
}

void TMessagingSystem::Execute() {
  SetName();
  for (;;) {
    TWaitResult r = FEvent->WaitFor(INFINITE);
    if (Terminated()) return;
    if (r == wrSignaled) {
      {
        TKoxLockGuard lock(FCritSect);
        FEvent->ResetEvent();
        for (auto& m : FMessages) Msgs.push_back(std::move(m));
        FMessages.clear();
      }
      if (Terminated()) return;  // the destructor drops what is left
      Synchronize([this] { CallHandleMessage(); });
      std::vector<std::unique_ptr<TMessagingObject>> left;
      {
        TKoxLockGuard lock(FCritSect);
        for (auto& m : Msgs) left.push_back(std::move(m));
        Msgs.clear();
      }
      for (auto& m : left)
        if (m) m->Drop();
    }
    if (r != wrSignaled || Terminated()) return;
  }
}

void fmxZkoMessages_Startup() {
  if (!KoMessages) {
    KoMessages = new TMessagingSystem();
    StartThread(KoMessages);
  }
}

void fmxZkoMessages_Shutdown() {
  TMessagingSystem* messages = KoMessages;
  KoMessages = nullptr;
  delete messages;
}

}  // namespace kelvora
