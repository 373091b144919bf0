// The camera's URL routines, which read URLs typed by users and given by
// cameras: the credentials of the authority, the URL without them, the URL
// masked for events and logs.
#include <string>

#include "camera/fmxZkoCamera.h"
#include "support/fuzz_input.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string url = fuzz::TextOf(Data, Size);
  std::string user, password;
  KoxExtractURLUser(url, user, password);
  const std::string bare = KoxDeleteURLUser(url);
  if (bare.size() > url.size()) __builtin_trap();
  // Nothing is left to take out once the user part is gone.
  std::string again, againPassword;
  KoxExtractURLUser(bare, again, againPassword);
  if (KoxDeleteURLUser(bare) != bare) __builtin_trap();
  (void)KoxMaskURL(url);
  return 0;
}
