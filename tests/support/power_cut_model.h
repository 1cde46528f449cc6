// What a disk keeps of a file's unsynced writes when the power goes, for the
// power-cut layers of tests (crash_file_ops.h for the store, log_crash_ops.h
// for the runner's log): the changes made to a file since its last sync,
// and the seeded choice among all of them, none, a prefix, or a prefix whose
// tail is garbage (random bytes, or zeros where the file grew but its blocks
// were never written).
#ifndef ZARN_TEST_POWER_CUT_MODEL_H
#define ZARN_TEST_POWER_CUT_MODEL_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

// The exit status of a process whose power was cut.
constexpr int kPowerCutExitStatus = 86;
// ... and of one in which a layer met a call it cannot model, so that the
// test fails instead of judging a state the layer did not make.
constexpr int kPowerCutLayerFault = 87;

// splitmix64: every seed, 0 included, gives a full-period stream.
class CutRandom {
public:
    CutRandom() = default;
    explicit CutRandom(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    uint64_t state_ = 0;
};

// A change to a file's content since its last sync: bytes written at
// offset, or (truncate) the file cut to offset.
struct PendingChange {
    off_t offset = 0;
    std::string bytes;
    bool truncate = false;
};

enum class Garble { None, RandomBytes, Zeros };

// The durable image with the first `keep` units of the changes made (a byte
// written is a unit, a truncation is one); with garble, the tail of the last
// change made (up to 512 bytes of it) is garbage.
inline std::string settledContent(const std::string& durable, const std::vector<PendingChange>& pending,
                                  size_t keep, Garble garble, CutRandom& random) {
    std::string content = durable;
    size_t lastAt = 0;
    size_t lastLength = 0;
    for (const PendingChange& change : pending) {
        if (keep == 0) break;
        if (change.truncate) {
            content.resize(static_cast<size_t>(change.offset));
            --keep;
            continue;
        }
        size_t length = change.bytes.size() < keep ? change.bytes.size() : keep;
        size_t at = static_cast<size_t>(change.offset);
        if (content.size() < at + length) content.resize(at + length, '\0');
        content.replace(at, length, change.bytes, 0, length);
        keep -= length;
        lastAt = at;
        lastLength = length;
    }
    if (garble != Garble::None && lastLength > 0) {
        size_t span = 1 + static_cast<size_t>(random.next() % (lastLength < 512 ? lastLength : 512));
        for (size_t i = lastAt + lastLength - span; i < lastAt + lastLength; ++i) {
            content[i] = garble == Garble::Zeros ? '\0' : static_cast<char>(random.next());
        }
    }
    return content;
}

inline size_t pendingUnits(const std::vector<PendingChange>& pending) {
    size_t units = 0;
    for (const PendingChange& change : pending) units += change.truncate ? 1 : change.bytes.size();
    return units;
}

// What the disk kept of a file with unsynced changes, drawn from random:
// all, none, a prefix, a prefix ending in random bytes, and, withZeros, a
// prefix ending in zeros.
inline std::string contentAtCut(const std::string& durable, const std::vector<PendingChange>& pending,
                                CutRandom& random, bool withZeros) {
    size_t units = pendingUnits(pending);
    switch (random.next() % (withZeros ? 5 : 4)) {
        case 0: return settledContent(durable, pending, SIZE_MAX, Garble::None, random);
        case 1: return durable;
        case 2:
            return settledContent(durable, pending, static_cast<size_t>(random.next() % (units + 1)), Garble::None,
                                  random);
        case 3:
            return settledContent(durable, pending, static_cast<size_t>(random.next() % (units + 1)),
                                  Garble::RandomBytes, random);
        default:
            return settledContent(durable, pending, static_cast<size_t>(random.next() % (units + 1)), Garble::Zeros,
                                  random);
    }
}

inline bool readWholeFile(int fd, std::string* content) {
    content->clear();
    char chunk[65536];
    for (off_t at = 0;;) {
        ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        content->append(chunk, static_cast<size_t>(got));
        at += got;
    }
}

inline bool readWholeFile(const char* path, std::string* content) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = readWholeFile(fd, content);
    ::close(fd);
    return ok;
}

// Makes the file behind fd hold exactly content.
inline bool writeWholeFile(int fd, const std::string& content) {
    if (::ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zarn::test

#endif
