// The messaging system: workers post small messages (object, id, two values);
// a dispatcher thread hands them in batches to the main thread, which runs the
// handler the object registered for that id, in posting order.
// Posting, registering and unregistering: any thread. Handlers: main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/fmxZkoType_Threads.h"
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
  void UnRegister(uintptr_t AHandle);
  void UnRegister2(const TObject* AObject) { UnRegister(reinterpret_cast<uintptr_t>(AObject)); }

  // Delivers one message on the main thread; returns whether a handler ran.
  bool HandleMessage(uintptr_t AHandle, const TMessage& Message);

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

  TKoWindowItem* FindWindow(uintptr_t AHandle);

  TCriticalSection FCritSect;
  std::vector<TKoWindowItem> FWindows;                      // guarded by FCritSect
  std::deque<std::unique_ptr<TMessagingObject>> FMessages;  // guarded by FCritSect
  std::deque<std::unique_ptr<TMessagingObject>> Msgs;       // the batch being delivered; guarded by FCritSect
  std::unique_ptr<TEvent> FEvent;
};

// The one messaging system of the process, made by the package start-up.
extern TMessagingSystem* KoMessages;

void fmxZkoMessages_Startup();
void fmxZkoMessages_Shutdown();

}  // namespace kelvora
