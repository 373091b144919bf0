/*
 * Finds a compiled-in resource by scanning the table in order; the first entry matching both name
 * and type wins.
 */
#include "rtl/Resources.h"

#include <strings.h>

namespace kelvora {

// Made at build time from resources/ (see resources/CMakeLists.txt).
extern const TKoxResource KoxPackageResources[];
extern const size_t KoxPackageResourceCount;

const TKoxResource* KoxFindResource(const std::string& Name, const std::string& Type) {
  for (size_t i = 0; i < KoxPackageResourceCount; ++i) {
    const TKoxResource& r = KoxPackageResources[i];
    // The result points into the table, so callers must not free it.
    if (strcasecmp(r.Name, Name.c_str()) == 0 && strcasecmp(r.Type, Type.c_str()) == 0) return &r;
  }
  return nullptr;
}

}  // namespace kelvora
