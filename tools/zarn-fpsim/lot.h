// A lot: many tests in one process, with a summary and the process's
// descriptors and heap before and after.
#ifndef ZARN_FPSIM_LOT_H
#define ZARN_FPSIM_LOT_H

#include "library.h"
#include "options.h"

namespace zarn::fpsim {

int runLot(const Options& o, const Library& lib);

}  // namespace zarn::fpsim

#endif
