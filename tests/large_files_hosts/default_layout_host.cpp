// A host file built without _FILE_OFFSET_BITS or _TIME_BITS, whatever the
// test program is built with.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define ZARN_HOST_WALK walkAsDefaultLayoutHost
#include "host_walk.h"
