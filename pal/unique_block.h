// Small owners for what library code takes from the platform layer, so that
// every early return releases it.
#ifndef ZARN_PAL_UNIQUE_BLOCK_H
#define ZARN_PAL_UNIQUE_BLOCK_H

#include <cstdint>
#include <cstdio>

#include "pal.h"

namespace zarn {

template <typename T>
void releaseBlock(T* block) {
    palRealFree(block);
}

// Owns a block from palRealMalloc and releases it with palRealFree, or with
// Release for a record that owns blocks of its own.
template <typename T = uint8_t, void (*Release)(T*) = releaseBlock<T>>
class UniqueBlock {
public:
    UniqueBlock() = default;
    explicit UniqueBlock(uint32_t bytes) : ptr_(static_cast<T*>(palRealMalloc(bytes))) {}
    explicit UniqueBlock(T* adopt) : ptr_(adopt) {}
    UniqueBlock(const UniqueBlock&) = delete;
    UniqueBlock& operator=(const UniqueBlock&) = delete;
    UniqueBlock(UniqueBlock&& other) noexcept : ptr_(other.release()) {}
    UniqueBlock& operator=(UniqueBlock&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueBlock() { reset(); }

    T* get() const { return ptr_; }
    [[nodiscard]] T* release() {
        T* p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    void reset(T* p = nullptr) {
        if (ptr_ != nullptr) Release(ptr_);
        ptr_ = p;
    }

private:
    T* ptr_ = nullptr;
};

// Owns a stream from palFileOpen and closes it with palFileClose.
class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE* f) : f_(f) {}
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    ~UniqueFile() { reset(); }

    FILE* get() const { return f_; }
    [[nodiscard]] FILE* release() {
        FILE* f = f_;
        f_ = nullptr;
        return f;
    }
    // Closes now and returns palFileClose's result (0 when nothing was open).
    int32_t reset(FILE* f = nullptr) {
        int32_t rc = 0;
        if (f_ != nullptr) rc = palFileClose(f_);
        f_ = f;
        return rc;
    }

private:
    FILE* f_ = nullptr;
};

}  // namespace zarn

#endif
