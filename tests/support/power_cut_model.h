// What a disk keeps of a file's unsynced writes when the power goes, for the
// power-cut layer of tests (power_cut_layer.h): the changes made to a file since its last sync,
// and the seeded choice among all of them, none, a prefix, or a prefix whose
// tail is garbage (random bytes, or zeros where the file grew but its blocks
// were never written).
#ifndef ZARN_TEST_POWER_CUT_MODEL_H
#define ZARN_TEST_POWER_CUT_MODEL_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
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
// all, none, a prefix, a prefix ending in random bytes, or one ending in
// zeros.
inline std::string contentAtCut(const std::string& durable, const std::vector<PendingChange>& pending,
                                CutRandom& random) {
    size_t units = pendingUnits(pending);
    switch (random.next() % 5) {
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

// Puts back at path a file that a cut undoes the loss of.
inline bool restoreFile(const std::string& path, const std::string& content, mode_t mode) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = writeWholeFile(fd, content) && ::fchmod(fd, mode) == 0;
    return ::close(fd) == 0 && ok;
}

// The device and inode of the directory that holds path.
inline bool directoryOf(const char* path, struct stat* st) {
    std::string name = path;
    size_t slash = name.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    return ::stat(directory.c_str(), st) == 0;
}

// The model keeps files by path: a name in a directory the library holds
// open is taken as the path the directory has now. False in *known when that
// path cannot be told.
inline std::string pathAt(int directory, const char* name, bool* known) {
    *known = true;
    if (directory == AT_FDCWD || name[0] == '/') return name;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        *known = false;
        return name;
    }
    std::string path(target, static_cast<size_t>(n));
    return path == "/" ? path + name : path + "/" + name;
}

// A name made, moved or removed in a directory that has not been synced
// since: the directory, the name, and the file it holds.
struct PowerCutName {
    dev_t directoryDevice = 0;
    ino_t directoryInode = 0;
    std::string path;
    ino_t inode = 0;
};

// The disk a power-cut layer stands for: the files written, each with the
// image it holds for sure and the changes made since, the descriptors open
// for writing, and the names (Name: a PowerCutName with what the layer needs
// to undo it) that a cut may yet undo. The layer wraps the table's calls,
// chooses its cut points, and passes the real calls in.
template <class Name>
struct PowerCutDisk {
    struct TrackedFile {
        dev_t device = 0;
        ino_t inode = 0;
        int keep = -1;  // read-write, the layer's own: what the cut writes through
        std::string durable;
        std::vector<PendingChange> pending;
    };

    uint32_t cutAt = 0;
    CutRandom random;
    uint32_t points = 0;
    const char* fault = nullptr;
    std::vector<TrackedFile> files;
    std::map<int, size_t> writers;  // open descriptor: index in files
    std::vector<Name> names;

    void fail(const char* why) {
        if (fault == nullptr) fault = why;
    }
    // Counts a cut point: true when the power goes at it.
    bool passPoint() { return ++points == cutAt; }

    TrackedFile* trackedFile(dev_t device, ino_t inode) {
        for (TrackedFile& file : files) {
            if (file.device == device && file.inode == inode) return &file;
        }
        return nullptr;
    }
    // What the disk holds for sure of the file st is, at path: its durable
    // image when tracked, else what it holds now.
    bool durableContent(const struct stat& st, const char* path, std::string* content) {
        if (TrackedFile* file = trackedFile(st.st_dev, st.st_ino)) {
            *content = file->durable;
            return true;
        }
        return readWholeFile(path, content);
    }
    void closeKept() {
        for (TrackedFile& file : files) {
            if (file.keep >= 0) ::close(file.keep);
        }
    }

