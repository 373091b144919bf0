// Pull requests from a receiver: the bytes are cut into 25-byte requests as
// the pull-mode server reads them, each parsed and mapped to its data type.
#include <cstdlib>
#include <cstring>

#include "streaming/fmxZkoSenderThread.h"

using namespace kelvora;

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  for (size_t at = 0; at < Size; at += KO_PULL_REQUEST_SIZE) {
    TKoPullRequest r;
    const size_t n = Size - at;
    const bool ok = KoParsePullRequest(Data + at, n, r);
    if (n < static_cast<size_t>(KO_PULL_REQUEST_SIZE)) {
      Check(!ok);
      break;
    }
    Check(r.Name.size() <= 5 && r.Name.find('\0') == std::string::npos);
    Check(ok == !r.Name.empty());
    Check(std::memcmp(&r.Key, Data + at + 21, 4) == 0);
    bool get = false;
    const Word type = KoPullRequestDataType(r.Name, get);
    Check(type == 0 || type == 1 || type == 2 || type == 4 || type == 8 || type == 16);
    Check(type != 0 || !get);
  }
  return 0;
}
