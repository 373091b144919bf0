// The suite-wide frame class; everything lives in TKoxBitmapFM.
#include "foundation/fmxZkoBitmap.h"
