// The HTTP/RTSP client's handles and process-wide state: opening, connecting
// (several sockets in parallel) and closing a handle one level at a time, the
// pool of open connections, the per-host table with its lock and connection
// limit, the name cache and the 60-second sweep of idle connections.
//
// A handle belongs to the thread that opened it. The process-wide lists are
// shared by all threads, each behind its own lock, taken in one order only:
// a host lock, then the pool lock, then the host-table lock (the name cache's
// lock is never held with another). Another thread stops a handle only
// through its abort signal (KoInternetAbort), which wakes every wait of the
// handle (connect, send, receive) at once; so does a stop (Terminate) of
// the worker thread that waits.
#pragma once

#include <netinet/in.h>

#include <string>

#include "net/fmxZkoInetTypes.h"

namespace kelvora {

// Package start-up and shut-down: the lists, and the sweep timer.
void fmxZkoInet_Startup();
void fmxZkoInet_Shutdown();

// ---- handle life ----

// A new handle: Proxy "host:port" (a port that is not a number gives 0,
// which connects to port 80 of the proxy; no ":" gives 8080), medium
// profile, level 1.
PInet KoInternetOpen(const char* Agent, Cardinal AccessType, const char* Proxy, const char* ProxyBypass,
                     Cardinal Flags);
// Sets the target (Service 3 HTTP, 4 RTSP) and connects. Result the handle,
// or nil when no connection could be made (the handle stays at level 1).
PInet KoInternetConnect(PInet Handle, const std::string& ServerName, Word ServerPort, const char* UserName,
                        const char* Password, Cardinal Service, Cardinal Flags = 0, uintptr_t Context = 0);
// Closes one level (4 reply read, 3 request, 2 connected, 1 opened); at
// level 1 the connection goes idle into the pool (or is closed when it must
// not be kept) and the handle is freed and set to nil. False for nil.
bool KoInternetCloseHandle(PInet& Handle);
// Frees the record; the variable becomes nil.
void KoFreeConnect(PInet& Handle);

// ---- abort ----

// Raises the handle's abort signal: every wait of the handle ends at once
// with failure, now and later. Only for a handle known to be alive; a
// thread that may outlive the handle keeps KoInternetAbortRef instead.
void KoInternetAbort(PInet Handle);
TKoInetAbortRef KoInternetAbortRef(PInet Handle);
bool KoInternetAborted(PInet Handle);

// ---- connections ----

// Gives the handle a connected socket: its own, an idle pooled one to the
// same peer, or new ones connected in parallel (the spare ones go idle into
// the pool). Serialised per origin host by the host lock.
[[nodiscard]] bool KoSetConnect(PInet Handle);
// Sends the whole text, reconnecting a direct connection after a failed
// send. Result the byte count, or -1.
[[nodiscard]] Integer KoSendSocket(PInet Handle, const std::string& Text);
// False at once when aborted; else KoSendSocket, True unless it failed.
[[nodiscard]] bool SendRequest(PInet Handle, const std::string& Text);

// Closes the socket and drops its pool entry; the variable becomes -1.
void KoCloseSocket(TKoSocket& Socket);
// Closes the socket only (no pool change); the variable becomes -1.
bool KoOnlyCloseSocket(TKoSocket& Socket);
// KoOnlyCloseSocket of its socket, then KoFreeConnect. False for nil.
bool KoRemoveSocket(PInet& Handle);
TKoSocket KoOpenSocket(Integer Family, Integer Type, Integer Protocol);
// Connects an already created socket (for the streaming threads): TimeOut 0
// a plain blocking connect, else a connect bounded by TimeOut ms. The
// socket's blocking mode is restored in every case.
[[nodiscard]] bool KoCreateSocket(TKoSocket& Socket, const sockaddr_in& Addr, Cardinal TimeOut);
// The IPv4 address of a host name or dotted address; s_addr 0 when it does
// not resolve. Only successful look-ups are cached (for the process's life).
in_addr KoLookupName(const std::string& Host);

// ---- host table and limits ----

bool LoadHostProperty(PInet Handle);
void SaveHostProperty(PInet Handle);
Integer GetHostMaxConnectCount(PInet Handle);
// The host's limit minus the live connections (same proxy, and same origin
// or receiver host and port). May be 0 or negative.
Integer GetAllowedNumberConnections(PInet Handle);
// Pooled connections (live or idle, active within 10000 ms) to the handle's
// proxy and origin.
Integer GetHostConnectCount(PInet Handle);
// Waits in 1000 ms steps, sweeping, until the host is below its limit; ends
// early (False) when the handle is aborted or the application terminates.
bool CheckMaxConnect(PInet Handle);
// After a 503 "many connections": the host's limit and the handle's
// parallel-connect count become max(1, cOPEN_CONNECT div 2).
void DecreaseMaxConnect(PInet Handle);
// Closes every idle pooled connection of the handle's proxy and origin or
// receiver.
void CloseAllFreeHostConnect(PInet Handle);
// The pool entry of the handle's socket takes the handle's LastUpdate.
void UpdatePInet(PInet Handle);
// Closes idle pooled connections unused for more than 10000 ms.
void FreeTimeOutSocketList();
void UpdateSocketList();
// Kept for the request code's calls; they adapt nothing.
inline void UpdateWaitConnect(PInet, Int64) {}
inline void UpdateWaitSend(PInet, Int64) {}
inline void UpdateWaitRecv(PInet, Int64) {}

// ---- waits of a handle (used by the request modules) ----

enum class TKoWaitResult { Ready, TimedOut, Aborted, Failed };
// Waits until the handle's socket has one of Events (POLLIN / POLLOUT), the
// deadline (KoxGetTickCount ms) passes, or the handle is aborted.
TKoWaitResult KoWaitSocket(PInet Handle, short Events, Int64 Deadline);
// The pool entry of the handle's socket records that a CONNECT tunnel to
// Target is open on it.
void KoPoolSetTunnel(PInet Handle, const std::string& Target);

// ---- for tests ----

// Idle and live pooled connections of an origin host and port.
Integer KoPoolCount(const std::string& OriginHost, Word OriginPort, bool Used);
// The host entry's connection limit, -1 without an entry.
Integer KoHostMaxConnect(const std::string& OriginHost, Word OriginPort);
// Forgets every pooled connection, host entry and cached name.
void KoInetResetForTests();

}  // namespace kelvora
