// Run-time library stand-in: the base object, the integer names the suite
// uses, and the exception base. Pure C++; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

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

// Raised by a virtual operation that a class declares but leaves to its
// descendants.
class EAbstractError : public Exception {
public:
  using Exception::Exception;
};

// A caller broke a routine's precondition (the run-time library's Assert).
class EAssertionFailed : public Exception {
public:
  using Exception::Exception;
};

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  // The class name without namespace.
  std::string ClassName() const;

  // Destroys the object the way the run-time library does: BeforeDestruction
  // runs while the object is still whole (every override reachable), then
  // the object is deleted. Objects with an owner are freed by that owner.
  void Free() {
    BeforeDestruction();
    delete this;
  }
  // Free for a pointer that may be nil.
  static void Free(TObject* Obj) {
    if (Obj) Obj->Free();
  }

  // First call after the most-derived constructor has finished (KoxCreate
  // makes it); a thread created not suspended starts here. Overrides call
  // the inherited one.
  virtual void AfterConstruction() {}

protected:
  // Last call before the destructors run; overrides call the inherited one.
  virtual void BeforeDestruction() {}
};

// Frees Obj (when not nil) after setting the variable to nil, so code reached
// from the destruction never sees a half-destroyed object through it.
template <class T>
void FreeAndNil(T*& Obj) {
  T* victim = Obj;
  Obj = nullptr;
  if (victim) victim->Free();
}

// Creates a T and runs its AfterConstruction, as the run-time library's
// constructors do; an AfterConstruction that raises frees the object again.
template <class T, class... Args>
T* KoxCreate(Args&&... A) {
  T* obj = new T(std::forward<Args>(A)...);
  try {
    obj->AfterConstruction();
  } catch (...) {
    delete obj;
    throw;
  }
  return obj;
}

// A unique_ptr deleter that frees through Free, for objects held that way.
struct TKoxFreeDeleter {
  void operator()(TObject* Obj) const { TObject::Free(Obj); }
};

// A set of enumeration values, bit n for ordinal n. N is the number of
// members the enumeration has (at most 64 fit one word: Bits/FromBits);
// ordinals at or above N are never members.
template <class E, unsigned N = 64>
class TSet {
  static_assert(std::is_enum_v<E>);
  static_assert(N > 0);
  static constexpr unsigned kWords = (N + 63) / 64;

public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> Values) {
    for (E v : Values) Include(v);
  }
  constexpr bool Contains(E v) const {
    const unsigned i = Ord(v);
    return i < N && ((FBits[i / 64] >> (i % 64)) & 1u) != 0;
  }
  constexpr TSet& Include(E v) {
    const unsigned i = Ord(v);
    if (i < N) FBits[i / 64] |= uint64_t{1} << (i % 64);
    return *this;
  }
  constexpr TSet& Exclude(E v) {
    const unsigned i = Ord(v);
    if (i < N) FBits[i / 64] &= ~(uint64_t{1} << (i % 64));
    return *this;
  }
  constexpr bool Empty() const {
    for (uint64_t w : FBits)
      if (w) return false;
    return true;
  }
  constexpr uint64_t Bits() const requires(N <= 64) { return FBits[0]; }
  static constexpr TSet FromBits(uint64_t Bits) requires(N <= 64) {
    TSet s;
    s.FBits[0] = N == 64 ? Bits : Bits & ((uint64_t{1} << N) - 1);
    return s;
  }
  constexpr TSet operator+(TSet o) const {
    for (unsigned i = 0; i < kWords; ++i) o.FBits[i] |= FBits[i];
    return o;
  }
  constexpr TSet operator-(TSet o) const {
    for (unsigned i = 0; i < kWords; ++i) o.FBits[i] = FBits[i] & ~o.FBits[i];
    return o;
  }
  constexpr TSet operator*(TSet o) const {
    for (unsigned i = 0; i < kWords; ++i) o.FBits[i] &= FBits[i];
    return o;
  }
  constexpr bool operator==(const TSet&) const = default;

private:
  static constexpr unsigned Ord(E v) {
    return static_cast<unsigned>(static_cast<std::underlying_type_t<E>>(v));
  }
  uint64_t FBits[kWords] = {};
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Demangled, namespace-free name of a dynamic type; used by ClassName.
std::string KoxTypeName(const std::type_info& info);

}  // namespace kelvora
