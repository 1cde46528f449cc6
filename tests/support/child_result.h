// A body run in a forked child, for the store's tests that change user or
// mounts: the child's changes end with it, and its answer comes back as text.
#ifndef ZARN_TEST_CHILD_RESULT_H
#define ZARN_TEST_CHILD_RESULT_H

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "forked_child.h"

namespace zarn::test {

// What body returned in a forked child (given 60 s), or why it could not run.
inline std::string resultOfChild(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(out[0]);
        alarm(60);
        writeAll(out[1], body());
        _exit(0);
    }
    close(out[1]);
    std::string result;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(child, nullptr, 0);
    return result;
}

}  // namespace zarn::test

#endif
