// nftw as a host sees it whose file was built with a struct stat of its own:
// each .cpp here picks its layout before any header and defines one walker.
#ifndef ZARN_TEST_HOST_WALK_H
#define ZARN_TEST_HOST_WALK_H

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

struct HostEntry {
    std::string path;
    int type;
    int64_t size;
    int64_t modified;  // seconds since the epoch
};

struct HostWalk {
    int result;
    int error;  // errno after the walk
    std::vector<HostEntry> entries;
};

// 32-bit offsets and time on 32-bit glibc: the library's nftw.
HostWalk walkAsDefaultLayoutHost(const char* root);
// _FILE_OFFSET_BITS=64 alone: nftw64 on 32-bit glibc.
HostWalk walkAsOffset64Host(const char* root);

}  // namespace zarn::test

#endif

#ifdef ZARN_HOST_WALK
#include <sys/stat.h>

#include <cerrno>

#include "pal.h"

namespace {

zarn::test::HostWalk* gWalk = nullptr;

int record(const char* path, const struct stat* st, int type, struct FTW*) {
    gWalk->entries.push_back({path, type, static_cast<int64_t>(st->st_size), static_cast<int64_t>(st->st_mtime)});
    return 0;
}

}  // namespace

zarn::test::HostWalk zarn::test::ZARN_HOST_WALK(const char* root) {
    HostWalk walk{};
    gWalk = &walk;
    errno = 0;
    walk.result = nftw(root, record, 8, PAL_FTW_PHYS);
    walk.error = errno;
    gWalk = nullptr;
    return walk;
}
#endif
