// Parses authentication challenges from a reply head and answers them, as
// the client does after a 401 or 407.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/fmxZkoInetHttp.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view head(reinterpret_cast<const char*>(Data), Size);
  TKoChallenge challenge;
  if (!KoParseChallenge(head, challenge)) return 0;
  TKoxHeaderInfo info;
  info.UserName = "user";
  info.Password = "password";
  info.realm = challenge.realm;
  info.nonce = challenge.nonce;
  info.qop = challenge.qop;
  info.algorithm = challenge.algorithm;
  info.opaque = challenge.opaque;
  const std::string line = KoDigestAuthorization(info, "Authorization", "GET", "/path", "0a4f113b");
  if (line.find('\n') != std::string::npos) __builtin_trap();  // values come from one header line
  (void)KoChallengeParam(head, "realm");
  return 0;
}
