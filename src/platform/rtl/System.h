// Run-time library stand-in: the base object, the integer names the suite
// uses, and the exception base. Pure C++; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace kelvora {

using Integer = int32_t;
using Cardinal = uint32_t;
using DWORD = uint32_t;
using Word = uint16_t;
using Byte = uint8_t;
using ShortInt = int8_t;
using SmallInt = int16_t;
using Int64 = int64_t;
using UInt64 = uint64_t;
using NativeInt = intptr_t;
using NativeUInt = uintptr_t;
using Single = float;
using Double = double;
using Extended = double;
using Boolean = bool;

// The base of every exception the run-time library and the suite raise.
class Exception : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
  std::string Message() const { return what(); }
};

class EConvertError : public Exception {
public:
  using Exception::Exception;
};

class EStreamError : public Exception {
public:
  using Exception::Exception;
};

class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

class EListError : public Exception {
public:
  using Exception::Exception;
};

class EThread : public Exception {
public:
  using Exception::Exception;
};

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  // The class name without namespace, as the spec's classes spell it.
  std::string ClassName() const;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Demangled, namespace-free name of a dynamic type; used by ClassName.
std::string KoxTypeName(const std::type_info& info);

}  // namespace kelvora