    // An open through realOpen(flags, mode) of the file at path: a file
    // created is an undecided name in its directory, and a file opened for
    // writing is tracked from the content it had, which is durable when the
    // layer had not seen it (it was there before the layer started).
    template <class RealOpen>
    int open(const char* path, int flags, mode_t mode, RealOpen realOpen) {
        bool writable = (flags & O_ACCMODE) != O_RDONLY;
        struct stat before{};
        bool existed = ::stat(path, &before) == 0;
        std::string content;
        bool known = existed && trackedFile(before.st_dev, before.st_ino) != nullptr;
        if (writable && existed && !known && S_ISREG(before.st_mode) && !readWholeFile(path, &content)) {
            fail("cannot read a file opened for writing");
        }
        int fd = realOpen(flags, mode);
        if (fd < 0) return fd;
        int savedErrno = errno;
        struct stat st{};
        if (::fstat(fd, &st) != 0) fail("cannot stat an opened file");
        if (!existed) {
            Name made;
            struct stat directory{};
            if (!directoryOf(path, &directory)) fail("cannot stat the directory of a created file");
            made.directoryDevice = directory.st_dev;
            made.directoryInode = directory.st_ino;
            made.path = path;
            made.inode = st.st_ino;
            names.push_back(made);
        }
        if (writable && S_ISREG(st.st_mode)) {
            TrackedFile* file = trackedFile(st.st_dev, st.st_ino);
            if (file == nullptr) {
                TrackedFile added;
                added.device = st.st_dev;
                added.inode = st.st_ino;
                added.durable = existed ? content : std::string();
                added.keep = ::open(path, O_RDWR | O_CLOEXEC);
                if (added.keep < 0) fail("cannot open a written file for the cut");
                files.push_back(std::move(added));
                file = &files.back();
            }
            if (existed && (flags & O_TRUNC) != 0) {
                PendingChange cutShort;
                cutShort.truncate = true;
                file->pending.push_back(cutShort);
            }
            writers[fd] = static_cast<size_t>(file - files.data());
        }
        errno = savedErrno;
        return fd;
    }

    // A write through realWrite, reaching the file at once and kept as a
    // change since the last sync.
    template <class RealWrite>
    ssize_t write(int fd, const void* buffer, size_t size, RealWrite realWrite) {
        auto writer = writers.find(fd);
        if (writer == writers.end()) {
            // Opened by an entry of the table that the layer does not wrap:
            // what it writes would count as durable at once.
            fail("a write to a descriptor the layer did not open");
            return realWrite(fd, buffer, size);
        }
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        int flags = ::fcntl(fd, F_GETFL);
        struct stat st{};
        if (flags >= 0 && (flags & O_APPEND) != 0 && ::fstat(fd, &st) == 0) at = st.st_size;
        if (at < 0 || flags < 0) fail("cannot tell where a write goes");
        ssize_t wrote = realWrite(fd, buffer, size);
        if (wrote > 0) {
            PendingChange change;
            change.offset = at;
            change.bytes.assign(static_cast<const char*>(buffer), static_cast<size_t>(wrote));
            files[writer->second].pending.push_back(std::move(change));
        }
        return wrote;
    }

    // A sync of what st is: a file's content, or the names of a directory,
    // become durable.
    void makeDurable(const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            for (size_t i = 0; i < names.size();) {
                if (names[i].directoryDevice == st.st_dev && names[i].directoryInode == st.st_ino) {
                    names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        } else if (TrackedFile* file = trackedFile(st.st_dev, st.st_ino)) {
            file->durable = settledContent(file->durable, file->pending, SIZE_MAX, Garble::None, random);
            file->pending.clear();
        }
    }

    // The cut: what the disk kept of each file with unsynced changes
    // (contentAtCut) and, latest first, whether each undecided
    // name reached the disk, an undecided one given to undo(name) -> bool;
    // left on disk, then the end of the process.
    template <class Undo>
    [[noreturn]] void cut(Undo undo) {
        bool ok = fault == nullptr;
        for (TrackedFile& file : files) {
            if (file.pending.empty()) continue;
            std::string content = contentAtCut(file.durable, file.pending, random);
            ok = writeWholeFile(file.keep, content) && ok;
        }
        for (size_t i = names.size(); i-- > 0;) {
            if (random.next() % 2 == 0) continue;  // it reached the disk
            ok = undo(names[i]) && ok;
        }
        _exit(ok ? kPowerCutExitStatus : kPowerCutLayerFault);
    }
};

}  // namespace zarn::test

#endif
