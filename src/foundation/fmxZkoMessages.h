// The messaging system: workers post small messages (object, id, two values);
// a dispatcher thread hands them in batches to the main thread, which runs the
// handler the object registered for that id, in posting order.
// Posting, registering and unregistering: any thread. Handlers: main thread.
// Lock order: FCritSect, then the main thread's queue lock (Synchronize is
// never called with FCritSect held).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Mutex.h"
#include "rtl/SyncObjs.h"

namespace kelvora {

// The window message record; WParam and LParam are pointer-sized so that heap
// payloads fit.
struct TMessage {
  uint32_t Msg = 0;
  intptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};

using TMessageHandler = std::function<void(TMessage& Message)>;

// Frees a message's heap payload when the message is dropped undelivered (its
// object unregistered, no handler, shut-down). A delivered message's payload
// belongs to the handler.
using TKoPayloadDeleter = void (*)(intptr_t WParam, intptr_t LParam);

// Deleter for an LParam made with `new T`.
template <class T>
void KoxDeleteLParam(intptr_t, intptr_t LParam) {
  delete reinterpret_cast<T*>(LParam);
}

class TMessagingObject : public TObject {
public:
  uintptr_t WindowHandle = 0;
  TMessage Msg;
  TKoPayloadDeleter Deleter = nullptr;

  void Assign(const TMessagingObject& Source) {
    WindowHandle = Source.WindowHandle;
    Msg = Source.Msg;
    Deleter = Source.Deleter;
  }
  // Frees the payload of a message that will not be delivered.
  void Drop();
};

class TMessagingSystem : public TKoBaseThread {
public:
  TMessagingSystem();
  ~TMessagingSystem() override;

  bool RegisterMessageHandler(uintptr_t AHandle, int uMsg, TMessageHandler Handler);
  bool RegisterMessageHandler2(const TObject* AObject, int uMsg, TMessageHandler Handler) {
    return RegisterMessageHandler(reinterpret_cast<uintptr_t>(AObject), uMsg, std::move(Handler));
  }
  bool PostMessage(uintptr_t AHandle, int uMsg, intptr_t WParam, intptr_t LParam,
                   TKoPayloadDeleter Deleter = nullptr);
  bool PostMessage2(const TObject* AObject, int uMsg, intptr_t WParam, intptr_t LParam,
                    TKoPayloadDeleter Deleter = nullptr) {
    return PostMessage(reinterpret_cast<uintptr_t>(AObject), uMsg, WParam, LParam, Deleter);
  }
  // Removes every handler of AHandle and drops its queued messages at once.
  // When it returns, no handler of AHandle runs or is running, except when
  // called from inside that handler: off the main thread it waits for a
  // handler of AHandle in progress (so that handler must not wait for the
  // unregistering thread).
  void UnRegister(uintptr_t AHandle);
  void UnRegister2(const TObject* AObject) { UnRegister(reinterpret_cast<uintptr_t>(AObject)); }

  // Delivers one message on the main thread; returns whether a handler ran.
  bool HandleMessage(uintptr_t AHandle, const TMessage& Message);

  // Stops the dispatcher (serving the main thread's queue while it waits),
  // frees what is queued undelivered and closes the system: later posts free
  // their payload at once and return false, registrations are refused.
  // Idempotent; the destructor runs it too.
  void Close();
  bool Closed() const;

protected:
  void Execute() override;
  void CallHandleMessage();

private:
  struct TKoDictItem {
    int Msg;
    TMessageHandler Handler;
  };
  struct TKoWindowItem {
    uintptr_t Handle;
    std::vector<TKoDictItem> Handlers;  // in registration order
  };

  TKoWindowItem* FindWindow(uintptr_t AHandle) KOX_REQUIRES(FCritSect);

  mutable TCriticalSection FCritSect;
  bool FClosed KOX_GUARDED_BY(FCritSect) = false;
  // Handles whose handler runs now.
  std::vector<uintptr_t> FRunning KOX_GUARDED_BY(FCritSect);
  std::vector<TKoWindowItem> FWindows KOX_GUARDED_BY(FCritSect);
  std::deque<std::unique_ptr<TMessagingObject>> FMessages KOX_GUARDED_BY(FCritSect);
  // The batch being delivered.
  std::deque<std::unique_ptr<TMessagingObject>> Msgs KOX_GUARDED_BY(FCritSect);
  std::unique_ptr<TEvent> FEvent;
};

// The process-wide messaging system, held so that it stays valid while it is
// used: `KoMessages->PostMessage2(...)` keeps the system alive for the whole
// call, also when shut-down runs meanwhile; after shut-down (and before
// start-up) the same call reaches a closed system that frees the payload and
// returns false, never a freed object. `if (KoMessages)` tells whether the
// package's system is running. Any thread.
class TKoMessagesRef {
public:
  // Keeps the system alive until the end of the full expression.
  class TUse {
  public:
    explicit TUse(std::shared_ptr<TMessagingSystem> System) : FSystem(std::move(System)) {}
    TMessagingSystem* operator->() const { return FSystem.get(); }

  private:
    std::shared_ptr<TMessagingSystem> FSystem;
  };

  constexpr TKoMessagesRef() = default;
  TKoMessagesRef(const TKoMessagesRef&) = delete;
  TKoMessagesRef& operator=(const TKoMessagesRef&) = delete;

  TUse operator->() const;
  explicit operator bool() const { return Get() != nullptr; }
  friend bool operator==(const TKoMessagesRef& Ref, std::nullptr_t) { return !Ref; }
  // The running system, nil when there is none.
  std::shared_ptr<TMessagingSystem> Get() const;
  // Start-up and shut-down: installs System, returns the one it replaces.
  std::shared_ptr<TMessagingSystem> Exchange(std::shared_ptr<TMessagingSystem> System);

private:
  mutable TKoxMutex FLock;
  std::shared_ptr<TMessagingSystem> FSystem KOX_GUARDED_BY(FLock);
};

extern TKoMessagesRef KoMessages;

void fmxZkoMessages_Startup();
void fmxZkoMessages_Shutdown();

}  // namespace kelvora
