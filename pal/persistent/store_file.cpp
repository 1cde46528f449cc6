// The persistent store's file and its in-memory tree: the loader that turns
// the sectioned text file into linked records, the save that writes them back
// in the same grammar, the release of a tree, and the few edits that the
// value operations make to it. Every call to the file system goes through
// the store's table of file operations (store_io.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "errno_restorer.h"
#include "pal.h"
#include "persistent/store_io.h"
#include "persistent/store_tree.h"
#include "unique_block.h"

namespace {

using zarn::PersistentKey;
using zarn::PersistentLink;
using zarn::PersistentSection;
using zarn::PersistentStore;
using zarn::StoreFileOps;

constexpr char kFixedStorePath[] = "/data/halvorin/HalvorinPersistentData";

// A value line is read whole into the line buffer, so no value can be longer
// than the buffer less its terminator; every other line is read in pieces.
constexpr uint32_t kLineBufferSize = 9216;
constexpr int32_t kLongestValue = static_cast<int32_t>(kLineBufferSize) - 1;
constexpr int32_t kPieceSize = 1024;
constexpr uint32_t kLengthBufferSize = 1024;

constexpr size_t kPathBufferSize = zarn::kStorePathBufferSize;

// What a save writes back so that the next load reads it as the same record.
// A section line "[name]" must come whole within one 1023-byte piece; a key
// line "name[length]" with its line feed too, or the value after it would be
// read in pieces. A key with an empty name would be written "[length]",
// which reads as a section.
constexpr size_t kLongestSectionName = kPieceSize - 3;
constexpr size_t kLongestKeyLine = kPieceSize - 2;

// Buffers for the load's reads and the save's writes.
constexpr size_t kReadBufferSize = 4096;
constexpr size_t kWriteBufferSize = 4096;

// A temporary is "<store>.tmp.<pid>.<6 characters>": the writer's process id
// lets a later save recognise the leftovers of a writer that was killed.
constexpr char kTemporaryInfix[] = ".tmp.";

// ---- Lists and records ------------------------------------------------------

void makeEmptyList(PersistentLink* head) {
    head->next = head;
    head->prev = head;
}

void appendToList(PersistentLink* head, PersistentLink* item) {
    item->next = head;
    item->prev = head->prev;
    head->prev->next = item;
    head->prev = item;
}

void unlinkFromList(PersistentLink* item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = nullptr;
    item->prev = nullptr;
}

// A copy of text in a block of exactly its length plus one; size gets that.
char* copyOf(const char* text, uint32_t* size) {
    size_t length = strlen(text);
    if (length >= UINT32_MAX) return nullptr;
    char* copy = static_cast<char*>(palRealMalloc(static_cast<uint32_t>(length + 1)));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, length + 1);
    *size = static_cast<uint32_t>(length + 1);
    return copy;
}

void releaseKey(PersistentKey* key) {
    palRealFree(key->name);
    palRealFree(key->value);
    palRealFree(key);
}

// A key that belongs to no list yet, released unless it is handed over.
using KeyOwner = zarn::UniqueBlock<PersistentKey, releaseKey>;

// A key with its name and no value, in no list.
PersistentKey* newKey(const char* name) {
    zarn::UniqueBlock<PersistentKey> key(static_cast<uint32_t>(sizeof(PersistentKey)));
    if (key.get() == nullptr) return nullptr;
    palMemset(key.get(), 0, sizeof(PersistentKey));
    key.get()->name = copyOf(name, &key.get()->nameSize);
    if (key.get()->name == nullptr) return nullptr;
    return key.release();
}

PersistentSection* newSection(const char* name) {
    zarn::UniqueBlock<PersistentSection> section(static_cast<uint32_t>(sizeof(PersistentSection)));
    if (section.get() == nullptr) return nullptr;
    palMemset(section.get(), 0, sizeof(PersistentSection));
    section.get()->name = copyOf(name, &section.get()->nameSize);
    if (section.get()->name == nullptr) return nullptr;
    makeEmptyList(&section.get()->keys);
    return section.release();
}

