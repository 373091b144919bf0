// The result codes, states and small helpers the capture and playback layer
// shares. The graph layer runs over GStreamer, so COM, its apartments, the
// task allocator, quartz.dll's texts and the running object table are not
// here; only the names and values the callers test are kept.
#pragma once

#include <cstdint>

namespace kelvora {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

enum TFilterState : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

enum TPinDirection : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Bytes per row of a DIB: rows run to a 32-bit boundary; 15 bits count as 16.
constexpr int64_t GetDIBLineSize(int32_t BitCount, int32_t Width) {
  const int64_t bits = BitCount == 15 ? 16 : BitCount;
  return ((static_cast<int64_t>(Width) * bits + 31) / 32) * 4;
}

// A positive system error code as a failing result (facility WIN32); zero and
// negative values pass unchanged.
constexpr HRESULT Win32ErrorToHResult(int32_t Error) {
  return Error > 0 ? static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(Error) & 0xFFFFu)) : Error;
}

}  // namespace kelvora
