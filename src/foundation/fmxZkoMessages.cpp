/*
 * Carries messages from any thread to handlers on the main thread. A post is queued in FMessages
 * and signals FEvent; the dispatcher in Execute moves the queue to Msgs and has the main thread
 * run CallHandleMessage, which finds and runs each handler through HandleMessage. FCritSect guards
 * the queues, the handler table and FRunning, while handlers and payload deleters are called after
 * it is released. Start-up installs the system in KoMessages; shut-down takes it out first and
 * then closes it.
 */
#include "foundation/fmxZkoMessages.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "rtl/Mutex.h"

namespace kelvora {

TKoMessagesRef KoMessages;

namespace {

// What KoMessages-> reaches while no system runs: closed, never started.
std::shared_ptr<TMessagingSystem> ClosedSystem() {
  static TMessagingSystem* closed = [] {
    auto* m = new TMessagingSystem();
    m->Close();
    return m;
  }();  // lives to process exit: posters may come late
  return std::shared_ptr<TMessagingSystem>(closed, [](TMessagingSystem*) {});
}

}  // namespace

TKoMessagesRef::TUse TKoMessagesRef::operator->() const {
  std::shared_ptr<TMessagingSystem> system = Get();
  return TUse(system ? std::move(system) : ClosedSystem());
}

std::shared_ptr<TMessagingSystem> TKoMessagesRef::Get() const {
  TKoxMutexLock lock(FLock);
  return FSystem;
}

std::shared_ptr<TMessagingSystem> TKoMessagesRef::Exchange(std::shared_ptr<TMessagingSystem> System) {
  TKoxMutexLock lock(FLock);
  // The swap leaves the old system in the parameter, which goes back to the caller, so its
  // destructor, which waits for a thread, does not run under FLock.
  FSystem.swap(System);
  return System;
}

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
  Close();
  // Event only borrows FEvent, which is destroyed before the base class part, so it must not stay
  // behind pointing at it.
  Event = nullptr;
}

void TMessagingSystem::Close() {
  // Terminate comes before SetEvent so that Execute, once woken, sees the flag and leaves; after
  // WaitFor no dispatcher moves messages between the queues during the clean-up below.
  Terminate();
  FEvent->SetEvent();
  WaitFor();
  std::deque<std::unique_ptr<TMessagingObject>> undelivered;
  std::vector<TKoWindowItem> windows;  // handlers die outside the lock
  {
    TKoxLockGuard lock(FCritSect);
    FClosed = true;
    undelivered.swap(FMessages);
    for (auto& m : Msgs) undelivered.push_back(std::move(m));
    Msgs.clear();
    windows.swap(FWindows);
  }
  for (auto& m : undelivered)
    if (m) m->Drop();
}

bool TMessagingSystem::Closed() const {
  TKoxLockGuard lock(FCritSect);
  return FClosed;
}

TMessagingSystem::TKoWindowItem* TMessagingSystem::FindWindow(uintptr_t AHandle) {
  for (auto& w : FWindows)
    if (w.Handle == AHandle) return &w;
  return nullptr;
}

bool TMessagingSystem::RegisterMessageHandler(uintptr_t AHandle, int uMsg, TMessageHandler Handler) {
  TKoxLockGuard lock(FCritSect);
  if (FClosed) return false;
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
    if (!FClosed) {
      FMessages.push_back(std::move(m));
      // Signalled under the same lock in which Execute resets the event and empties FMessages, so
      // a post cannot have its signal wiped while its message stays behind.
      FEvent->SetEvent();
      return true;
    }
  }
  m->Drop();
  return false;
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
  // Handlers run on the main thread: there a handler of AHandle in progress
  // is the caller's own.
  if (!TThread::IsMainThread()) {
    KoxWaitUntil(
        [&] {
          TKoxLockGuard lock(FCritSect);
          return std::find(FRunning.begin(), FRunning.end(), AHandle) == FRunning.end();
        },
        INFINITE);
  }
}

bool TMessagingSystem::HandleMessage(uintptr_t AHandle, const TMessage& Message) {
  TMessage local = Message;
  TMessageHandler handler;
  {
    TKoxLockGuard lock(FCritSect);
    if (TKoWindowItem* w = FindWindow(AHandle)) {
      for (auto& item : w->Handlers) {
        if (static_cast<uint32_t>(item.Msg) == Message.Msg) {
          // A copy, since the handler may unregister its own object and so destroy the stored one
          // while it runs. With two handlers for id 7, the one registered first is taken and the
          // other is not called.
          handler = item.Handler;
          break;
        }
      }
    }
    if (!handler) return false;
    // Entered under the same lock as the look-up: UnRegister either removes the handler before it
    // is found here or sees the handle in FRunning and waits.
    FRunning.push_back(AHandle);
  }
  // Called without the lock: a handler may post, register and unregister.
  struct TDone {
    TMessagingSystem* Self;
    uintptr_t Handle;
    ~TDone() {
      {
        TKoxLockGuard lock(Self->FCritSect);
        // Runs on a throw as well, and erases one entry only: when handlers of the same handle are
        // nested, the handle is listed once for each.
        Self->FRunning.erase(std::find(Self->FRunning.begin(), Self->FRunning.end(), Handle));
      }
      KoxWakeWaiters();  // workers in UnRegister
    }
  } done{this, AHandle};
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
      // Taken one at a time, so that a handler which unregisters an object can still sweep that
      // object's later messages out of Msgs.
      m = std::move(Msgs.front());
      Msgs.pop_front();
    }
    bool delivered = false;
    try {
      delivered = HandleMessage(m->WindowHandle, m->Msg);
    } catch (const std::exception& e) {
      // One failing handler must not end the dispatcher.
      std::fprintf(stderr, "kelvora: message %u handler raised: %s\n", m->Msg.Msg, e.what());
      // The handler did start, so the payload counts as its own; dropping it here could free it
      // twice.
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
        // Msgs is empty here after a full run; messages remain when CallHandleMessage stopped
        // early on Terminated.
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
  if (KoMessages) return;
  auto messages = std::make_shared<TMessagingSystem>();
  StartThread(messages.get());
  KoMessages.Exchange(std::move(messages));
}

void fmxZkoMessages_Shutdown() {
  std::shared_ptr<TMessagingSystem> messages = KoMessages.Exchange(nullptr);
  if (messages) messages->Close();
  // A poster still inside a call holds the object; the last holder frees it.
}

}  // namespace kelvora
