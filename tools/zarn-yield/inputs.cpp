/*
 * Turns path arguments into an ordered list of log inputs and opens them one at a time.
 * collectInputs takes a file as given and walks a directory, sorting its logs by naturalLess; it
 * then drops repeated files by device and inode, and works out the order by modification time
 * beside the given one. A file argument that cannot be read stays in the list until openInput
 * fails on it. Problems are handed back as text for the caller, not printed.
 */
#include "inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

namespace zarn::yield {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Rotated or compressed logs, which are not read: name.log.1, name.log.gz, ...
bool looksRotated(const std::string& name) {
    if (name.find(".log.") != std::string::npos) return true;
    for (const char* ext : {".gz", ".xz", ".bz2", ".zst", ".lz4", ".Z"}) {
        std::string_view e(ext);
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

std::string directoryOf(const std::string& path) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent path, so it gets "." as its directory.
    return parent.empty() ? "." : parent;
}

}  // namespace

// Runs of digits compare by value and other characters by byte, so lot2.log comes before
// lot10.log. The digits are never converted to a number, so a long run cannot overflow. Of two
// equal texts neither is less, as std::sort requires.
bool naturalLess(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            size_t ei = si, ej = sj;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // With leading zeros skipped, the longer run is the larger number; runs of one length
            // compare as text, which is then also their order by value.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
            if (c != 0) return c < 0;
            // Equal numbers: fewer leading zeros first, then go on.
            if (si - i != sj - j) return si - i < sj - j;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // At least one text has run out here: a text sorts before any longer one that starts with it.
    return a.size() - i < b.size() - j;
}

namespace {

const char* typeName(std::filesystem::file_type t) {
    switch (t) {
        case std::filesystem::file_type::fifo: return "a FIFO";
        case std::filesystem::file_type::socket: return "a socket";
        case std::filesystem::file_type::block: return "a block device";
        case std::filesystem::file_type::character: return "a character device";
        case std::filesystem::file_type::directory: return "a directory";
        default: return "not a regular file";
    }
}

const char* modeName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

struct Walk {
    std::vector<std::string> found;
    size_t rotated = 0;
    // Set once a problem has been reported, so that collectInputs does not also call the directory
    // empty of logs.
    bool failed = false;
};

// Every *.log under directory, by the entries' own types: a link is not
// followed, and a directory that cannot be read is named and passed over.
void walk(const std::filesystem::path& directory, Walk& w, InputProblems& problems) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::error_code typeError;
        fs::file_type type = entry.symlink_status(typeError).type();
        if (typeError) continue;
        // Tested before the name, so a directory called x.log is entered and not taken for a log.
        // As links are skipped, they cannot lead the recursion in a circle.
        if (type == fs::file_type::directory) {
            walk(entry.path(), w, problems);
            continue;
        }
        if (type == fs::file_type::symlink) continue;
        if (entry.path().extension() == ".log") {
            if (type == fs::file_type::regular) {
                w.found.push_back(entry.path().string());
            } else {
                problems.unreadable.push_back(entry.path().string() + " is " + typeName(type) + "; not read");
                w.failed = true;
            }
        } else if (type == fs::file_type::regular && looksRotated(entry.path().filename().string())) {
            ++w.rotated;
        }
    }
    // Failing to open the directory and failing to step through it both end up here; logs found
    // before the failure stay in the list.
    if (error) {
        problems.unreadable.push_back("cannot read directory " + directory.string() + ": " + error.message());
        w.failed = true;
    }
}

// The directory a file given as an argument lies in: a link's target's.
std::string ownDirectory(const std::string& argument) {
    namespace fs = std::filesystem;
    fs::path p(argument);
    // The limit ends a cycle of links. A relative target counts from the link's own directory:
    // a/x.log pointing to ../b/y.log becomes b/y.log, so the directory is b.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(p, error)) || error) break;
        fs::path target = fs::read_symlink(p, error);
        if (error) break;
        p = target.is_absolute() ? target : (p.parent_path() / target).lexically_normal();
    }
    return directoryOf(p.string());
}

}  // namespace

