// The store file's path (store_file.h).
#include "persistent/store_file.h"

#include "internal_hooks.h"

namespace {

constexpr char kFixedStorePath[] = "/data/halvorin/HalvorinPersistentData";

}  // namespace

namespace zarn {

const char* persistentStorePath() {
    const char* redirected = hooks::persistentStorePathOverride();
    return redirected != nullptr ? redirected : kFixedStorePath;
}

}  // namespace zarn
