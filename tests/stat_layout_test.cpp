// The walk tells directories apart by the types of the stat record's own
// fields (zarn::FileIdentity), never by dev_t and ino_t. No Android headers
// are at hand, so a stand-in of 32-bit ARM Android's struct stat, whose
// st_dev and st_ino are 64 bits while its dev_t and ino_t are 32, is checked
// here as it would be compiled there: this file does not compile if the
// identity is cut to 32 bits or built in braces from narrower types.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <type_traits>

#include "tree_walk.h"

namespace {

// The field order and widths of bionic's struct stat on 32-bit ARM.
struct AndroidArm32Stat {
    unsigned long long st_dev;
    unsigned char pad0[4];
    uint32_t truncatedInode;
    unsigned int st_mode;
    unsigned int st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    unsigned long long st_rdev;
    unsigned char pad3[4];
    long long st_size;
    uint32_t st_blksize;
    unsigned long long st_blocks;
    timespec st_atim;
    timespec st_mtim;
    timespec st_ctim;
    unsigned long long st_ino;
};
using AndroidArm32Identity = zarn::FileIdentity<AndroidArm32Stat>;

static_assert(std::is_same_v<decltype(AndroidArm32Identity::device), unsigned long long>);
static_assert(std::is_same_v<decltype(AndroidArm32Identity::inode), unsigned long long>);

constexpr AndroidArm32Stat at(unsigned long long device, unsigned long long inode) {
    AndroidArm32Stat st{};
    st.st_dev = device;
    st.st_ino = inode;
    st.truncatedInode = static_cast<uint32_t>(inode);
    return st;
}

// Two directories whose device or inode numbers differ only above bit 31.
constexpr AndroidArm32Stat kOne = at(0x100000003ULL, 0x200000005ULL);
constexpr AndroidArm32Stat kOtherInode = at(0x100000003ULL, 0x300000005ULL);
constexpr AndroidArm32Stat kOtherDevice = at(0x000000003ULL, 0x200000005ULL);
static_assert(AndroidArm32Identity::of(kOne).isOf(kOne));
static_assert(!AndroidArm32Identity::of(kOne).isOf(kOtherInode));
static_assert(!AndroidArm32Identity::of(kOne).isOf(kOtherDevice));

TEST(FileIdentity, KeepsEveryBitOfTheStatRecordsOwnFields) {
    const AndroidArm32Identity identity = AndroidArm32Identity::of(kOne);
    EXPECT_EQ(identity.device, 0x100000003ULL);
    EXPECT_EQ(identity.inode, 0x200000005ULL);
    EXPECT_FALSE(identity.isOf(kOtherInode));
}

}  // namespace
