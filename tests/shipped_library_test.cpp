// The shipped library from end to end with its real default log directory.
// zarn-fpsim runs it with an empty log directory, so the log goes to
// /data/ZarSnsrTest.log: inside a private mount namespace whose root is a
// fresh tmpfs mirroring the host's top-level directories, with /data a tmpfs
// of its own. Nothing is created or changed under the host's /data, and the
// test works whether or not the machine has one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process_runner.h"
#include "test_support.h"

namespace {

using zarn::test::fileExists;
using zarn::test::ProcessResult;
using zarn::test::readFile;
using zarn::test::runProcess;
using zarn::test::TempDir;

constexpr int kTimeoutSeconds = 120;

// $1 the new root (an empty directory), then the command to run inside it.
// Every top-level entry but /data is mirrored by a recursive bind or a copy
// of the symbolic link; /data is a new empty tmpfs.
constexpr const char* kInNamespace = R"sh(set -e
root=$1; shift
mount -t tmpfs zarn-root "$root"
for entry in /*; do
    name=${entry#/}
    [ "$name" = data ] && continue
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
        mkdir "$root/$name"
        mount --rbind "$entry" "$root/$name"
    fi
done
mkdir "$root/data"
mount -t tmpfs zarn-data "$root/data"
rc=0
chroot "$root" "$@" || rc=$?
echo "@@@ exit $rc"
echo "@@@ data"
ls -A "$root/data"
echo "@@@ log"
cat "$root/data/ZarSnsrTest.log"
)sh";

std::vector<std::string> namespaceCommand() {
    if (geteuid() == 0) return {"unshare", "--mount", "--propagation", "private"};
    return {"unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"};
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
    size_t start = text.find(from);
    if (start == std::string::npos) return "";
    start += from.size();
    size_t end = to.empty() ? text.size() : text.find(to, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(ShippedLibrary, Run_LogsUnderDefaultDataDirectory) {
    TempDir dir;
    std::vector<std::string> probe = namespaceCommand();
    probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs zarn-probe \"$1\"", "sh", dir.path()});
    ProcessResult allowed = runProcess(probe, kTimeoutSeconds);
    ASSERT_FALSE(allowed.timedOut);
    if (allowed.exitCode != 0) {
        GTEST_SKIP() << "no private mount namespace here (needs root or unprivileged user "
                        "namespaces): "
                     << allowed.err;
    }

    const bool hostHadData = fileExists("/data");
    const bool hostHadLog = fileExists("/data/ZarSnsrTest.log");
    const std::string hostLog = hostHadLog ? readFile("/data/ZarSnsrTest.log") : "";

    std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::vector<std::string> argv = namespaceCommand();
    argv.insert(argv.end(), {"sh", "-c", kInNamespace, "sh", root, ZARN_FPSIM_PATH, "--lib",
                             ZARN_LIBRARY_PATH, "--log-dir", "", "--unit", "3"});
    ProcessResult r = runProcess(argv, kTimeoutSeconds);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    std::string report = between(r.out, "", "@@@ exit ");
    EXPECT_EQ(between(r.out, "@@@ exit ", "\n"), "0") << r.out << r.err;
    EXPECT_NE(report.find("bin: 1 (from the END line of the log)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("log: /data/ZarSnsrTest.log\n"), std::string::npos) << report;
    EXPECT_EQ(between(r.out, "@@@ data\n", "@@@ log\n"), "ZarSnsrTest.log\n");

    std::string log = between(r.out, "@@@ log\n", "");
    EXPECT_EQ(log.rfind("Script Type, 6015 , Pex7D4_4816_fdetscr_noStim\n"
                        "START PART TESTING, Unit, 3\n",
                        0),
              0u)
        << log;
    EXPECT_NE(log.find("\nEND PART TESTING, Unit 3, Bin, 1 ,  PASS  \nTest Time, Unit, 3, Time, "),
              std::string::npos)
        << log;
    EXPECT_NE(report.find(log), std::string::npos) << "the tool printed the log it read";

    EXPECT_EQ(fileExists("/data"), hostHadData);
    EXPECT_EQ(fileExists("/data/ZarSnsrTest.log"), hostHadLog);
    if (hostHadLog) {
        EXPECT_EQ(readFile("/data/ZarSnsrTest.log"), hostLog);
    }
}

}  // namespace
