// Small owners for what library code takes from the platform layer, so that
// every early return releases it.
#ifndef ZARN_PAL_UNIQUE_BLOCK_H
#define ZARN_PAL_UNIQUE_BLOCK_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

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

// Elements from palRealMalloc that grow, keeping the old ones: to twice the
// capacity, or to what is asked when that is more. Unchanged when more
// cannot be had.
template <typename T>
class GrowingBlock {
    static_assert(std::is_trivially_copyable_v<T>, "grown by copying bytes");

public:
    GrowingBlock() = default;
    GrowingBlock(const GrowingBlock&) = delete;
    GrowingBlock& operator=(const GrowingBlock&) = delete;

    T* data() const { return block_.get(); }
    size_t capacity() const { return capacity_; }

    // Room for at least `count` elements in all; false without memory.
    bool reserve(uint64_t count) {
        if (count <= capacity_) return true;
        constexpr uint64_t kMost = UINT32_MAX / sizeof(T);
        uint64_t capacity = count > 2 * uint64_t{capacity_} ? count : 2 * uint64_t{capacity_};
        if (capacity > kMost) capacity = count;
        if (capacity > kMost) return false;
        UniqueBlock<T> grown(static_cast<uint32_t>(capacity * sizeof(T)));
        if (grown.get() == nullptr) return false;
        if (capacity_ != 0) memcpy(grown.get(), block_.get(), capacity_ * sizeof(T));
        block_ = static_cast<UniqueBlock<T>&&>(grown);
        capacity_ = static_cast<size_t>(capacity);
        return true;
    }

private:
    UniqueBlock<T> block_;
    size_t capacity_ = 0;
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
