// Runs a piece of this test program in a forked child with its own standard
// descriptors (a pseudo-terminal, a pipe, files) and brings back what it
// reports, with a deadline: a child that hangs is killed and the test fails.
#ifndef ZARN_TEST_FORKED_CHILD_H
#define ZARN_TEST_FORKED_CHILD_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

namespace zarn::test {

inline long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

inline void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The child's report: "key=value" lines, values without line ends.
using Report = std::map<std::string, std::string>;

inline Report parseReport(const std::string& text) {
    Report report;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
}

// Bytes as two hex digits each, so that any byte survives the report.
inline std::string hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

class ForkedChild {
public:
    // In the child: setup() arranges the descriptors, body() runs and returns
    // the report text, then the child exits without running this program's
    // exit handlers.
    template <typename Setup, typename Body>
    ForkedChild(Setup setup, Body body) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            setup();
            std::string report = body();
            fflush(nullptr);
            writeAll(fds[1], report);
            _exit(0);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return;
        }
        resultFd_ = fds[0];
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (resultFd_ >= 0) close(resultFd_);
    }

    bool started() const { return resultFd_ >= 0; }

    // Collects the report until the child exits. False when it did not finish
    // within timeoutMs (it is killed then) or did not exit normally.
    bool wait(Report* report, int timeoutMs = 5000) {
        if (resultFd_ < 0) return false;
        std::string text;
        long deadline = monotonicMs() + timeoutMs;
        for (;;) {
            long left = deadline - monotonicMs();
            if (left <= 0) return false;
            pollfd p{resultFd_, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char chunk[512];
            ssize_t n = read(resultFd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
        int status = 0;
        pid_t reaped = waitpid(pid_, &status, 0);
        pid_ = -1;
        *report = parseReport(text);
        return reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    int resultFd_ = -1;
};

// A pseudo-terminal pair; the parent keeps both ends, the child gets the
// slave as its descriptor 0.
struct PseudoTerminal {
    int master = -1;
    int slave = -1;
    PseudoTerminal() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) master = slave = -1;
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    bool ok() const { return master >= 0; }

    // For the child's setup: the slave becomes descriptor 0, the rest closes.
    void becomeStdin() const {
        dup2(slave, 0);
        close(slave);
        close(master);
    }

    void type(const std::string& keys) const { writeAll(master, keys); }

    // Everything the terminal sent back (echo) until it stays quiet for quietMs.
    std::string drainOutput(int quietMs = 150) const {
        std::string out;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) return out;
            char chunk[256];
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) return out;
            out.append(chunk, static_cast<size_t>(n));
        }
    }

    // Waits until the local-mode flags of the terminal satisfy pred, that is
    // until the child has applied its mode; false after timeoutMs.
    template <typename Pred>
    bool waitForLocalMode(Pred pred, int timeoutMs = 3000) const {
        long deadline = monotonicMs() + timeoutMs;
        do {
            termios t{};
            if (tcgetattr(slave, &t) == 0 && pred(t.c_lflag)) return true;
            usleep(1000);
        } while (monotonicMs() < deadline);
        return false;
    }
};

// Every field of the terminal settings, for before/after comparisons.
inline std::string describeSettings(const termios& t) {
    std::ostringstream out;
    out << "i" << t.c_iflag << " o" << t.c_oflag << " c" << t.c_cflag << " l" << t.c_lflag
        << " line" << static_cast<int>(t.c_line) << " cc" << hex(t.c_cc, sizeof t.c_cc) << " is"
        << cfgetispeed(&t) << " os" << cfgetospeed(&t);
    return out.str();
}

inline std::string currentSettings(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return "none";
    return describeSettings(t);
}

}  // namespace zarn::test

#endif
