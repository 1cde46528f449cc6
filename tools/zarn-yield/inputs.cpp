/*
 * Expands the arguments into one flat list of inputs, reorders the whole list when the order by
 * modification time is asked for, and drops entries that reach a file already listed. The steps
 * depend on their order: duplicates go last, so the entry kept is the first in the final order,
 * not in the order of the arguments. A directory that fails or holds no log leaves a finished
 * message in InputProblems, and the walk goes on with the next argument.
 */
#include "inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

namespace zarn::yield {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Rotated or compressed logs, which are not read: name.log.1, name.log.gz, ...
bool looksRotated(const std::string& name) {
    // The text may stand anywhere in the name, so both a.log.1 and a.log.old.2 match here before
    // the endings are tried.
    if (name.find(".log.") != std::string::npos) return true;
    for (const char* ext : {".gz", ".xz", ".bz2", ".zst", ".lz4", ".Z"}) {
        std::string_view e(ext);
        // The size test keeps a name that is nothing but the ending, such as .gz, from matching.
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

// A bare file name has an empty parent path and gets ".", the same directory as ./name, so the two
// group together.
std::string directoryOf(const std::string& path) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

}  // namespace

// Walks both names in step, comparing digit runs as numbers and other bytes one by one. For st2
// and st10 the runs 2 and 10 have one and two digits, so st2 comes first.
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
            // With leading zeros skipped, the longer run is the larger number. Comparing lengths
            // and then digits needs no conversion, so a run of any length cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
            if (c != 0) return c < 0;
            // Equal numbers: fewer leading zeros first, then go on.
            if (si - i != sj - j) return si - i < sj - j;
            i = ei;
            j = ej;
            continue;
        }
        // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // At least one name is used up here, so a name sorts before its own extensions. Equal names
    // give false, as std::sort requires.
    return a.size() - i < b.size() - j;
}

std::vector<Input> collectInputs(const std::vector<std::string>& arguments, InputOrder order,
                                 InputProblems& problems) {
    namespace fs = std::filesystem;
    std::vector<Input> inputs;
    for (const std::string& argument : arguments) {
        if (argument == "-") {
            inputs.push_back({"-", "", "-"});
            continue;
        }
        std::error_code error;
        // A path that does not exist also gives false here. It is listed as a file, and the
        // failure is reported when the caller opens it.
        if (!fs::is_directory(argument, error)) {
            inputs.push_back({argument, argument, directoryOf(argument)});
            continue;
        }
        std::vector<std::string> found;
        size_t rotated = 0;
        fs::recursive_directory_iterator it(argument, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const fs::directory_entry& entry = *it;
            std::error_code typeError;
            // A separate error code, so that an entry whose type cannot be read is skipped without
            // ending the walk.
            if (!entry.is_regular_file(typeError)) continue;
            if (entry.path().extension() == ".log") {
                found.push_back(entry.path().string());
            } else if (looksRotated(entry.path().filename().string())) {
                ++rotated;
            }
        }
        // A walk that fails part of the way drops the files found so far; the directory then adds
        // no inputs.
        if (error) {
            problems.unreadable.push_back("cannot read directory " + argument + ": " + error.message());
            continue;
        }
        if (found.empty()) {
            problems.empty.push_back(
                argument + ": no *.log file in it" +
                (rotated != 0 ? " (" + std::to_string(rotated) + " rotated or compressed log(s), which are not read)"
                              : std::string()));
            continue;
        }
        // Directory iteration has no defined order, so the sort is what makes the list repeatable.
        std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
        for (std::string& f : found) inputs.push_back({f, f, directoryOf(f)});
    }

    if (order == InputOrder::ModificationTime) {
        std::vector<std::pair<struct timespec, Input>> timed;
        for (Input& in : inputs) {
            struct stat st {};
            int rc = in.path.empty() ? fstat(STDIN_FILENO, &st) : stat(in.path.c_str(), &st);
            // An input whose stat fails gets time zero and so sorts ahead of files dated after
            // 1970.
            struct timespec t = rc == 0 ? st.st_mtim : timespec{0, 0};
            timed.emplace_back(t, std::move(in));
        }
        std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
            return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec < b.first.tv_sec
                                                    : a.first.tv_nsec < b.first.tv_nsec;
        });
        inputs.clear();
        for (auto& [t, in] : timed) inputs.push_back(std::move(in));
    }

    // The same file reached twice is read once, where it came first.
    std::vector<Input> unique;
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    for (Input& in : inputs) {
        struct stat st {};
        // Standard input and files whose stat fails pass unchecked, so the latter still reach the
        // caller's open and its error message.
        if (!in.path.empty() && stat(in.path.c_str(), &st) == 0) {
            // try_emplace leaves an existing entry alone, so it->second is the name under which
            // the file came first.
            auto [it, added] = seen.try_emplace({st.st_dev, st.st_ino}, in.name);
            if (!added) {
                problems.duplicates.push_back(in.name == it->second
                                                  ? in.name + " given more than once; read once"
                                                  : in.name + " is the same file as " + it->second + "; read once");
                continue;
            }
        }
        unique.push_back(std::move(in));
    }
    return unique;
}

}  // namespace zarn::yield
