# 64-bit x86 Linux against musl instead of glibc: the library alone, to show
# that it needs nothing but a C library (.ci/libc-check.sh runs a C host of
# it on both). clang compiles the C++ sources with musl's headers and the
# C++ headers of LLVM's libc++ (libc++-14-dev), which, unlike libstdc++'s,
# are not configured for glibc; the library uses them for templates and
# constants only, so it links against musl's libc.so and nothing else.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZARN_MUSL_TRIPLE x86_64-linux-musl)
set(ZARN_MUSL_INCLUDE /usr/include/${ZARN_MUSL_TRIPLE})
set(ZARN_MUSL_LIB /usr/lib/${ZARN_MUSL_TRIPLE})
set(ZARN_LIBCXX_INCLUDE /usr/lib/llvm-14/include/c++/v1)
foreach(path ${ZARN_MUSL_INCLUDE}/fts.h ${ZARN_MUSL_LIB}/libc.so ${ZARN_LIBCXX_INCLUDE}/atomic)
    if(NOT EXISTS ${path})
        message(FATAL_ERROR "the musl build needs ${path} (Debian: musl-dev libc++-14-dev)")
    endif()
endforeach()

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZARN_MUSL_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZARN_MUSL_TRIPLE})
# Only the compiler's own headers (stddef.h, the intrinsics) besides musl's.
execute_process(COMMAND clang -print-resource-dir OUTPUT_VARIABLE ZARN_CLANG_RESOURCE_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_C_FLAGS_INIT "-nostdinc -isystem ${ZARN_CLANG_RESOURCE_DIR}/include -isystem ${ZARN_MUSL_INCLUDE}")
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -isystem ${ZARN_LIBCXX_INCLUDE} -isystem ${ZARN_CLANG_RESOURCE_DIR}/include -isystem ${ZARN_MUSL_INCLUDE}")
# No C++ runtime and no start files: a shared library of C functions.
# (-nostdinc among the compile flags and the project's -static-libgcc mean
# nothing to a link without start files or runtime.)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -L${ZARN_MUSL_LIB} -Wno-unused-command-line-argument")
set(CMAKE_C_STANDARD_LIBRARIES "-lc")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lc")
# The compiler checks cannot link a program without start files.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Nothing of the build machine's glibc world may be found.
set(CMAKE_FIND_ROOT_PATH ${ZARN_MUSL_LIB})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
