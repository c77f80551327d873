/* A library at the gamma library's place without its entry point. */
#include <stdint.h>

__attribute__((visibility("default"))) int32_t SomethingElse(int32_t channel) { return channel; }
