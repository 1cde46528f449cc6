// The file-tree walk behind the exported nftw and palDirWalk.
//
// Each directory is opened relative to its parent's descriptor, read whole
// with getdents64 into one buffer the walk reuses, and every entry is
// stat'ed relative to the directory's descriptor (fstatat), so that no call
// resolves a whole path again; then the entries are reported in the order
// the file system listed them, a directory's contents right after it (or,
// depth first, right before it). The walk keeps the descriptors of at most
// kHeldLevels directories open at once; below that depth a directory is
// closed once it is read and its subdirectories are opened by their whole
// path (or, when the walk changes the working directory, by their name).
#ifndef ZARN_PAL_TREE_WALK_H
#define ZARN_PAL_TREE_WALK_H

#include <sys/stat.h>

#include <cstdint>

#include "pal.h"

namespace zarn {

// Which file a stat record describes, in the types of the record's own
// fields: 32-bit ARM Android's struct stat has 64-bit st_dev and st_ino
// beside 32-bit dev_t and ino_t, and an inode cut to fit ino_t could match
// another directory's and end the walk as a cycle.
template <typename Stat>
struct FileIdentity {
    decltype(Stat::st_dev) device;
    decltype(Stat::st_ino) inode;

    static constexpr FileIdentity of(const Stat& st) { return {st.st_dev, st.st_ino}; }
    constexpr bool isOf(const Stat& st) const { return device == st.st_dev && inode == st.st_ino; }
};

// Reports one entry: its whole path and that path's length, its stat record
// (zero-filled for PAL_FTW_NS), its PAL_FTW_* type and its base and level.
// A non-zero result stops the walk and becomes its result.
using TreeWalkVisitor = int (*)(void* context, const char* path, uint32_t pathLength, const struct stat* st,
                                int type, PalFtw* ftw);

// Walks the tree at path with the PAL_FTW_* flags. Never follows a link
// below the root; follows a root that is a link. Returns 0 after a complete
// walk, the visitor's non-zero result, or -1 on error with errno set (a null
// or empty root, a directory cycle, no memory); prints nothing. *walked
// tells whether the walk got as far as the root (false for a null or empty
// root, or no memory to start with).
int walkTree(const char* path, int flags, TreeWalkVisitor visit, void* context, bool* walked);

}  // namespace zarn

#endif
