// The frame class every video module creates: the framework-bound buffer under
// its suite-wide name. Threads as TKoxBitmapFM.
#pragma once

#include "foundation/fmxZkoBitmapFM.h"

namespace kelvora {

class TKoxBitmap : public TKoxBitmapFM {
public:
  using TKoxBitmapFM::TKoxBitmapFM;
};

}  // namespace kelvora
