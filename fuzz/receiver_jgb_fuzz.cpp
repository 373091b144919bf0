// The receiver pipeline's reader of koetJPEG video blocks, fed untrusted bytes.
#include "receiver_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  kelvora::fuzz::FuzzVideo(Data, Size, kelvora::koetJPEG);
  return 0;
}
