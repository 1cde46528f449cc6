/*
 * Prepares the log's directory, works out the log's path, reads the file back and picks the last
 * verdict and script out of its text. Directory and file name are joined with no slash added, so a
 * given directory has to end in one. parseLog works on text already read, not on a path.
 */
#include "log_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace zarn::fpsim {

bool makeDirectories(const std::string& path) {
    // Each prefix before a slash is made in turn: "a/b/" makes a, then a/b. Starting at 1 skips
    // the empty prefix of an absolute path.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    // A successful stat gives errno no cause, and the caller prints errno on failure.
    if (!S_ISDIR(st.st_mode)) errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
}

std::string logPath(const Options& o) {
    std::string path = o.logDirectory.empty() ? kLibraryDefaultLogDirectory : o.logDirectory;
    path += "ZarSnsrTest";
    if ((o.flags & SNSR_TEST_FLAG_LOG_WITH_SCRIPT_ID) != 0) {
        path += '_';
        // The id is written signed, so 4294967295 becomes -1 in the name.
        path += std::to_string(static_cast<int32_t>(o.scriptId));
    }
    return path + ".log";
}

std::optional<std::string> readWholeFile(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    // An empty file gives an empty string, not nullopt.
    content << in.rdbuf();
    return content.str();
}


LogFacts parseLog(const std::string& log) {
    LogFacts facts;
    std::istringstream lines(log);
    std::string line;
    constexpr std::string_view kEnd = "END PART TESTING, Unit ";
    constexpr std::string_view kBin = ", Bin, ";
    constexpr std::string_view kScript = "Script Type, ";
    constexpr std::string_view kScriptSep = " , ";
    while (std::getline(lines, line)) {
        std::string_view l = line;
        // A step text without a line feed glues onto the END line.
        size_t end = l.rfind(kEnd);
        if (end != std::string_view::npos) {
            size_t at = l.find(kBin, end);
            if (at != std::string_view::npos) {
                facts.bin = std::atoi(line.c_str() + at + kBin.size());
            }
        } else if (l.substr(0, kScript.size()) == kScript) {
            char* end = nullptr;
            long id = std::strtol(line.c_str() + kScript.size(), &end, 10);
            std::string_view rest = end;
            // "Script Type, 7 , abc" gives id 7 and name abc; without the separator after the
            // number, earlier facts stay.
            if (rest.substr(0, kScriptSep.size()) == kScriptSep) {
                facts.scriptId = id;
                facts.scriptName = rest.substr(kScriptSep.size());
            }
        }
    }
    return facts;
}

}  // namespace zarn::fpsim
