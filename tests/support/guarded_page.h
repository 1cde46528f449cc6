// The guarded page that the string sweeps and the store's getters place
// their buffers against, so that a function reading or writing past what it
// was given faults there.
#ifndef ZARN_TEST_GUARDED_PAGE_H
#define ZARN_TEST_GUARDED_PAGE_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace zarn::test {

// One writable page followed by an inaccessible one: an object placed with
// tail() ends exactly at the boundary, so touching one byte past it faults.
class GuardedPage {
public:
    GuardedPage() {
        size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        EXPECT_NE(map, MAP_FAILED);
        base_ = static_cast<char*>(map);
        EXPECT_EQ(mprotect(base_ + size_, size_, PROT_NONE), 0);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;
    ~GuardedPage() { munmap(base_, 2 * size_); }

    char* guard() const { return base_ + size_; }
    template <typename T = char>
    T* tail(size_t count) const {
        return reinterpret_cast<T*>(guard()) - count;
    }
    // A string of length bytes of fill whose terminator is the last byte.
    char* tailString(size_t length, char fill) const {
        char* s = tail(length + 1);
        memset(s, fill, length);
        s[length] = '\0';
        return s;
    }

private:
    size_t size_ = 0;
    char* base_ = nullptr;
};

}  // namespace zarn::test

#endif