// ---- Loading ----------------------------------------------------------------

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value length that a key line announces between its brackets, or -1
// when it announces none that can be used.
//
// The text is taken as far as the 1024-byte length buffer holds it, and read
// like atoi but without its undefined overflow. -1 means "no length" in the
// file; anything below it cannot be a length either, and is treated the same
// way: the key gets an empty value at once and the next line is classified on
// its own. A length above what the line buffer takes is bounded to it: the
// next read then takes the whole value line, as it does for any length longer
// than its line, so a value written with a length that is merely wrong is
// still read, and a value line of more than 9215 bytes keeps its first 9215.
int32_t announcedLength(const char* text) {
    char lengthText[kLengthBufferSize];
    size_t n = strnlen(text, kLengthBufferSize - 1);
    memcpy(lengthText, text, n);
    lengthText[n] = '\0';
    long long number = strtoll(lengthText, nullptr, 10);
    if (number < 0) return -1;
    if (number > kLongestValue) return kLongestValue;
    return static_cast<int32_t>(number);
}

// A key with the empty value that a key line without a usable length gets.
bool giveEmptyValue(PersistentKey* key) {
    key->value = static_cast<char*>(palRealMalloc(1));
    if (key->value == nullptr) return false;
    key->value[0] = '\0';
    key->valueSize = 1;
    return true;
}

// Gives the key the value line's text, less its trailing blanks and line end.
bool giveValue(PersistentKey* key, const char* piece) {
    size_t length = strlen(piece);
    while (length > 0 && isBlankByte(piece[length - 1])) --length;
    // The block's size is kept as files of earlier versions of the store
    // were read: rounded down to 8, with 16 bytes to spare.
    uint32_t capacity = (static_cast<uint32_t>(length + 1) & ~7u) + 16;
    key->value = static_cast<char*>(palRealMalloc(capacity));
    if (key->value == nullptr) return false;
    palMemset(key->value, 0, capacity);
    memcpy(key->value, piece, length);
    key->valueSize = static_cast<uint32_t>(length + 1);
    return true;
}

