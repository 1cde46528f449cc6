// zarn-fpsim: a host program with a simulated sensor engine.
//
// It loads libzarnfpsensortest with dlopen, runs one test through
// zarnFpSensorTest and plays the sensor's engine behind the host request
// function: it answers the flex-id and calibration-data probes and every
// script step as the command line says, records what crossed the interface,
// and reports the status, the unit's bin and the test log. With --units it
// runs a lot of tests in one process, drawing the step bins from a mix, and
// reports what the lot did and whether the process got its descriptors and
// heap back.
//
// By concern: options (the command line), simulator (the engine behind the
// host request function, on the tools' simulated engine), library (dlopen and
// one test through the entry), single_run and lot (the two kinds of run and
// their reports), log_file (the log the library wrote).

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "library.h"
#include "log_file.h"
#include "lot.h"
#include "options.h"
#include "single_run.h"

namespace {

using namespace zarn::fpsim;

int run(const Options& o) {
    if (!o.logDirectory.empty() && !makeDirectories(o.logDirectory)) {
        std::fprintf(stderr, "%s: cannot create log directory %s: %s\n", kProgram,
                     o.logDirectory.c_str(), std::strerror(errno));
        return kExitNoLogDirectory;
    }
    Library lib;
    if (int status = loadLibrary(o, lib); status != kExitPass) return status;
    int status = o.units ? runLot(o, lib) : runOne(o, lib);
    ::dlclose(lib.handle);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parseArguments(argc, argv, options)) {
        case Parsed::Help: return kExitPass;
        case Parsed::Usage: return kExitUsage;
        case Parsed::Run: break;
    }
    return run(options);
}