std::vector<Input> collectInputs(const std::vector<std::string>& arguments, InputOrder order,
                                 InputProblems& problems, std::vector<Input>* other) {
    namespace fs = std::filesystem;
    std::vector<Input> inputs;
    for (const std::string& argument : arguments) {
        if (argument == "-") {
            inputs.push_back({"-", "", "-"});
            continue;
        }
        std::error_code error;
        // This follows links, so a link to a directory given as an argument is walked, unlike one
        // met inside a walk. A missing path counts as a file here, and the failure shows when it
        // is opened.
        if (!fs::is_directory(argument, error)) {
            inputs.push_back({argument, argument, ownDirectory(argument)});
            continue;
        }
        Walk w;
        walk(argument, w, problems);
        if (w.found.empty()) {
            if (!w.failed) {
                problems.empty.push_back(
                    argument + ": no *.log file in it" +
                    (w.rotated != 0
                         ? " (" + std::to_string(w.rotated) + " rotated or compressed log(s), which are not read)"
                         : std::string()));
            }
            continue;
        }
        std::sort(w.found.begin(), w.found.end(),
                  [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
        for (std::string& f : w.found) inputs.push_back({f, f, directoryOf(f), true});
    }

    // The same file reached twice is read once, where it came first; a
    // file's copies have one modification time, so either order keeps the
    // same one.
    std::vector<Input> unique;
    // Parallel to unique: times[i] belongs to unique[i], so both must grow together, and a skipped
    // duplicate enters neither.
    std::vector<struct timespec> times;
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    for (Input& in : inputs) {
        struct stat st {};
        int rc = in.path.empty() ? fstat(STDIN_FILENO, &st) : stat(in.path.c_str(), &st);
        if (!in.path.empty() && rc == 0) {
            // The map keeps its own copy of the name, which a later duplicate's message needs
            // after the input has been moved away.
            auto [it, added] = seen.try_emplace({st.st_dev, st.st_ino}, in.name);
            if (!added) {
                problems.duplicates.push_back(in.name == it->second
                                                  ? in.name + " given more than once; read once"
                                                  : in.name + " is the same file as " + it->second + "; read once");
                continue;
            }
        }
        // An input whose status cannot be had is kept, with time 0.
        times.push_back(rc == 0 ? st.st_mtim : timespec{0, 0});
        unique.push_back(std::move(in));
    }

    // Positions are sorted instead of the inputs, because the comparison looks up times by
    // original position. The sort is stable, so equal times keep the given order: times 30, 10, 10
    // give 1, 2, 0.
    std::vector<size_t> byTime(unique.size());
    for (size_t i = 0; i < byTime.size(); ++i) byTime[i] = i;
    std::stable_sort(byTime.begin(), byTime.end(), [&](size_t a, size_t b) {
        return times[a].tv_sec != times[b].tv_sec ? times[a].tv_sec < times[b].tv_sec
                                                  : times[a].tv_nsec < times[b].tv_nsec;
    });
    std::vector<Input> timed;
    for (size_t i : byTime) timed.push_back(unique[i]);
    // After the swap timed holds the given order, so other receives whichever order was not asked
    // for.
    if (order == InputOrder::ModificationTime) std::swap(unique, timed);
    if (other != nullptr) *other = std::move(timed);
    return unique;
}

// Returns null with message set when the input cannot be opened or is not a regular file; standard
// input is passed on without that check.
std::FILE* openInput(const Input& input, std::string& message) {
    if (input.path.empty()) return stdin;
    // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
    // A file the walk found is opened as it was listed: one that became a
    // link since is not followed.
    int fd = open(input.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (input.walked ? O_NOFOLLOW : 0));
    if (fd < 0) {
        message = "cannot read " + input.name + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // The type is taken from the open descriptor, not the path, so it is that of the very file
    // that will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        message = input.name + " is " + modeName(st.st_mode) + "; not read";
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode was wanted for the open alone; reads go back to the usual mode.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* in = fdopen(fd, "rb");
    if (in == nullptr) {
        message = "cannot read " + input.name + ": " + std::strerror(errno);
        // The stream owns the descriptor only if fdopen succeeded. The message is built first,
        // since close may change errno.
        close(fd);
    }
    return in;
}

}  // namespace zarn::yield
