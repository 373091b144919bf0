// Preloaded into the programs that run under valgrind. libavcodec loads
// libhwy (through libjxl), whose start-up measures its timer with RDTSCP;
// valgrind 3.19 on a processor without RDTSCP stops the program there with
// SIGILL before any test runs. The measure only tunes libhwy's own
// benchmarks, so it is answered here.
#include <cstdint>

namespace hwy::platform {
uint64_t TimerResolution() { return 1; }
}  // namespace hwy::platform