uint32_t decimalDigits(uint32_t n) {
    uint32_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

// The loader keeps only what the save can write back faithfully, so that the
// getters, the save and the next load all see the same records: a key or a
// section that the save would write as a line read back as something else
// is passed over, as any other line outside the grammar is. That happens
// only to names that a piece read for a long value line carried past what a
// line of their kind can hold, and to a key line with no name before its
// "[". The keys under a section passed over are passed over with it, as keys
// before the first section are, rather than moved into the section before.
bool sectionWritable(const char* name) { return strlen(name) <= kLongestSectionName; }

bool keyWritable(const PersistentKey* key) {
    size_t nameLength = key->nameSize - 1;
    return nameLength > 0 &&
           nameLength + 2 + decimalDigits(key->valueSize - 1) <= kLongestKeyLine;
}

// Puts a key whose value has come into the current section, or releases it.
void placeKey(PersistentSection* current, KeyOwner key) {
    if (current != nullptr && keyWritable(key.get())) appendToList(&current->keys, &key.release()->link);
}

// Reads a descriptor line by line exactly as fgets reads a stream: at most
// size - 1 bytes, up to and including a line feed, terminated; bytes of 0
// are kept, so that the C-string rules stop at them afterwards.
class LineReader {
public:
    enum class Result { Line, End, Error };

    LineReader(const StoreFileOps& ops, int fd) : ops_(ops), fd_(fd) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    Result read(char* line, int32_t size) {
        if (size <= 0) return Result::End;
        size_t room = static_cast<size_t>(size) - 1;
        size_t n = 0;
        while (n < room) {
            if (next_ == end_ && !fill()) break;
            size_t take = end_ - next_ < room - n ? end_ - next_ : room - n;
            const void* feed = memchr(buffer_ + next_, '\n', take);
            if (feed != nullptr) take = static_cast<size_t>(static_cast<const char*>(feed) - (buffer_ + next_)) + 1;
            memcpy(line + n, buffer_ + next_, take);
            next_ += take;
            n += take;
            if (feed != nullptr) break;
        }
        if (failed_) return Result::Error;
        // fgets with room for the terminator alone gives an empty line.
        if (n == 0 && room > 0) return Result::End;
        line[n] = '\0';
        return Result::Line;
    }

private:
    bool fill() {
        if (ended_ || failed_) return false;
        for (;;) {
            ssize_t got = ops_.read(fd_, buffer_, sizeof buffer_);
            if (got > 0) {
                next_ = 0;
                end_ = static_cast<size_t>(got);
                return true;
            }
            if (got == 0) {
                ended_ = true;
                return false;
            }
            if (errno != EINTR) {
                failed_ = true;
                return false;
            }
        }
    }

    const StoreFileOps& ops_;
    int fd_;
    char buffer_[kReadBufferSize];
    size_t next_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

// Reads the whole file into root, an empty list. Every piece is classified
// on its own by the first rule that fits it. A read error fails the load:
// the rest of the file is not the end of it.
int32_t readTree(LineReader& reader, char* line, PersistentStore* root) {
    PersistentSection* current = nullptr;
    // Set by a key line with a usable length, until its value line comes.
    KeyOwner pending;
    int32_t readSize = kPieceSize;
    LineReader::Result result;
    while ((result = reader.read(line, readSize)) == LineReader::Result::Line) {
        char* piece = line;
        readSize = kPieceSize;
        char* open = palStrchr(piece, '[');
        if (piece[0] == '[' && palStrchr(piece, ']') != nullptr) {
            *palStrchr(piece, ']') = '\0';
            if (!sectionWritable(piece + 1)) {
                current = nullptr;
                continue;
            }
            PersistentSection* section = newSection(piece + 1);
            if (section == nullptr) return STATUS_OUT_OF_MEMORY;
            appendToList(&root->sections, &section->link);
            current = section;
        } else if (open != nullptr) {
            *open = '\0';
            if (current == nullptr) continue;
            KeyOwner key(newKey(piece));
            if (key.get() == nullptr) return STATUS_OUT_OF_MEMORY;
            int32_t length = -1;
            if (char* close = palStrchr(open + 1, ']'); close != nullptr) {
                *close = '\0';
                length = announcedLength(open + 1);
            }
            if (length >= 0) {
                pending = std::move(key);
                readSize = length + 1;
            } else {
                pending.reset();
                if (!giveEmptyValue(key.get())) return STATUS_OUT_OF_MEMORY;
                placeKey(current, std::move(key));
            }
        } else if (isBlankByte(piece[0])) {
            // Blank lines, and the line feed left over by an exact-length value.
        } else if (pending.get() != nullptr) {
            if (!giveValue(pending.get(), piece)) return STATUS_OUT_OF_MEMORY;
            placeKey(current, std::move(pending));
        }
    }
    return result == LineReader::Result::End ? STATUS_SUCCESS : STATUS_FILE_OPEN_FAILED;
}

// ---- Saving -----------------------------------------------------------------

// Closes a descriptor through the store's table on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) zarn::storeFileOps().close(fd_);
    }
    int get() const { return fd_; }
    // Closes now: whether the close reported no error.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return zarn::storeFileOps().close(fd) == 0;
    }

private:
    int fd_;
};

// Removes the temporary file on every path that did not rename it into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const char* path) : path_(path) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (created_ && !renamed_) unlink(path_);
    }

    void created() { created_ = true; }
    void renamed() { renamed_ = true; }

private:
    const char* path_;
    bool created_ = false;
    bool renamed_ = false;
};

