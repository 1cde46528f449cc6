// What the benchmark programs share: scratch directories on a memory file
// system and on a disk, whole-file reads and writes, and the durable
// replacement of a file that the floors of the store's writes do by hand.
#ifndef ZARN_BENCH_SUPPORT_H
#define ZARN_BENCH_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zarn::bench {

// A fresh directory under base, removed with its files (one level deep, or
// a whole tree when asked) when the program ends.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& base) {
        std::string templ = base + "/zarn-bench-XXXXXX";
        if (mkdtemp(templ.data()) != nullptr) path_ = templ;
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() {
        if (!path_.empty()) removeTree(path_);
    }
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    static void removeTree(const std::string& p) {
        struct stat st{};
        if (lstat(p.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir(p.c_str())) {
                while (dirent* e = readdir(d)) {
                    std::string name = e->d_name;
                    if (name != "." && name != "..") removeTree(p + "/" + name);
                }
                closedir(d);
            }
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }

private:
    std::string path_;
};

// A memory-backed directory where the machine has one, else TMPDIR or /tmp.
inline std::string memoryBase() {
    if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* tmp = getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A directory on a real disk: ZARN_BENCH_DISK_DIR, else /var/tmp.
inline std::string diskBase() {
    const char* dir = getenv("ZARN_BENCH_DISK_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/var/tmp";
}

// A size from the environment, for longer or shorter runs than the default.
inline long environmentCount(const char* name, long fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    long value = strtol(text, nullptr, 10);
    return value > 0 ? value : fallback;
}

inline bool writeWhole(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
}

// The file's bytes with one read: what a reader that needs no tree does.
inline bool readWhole(const std::string& path, std::string* content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    content->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content->size()) {
        ssize_t n = read(fd, content->data() + done, content->size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    content->resize(done);
    return true;
}

// Replaces path with content as durably as the store does: a temporary
// beside it, written, synced, renamed over it, and the directory synced.
inline bool replaceDurably(const std::string& directory, const std::string& path, const std::string& content) {
    std::string temporary = path + ".floor";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (dir >= 0) {
        ok = fsync(dir) == 0 && ok;
        close(dir);
    }
    return ok;
}

}  // namespace zarn::bench

#endif
