// Run-time library stand-in: the base of objects that copy their state with
// Assign. Any thread that owns the objects involved.
#pragma once

#include "rtl/System.h"

namespace kelvora {

// An object whose state can be copied from another (Assign) in either
// direction: Assign asks the source's AssignTo when it does not know the
// source's class.
class TPersistent : public TObject {
public:
  // Copies Source into this object. The default hands over to
  // Source->AssignTo(this); with nothing handling it, EConvertError.
  virtual void Assign(TPersistent* Source);
  // The object that owns this one in a tree of persistent objects, or nil.
  virtual TPersistent* GetOwner() { return nullptr; }

protected:
  // Copies this object into Dest; the default raises EConvertError
  // "Cannot assign a X to a Y".
  virtual void AssignTo(TPersistent* Dest);

private:
  [[noreturn]] void AssignError(TPersistent* Source);
};

}  // namespace kelvora
