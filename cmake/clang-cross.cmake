# Shared part of the cross toolchains: clang with lld against Debian's
# multiarch libraries installed on the build machine itself (sysroot /),
# test programs run under qemu-user. A toolchain file sets ZARN_CROSS_TRIPLE,
# ZARN_CROSS_PROCESSOR and ZARN_CROSS_QEMU before including this one.
#
# clang rather than the gcc cross compilers: on Debian bookworm those cannot
# be installed beside g++-multilib, which the 32-bit x86 build needs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZARN_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZARN_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZARN_CROSS_TRIPLE})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")

# Multiarch: headers under /usr/include/<triple>, libraries under
# /usr/lib/<triple>, CMake packages (GoogleTest's) under
# /usr/lib/<triple>/cmake. Nothing of the build machine's own architecture
# may be picked up.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZARN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's loader and libraries are where Debian's multiarch packages put
# them, so the emulator needs no library prefix.
find_program(ZARN_QEMU ${ZARN_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZARN_QEMU})
