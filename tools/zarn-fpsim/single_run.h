// One test: run, then reported request by request with the log.
#ifndef ZARN_FPSIM_SINGLE_RUN_H
#define ZARN_FPSIM_SINGLE_RUN_H

#include "library.h"
#include "options.h"

namespace zarn::fpsim {

int runOne(const Options& o, const Library& lib);

}  // namespace zarn::fpsim

#endif
