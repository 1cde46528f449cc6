# 32-bit ARM Linux, hard-float, Thumb-2 (Debian's armhf baseline, as
# armeabi-v7a devices run), cross-built with clang; see clang-cross.cmake.
set(ZARN_CROSS_TRIPLE arm-linux-gnueabihf)
set(ZARN_CROSS_PROCESSOR armv7l)
set(ZARN_CROSS_QEMU qemu-arm)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
