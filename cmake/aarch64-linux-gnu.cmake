# 64-bit ARM Linux (the arm64-v8a ABI), cross-built with clang; see clang-cross.cmake.
set(ZARN_CROSS_TRIPLE aarch64-linux-gnu)
set(ZARN_CROSS_PROCESSOR aarch64)
set(ZARN_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
