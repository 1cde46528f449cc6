// A host file built with _FILE_OFFSET_BITS=64 alone, whatever the test
// program is built with.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _FILE_OFFSET_BITS 64
#define ZARN_HOST_WALK walkAsOffset64Host
#include "host_walk.h"