// Creates "<path>.tmp.<pid>.XXXXXX" next to the store with a name no other file has,
// with the bits a fresh fopen(path, "w") would give the store: 0666 less the
// umask. name receives the path made.
int createTemporary(const StoreFileOps& ops, const char* path, char* name, size_t nameSize) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^
                        (static_cast<uint64_t>(now.tv_sec) << 20) ^
                        (static_cast<uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
        char suffix[7];
        for (char& c : suffix) {
            c = kAlphabet[seed % (sizeof kAlphabet - 1)];
            seed /= (sizeof kAlphabet - 1);
        }
        suffix[6] = '\0';
        if (palSprintf(name, static_cast<uint32_t>(nameSize), "%s%s%ld.%s", path, kTemporaryInfix,
                       static_cast<long>(getpid()), suffix) < 0) {
            return -1;
        }
        int fd = ops.open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Removes the temporaries that writers killed before their rename left
// beside the store. A temporary of a live process, another thread's of this
// one included, is left alone: its writer still renames or removes it.
void removeStaleTemporaries(const char* directory, const char* path) {
    // A sweep that fails is no failure of the save.
    zarn::ErrnoRestorer keepErrno;
    const char* slash = strrchr(path, '/');
    const char* base = slash == nullptr ? path : slash + 1;
    size_t baseLength = strlen(base);
    DIR* dir = opendir(directory);
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strncmp(name, base, baseLength) != 0) continue;
        const char* rest = name + baseLength;
        if (strncmp(rest, kTemporaryInfix, sizeof kTemporaryInfix - 1) != 0) continue;
        rest += sizeof kTemporaryInfix - 1;
        char* end = nullptr;
        long pid = strtol(rest, &end, 10);
        if (end == rest || *end != '.' || strlen(end + 1) != 6 || pid <= 0 || pid > INT_MAX) continue;
        if (pid == static_cast<long>(getpid())) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

// Gathers the file's text and hands it to the table's write a buffer at a
// time; a short write goes on from where it stopped.
class BufferedWriter {
public:
    BufferedWriter(const StoreFileOps& ops, int fd) : ops_(ops), fd_(fd) {}
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    bool put(const char* text) {
        for (size_t length = strlen(text); length > 0;) {
            if (used_ == sizeof buffer_ && !flush()) return false;
            size_t take = sizeof buffer_ - used_ < length ? sizeof buffer_ - used_ : length;
            memcpy(buffer_ + used_, text, take);
            used_ += take;
            text += take;
            length -= take;
        }
        return true;
    }

    bool flush() {
        size_t done = 0;
        while (done < used_) {
            ssize_t wrote = ops_.write(fd_, buffer_ + done, used_ - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            done += static_cast<size_t>(wrote);
        }
        used_ = 0;
        return true;
    }

private:
    const StoreFileOps& ops_;
    int fd_;
    char buffer_[kWriteBufferSize];
    size_t used_ = 0;
};

bool writeTree(BufferedWriter& out, PersistentStore* root) {
    PersistentLink* sections = &root->sections;
    for (PersistentLink* s = sections->next; s != sections; s = s->next) {
        PersistentSection* section = zarn::sectionOf(s);
        if (!out.put("[") || !out.put(section->name) || !out.put("]\n")) return false;
        for (PersistentLink* k = section->keys.next; k != &section->keys; k = k->next) {
            PersistentKey* key = zarn::keyOf(k);
            char length[16];
            palSprintf(length, sizeof length, "[%d]\n", static_cast<int>(palStrlen(key->value)));
            if (!out.put(key->name) || !out.put(length) || !out.put(key->value) || !out.put("\n")) {
                return false;
            }
        }
    }
    return out.flush();
}

// Opens the store for the load, creating it empty when it is missing. Never
// blocks (a FIFO), never creates through a symbolic link, never cuts an
// existing file: O_CREAT comes only with O_EXCL.
int openStore(const StoreFileOps& ops, const char* path) {
    constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ops.open(path, kRead, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ops.open(path, kRead | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Created by a reader beside this one in the meantime; or a link that
    // leads nowhere, which stays refused.
    return ops.open(path, kRead, 0);
}

}  // namespace

namespace zarn {

int32_t loadPersistentData(PersistentStore* root) {
    const StoreFileOps& ops = storeFileOps();
    // The store file comes into being here, at the first operation of any
    // kind; its directory is never created. Only a regular file is read: a
    // device or a FIFO would never end, a directory is no store.
    Descriptor file(openStore(ops, persistentStorePath()));
    if (file.get() < 0) return STATUS_FILE_OPEN_FAILED;
    struct stat st{};
    if (ops.fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_FILE_OPEN_FAILED;
    UniqueBlock<char> line(kLineBufferSize);
    if (line.get() == nullptr) return STATUS_OUT_OF_MEMORY;

    PersistentLink asFilled = root->sections;
    makeEmptyList(&root->sections);
    int32_t status;
    {
        LineReader reader(ops, file.get());
        status = readTree(reader, line.get(), root);
    }
    file.close();
    line.reset();
    if (status != STATUS_SUCCESS) {
        freePersistentData(root);
        root->sections = asFilled;
    }
    return status;
}

// The tree goes to a temporary file beside the store, which is renamed over
// it only when every byte is known to be on disk: a reader, or the next load
// after a power cut, sees the old file or the new one, never a part of one.
// Once the rename has happened every reader sees the new file, so a
// directory sync that fails after it no longer fails the save: at worst a
// power cut brings back the old file whole.
int32_t savePersistentData(PersistentStore* root) {
    // A tree that was never loaded would wipe the store.
    if (root->sections.next == nullptr || root->sections.prev == nullptr) {
        return STATUS_FILE_OPEN_FAILED;
    }
    const StoreFileOps& ops = storeFileOps();
    const char* path = persistentStorePath();
    char directory[kPathBufferSize];
    char temporaryPath[kPathBufferSize];
    if (!directoryOfStore(path, directory, sizeof directory)) return STATUS_FILE_OPEN_FAILED;

    struct stat existing{};
    bool replacing = stat(path, &existing) == 0 && S_ISREG(existing.st_mode);
    removeStaleTemporaries(directory, path);
    TemporaryFile temporary(temporaryPath);
    Descriptor fd(createTemporary(ops, path, temporaryPath, sizeof temporaryPath));
    if (fd.get() < 0) return STATUS_FILE_OPEN_FAILED;
    temporary.created();
    if (replacing) {
        // The store keeps its owner where this process may keep it, and its
        // permission bits always.
        if (existing.st_uid != geteuid() || existing.st_gid != getegid()) {
            if (fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
                // Not allowed to this process: the new file is its own.
            }
        }
        if (fchmod(fd.get(), existing.st_mode & 07777) != 0) return STATUS_FILE_OPEN_FAILED;
    }

    {
        BufferedWriter out(ops, fd.get());
        if (!writeTree(out, root)) return STATUS_FILE_OPEN_FAILED;
    }
    if (ops.fsync(fd.get()) != 0) return STATUS_FILE_OPEN_FAILED;
    // Some file systems report a failed write-back only at the close.
    if (!fd.close()) return STATUS_FILE_OPEN_FAILED;

    // Opened before the rename, so that a directory that cannot be synced
    // fails the save while the old file is still in place.
    Descriptor directoryFd(ops.openDirectory(directory));
    if (directoryFd.get() < 0) return STATUS_FILE_OPEN_FAILED;
    if (ops.rename(temporaryPath, path) != 0) return STATUS_FILE_OPEN_FAILED;
    temporary.renamed();
    if (ops.syncDirectory(directoryFd.get()) != 0) {
        // The new file is what every reader sees; a power cut may still bring
        // back the old one, whole.
    }
    return STATUS_SUCCESS;
}

int32_t freePersistentData(PersistentStore* root) {
    PersistentLink* sections = &root->sections;
    if (sections->next == nullptr || sections->prev == nullptr) return STATUS_SUCCESS;
    while (sections->next != sections) {
        PersistentSection* section = sectionOf(sections->next);
        while (section->keys.next != &section->keys) {
            PersistentKey* key = keyOf(section->keys.next);
            unlinkFromList(&key->link);
            releaseKey(key);
        }
        unlinkFromList(&section->link);
        palRealFree(section->name);
        palRealFree(section);
    }
    return STATUS_SUCCESS;
}

PersistentSection* appendPersistentSection(PersistentStore* root, const char* name) {
    PersistentSection* section = newSection(name);
    if (section != nullptr) appendToList(&root->sections, &section->link);
    return section;
}

PersistentKey* appendPersistentKey(PersistentSection* section, const char* name, const char* value) {
    KeyOwner key(newKey(name));
    if (key.get() == nullptr) return nullptr;
    key.get()->value = copyOf(value, &key.get()->valueSize);
    if (key.get()->value == nullptr) return nullptr;
    appendToList(&section->keys, &key.get()->link);
    return key.release();
}

int32_t replacePersistentValue(PersistentKey* key, const char* value) {
    uint32_t size = 0;
    char* copy = copyOf(value, &size);
    if (copy == nullptr) return STATUS_OUT_OF_MEMORY;
    palRealFree(key->value);
    key->value = copy;
    key->valueSize = size;
    return STATUS_SUCCESS;
}

void removePersistentKey(PersistentKey* key) {
    unlinkFromList(&key->link);
    releaseKey(key);
}

const char* persistentStorePath() {
    const char* redirected = hooks::persistentStorePathOverride();
    return redirected != nullptr ? redirected : kFixedStorePath;
}

}  // namespace zarn
