// The counting and failing behind the fault tables of the library's file
// operations (FileFaults in file_faults.h, LogFaults in log_faults.h): one
// count per kind of call, the nth call of a kind (or every one from the nth
// on) failed with a chosen errno, and transfers cut short. Each table names
// its own kinds and decides which of its entries count as which.
#ifndef ZARN_TEST_CALL_FAULTS_H
#define ZARN_TEST_CALL_FAULTS_H

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "file_ops.h"
#include "internal_hooks.h"

namespace zarn::test {

template <typename Call, int kKinds>
class CallFaults {
public:
    CallFaults(const CallFaults&) = delete;
    CallFaults& operator=(const CallFaults&) = delete;
    ~CallFaults() { hooks::setFileOps(nullptr); }

    // Whether an armed failure has fired since the last failNth.
    bool fired() const { return state().fired; }
    uint32_t calls(Call call) const { return state().calls[static_cast<int>(call)]; }
    // Each read or write passes at most this many bytes (0: no limit).
    void limitTransfers(size_t bytes) { state().transferLimit = bytes; }

protected:
    // Counts from zero, with the table in place for the fault table's
    // lifetime.
    explicit CallFaults(const FileOps& table) {
        state() = State{};
        hooks::setFileOps(&table);
    }

    // The nth call of that kind from now on (1 for the next) fails, and with
    // andAfter every later one too; 0 disarms. With alone, every other kind
    // is disarmed.
    static void arm(Call call, uint32_t nth, int error, bool andAfter, bool alone) {
        State& s = state();
        if (alone) {
            for (uint32_t& at : s.failAt) at = 0;
        }
        const int k = static_cast<int>(call);
        s.failAt[k] = nth == 0 ? 0 : s.calls[k] + nth;
        s.andAfter[k] = andAfter;
        s.error[k] = error;
        s.fired = false;
    }
    // Counts a call of that kind; whether it is to fail, with errno set.
    static bool failing(Call call) {
        State& s = state();
        const int k = static_cast<int>(call);
        uint32_t n = ++s.calls[k];
        if (s.failAt[k] == 0 || n < s.failAt[k] || (n > s.failAt[k] && !s.andAfter[k])) return false;
        s.fired = true;
        errno = s.error[k];
        return true;
    }
    static int errorOf(Call call) { return state().error[static_cast<int>(call)]; }
    static size_t limited(size_t size) {
        size_t limit = state().transferLimit;
        return limit != 0 && size > limit ? limit : size;
    }

private:
    struct State {
        uint32_t calls[kKinds] = {};
        uint32_t failAt[kKinds] = {};
        bool andAfter[kKinds] = {};
        int error[kKinds] = {};
        bool fired = false;
        size_t transferLimit = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
};

}  // namespace zarn::test

#endif
