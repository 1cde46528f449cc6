// The store survives a writer killed at any moment: a child runs setters in a
// loop and is killed with SIGKILL at random times; the file must always load
// and hold the state before or after the setter that was running. Likewise
// when several writers are killed at once, most of them waiting on the
// store's lock and one inside its save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pal.h"
#include "persistent/model/store_tree.h"
#include "test_support.h"

namespace {

using zarn::test::readFile;
using zarn::test::TempDir;
using zarn::test::writeFile;

constexpr const char* kStoreName = "PersistentData";
// The kill section is left open at the end of this text and the next section follows in kTail, so
// keys the setters add must land between the two. Both are compared byte for byte, which also
// shows whether a save disturbed its neighbours.
const std::string kHead = "[fixed]\nname[5]\nfirst\n[kill]\n";
const std::string kTail = "[after]\nz[1]\nz\n";

// Iteration i runs one setter; which one and with what follows from i alone.
std::string textValue(uint64_t i) { return "run-" + std::to_string(i) + "-" + std::string(i * 37 % 700, 'x'); }
// The product is cut to 32 bits. The multiplier is odd, so two iterations below 2^32 do not share
// a number, and a stale value can be told from a fresh one.
uint32_t numberValue(uint64_t i) { return static_cast<uint32_t>(i * 2654435761u); }
// From 8 to 307 bytes, so saves differ in length. Iteration 2 gives 10 bytes that begin 2, 15, 28,
// which the file holds as 020F1C and so on.
std::vector<uint8_t> bytesValue(uint64_t i) {
    std::vector<uint8_t> bytes(8 + i % 300);
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<uint8_t>(i + j * 13);
    return bytes;
}

// The kinds come round in the fixed order text, number, bytes. expectedFile and the check of the
// number in killRound work back from this order, so a change here must be made there too.
int32_t runSetter(uint64_t i) {
    switch (i % 3) {
        case 0: {
            std::string v = textValue(i);
            return palSetPersistentDataStringValue("kill", "text", v.c_str(), static_cast<uint32_t>(v.size()));
        }
        case 1:
            return palSetPersistentDataLongValue("kill", "number", numberValue(i));
        default: {
            std::vector<uint8_t> b = bytesValue(i);
            return palSetPersistentDataBinaryValue("kill", "bytes", b.data(), static_cast<uint32_t>(b.size()));
        }
    }
}

// The length in brackets counts the value alone, without its line feed: the text of iteration 0
// becomes "text[6]", then "run-0-".
std::string keyLines(const std::string& name, const std::string& value) {
    return name + "[" + std::to_string(value.size()) + "]\n" + value + "\n";
}

// The file after iterations 0..n have completed (n = -1: none).
std::string expectedFile(int64_t n) {
    std::string file = kHead;
    for (int64_t kind = 0; kind < 3; ++kind) {
        // A kind whose first turn has not come has no key yet. This also keeps n - kind from going
        // negative in the remainder below.
        if (n < kind) continue;
        // The latest iteration up to n that ran this kind. For n = 7 that is 6 for the text, 7 for
        // the number and 5 for the bytes.
        uint64_t last = static_cast<uint64_t>(n - (n - kind) % 3);
        if (kind == 0) file += keyLines("text", textValue(last));
        // The number is expected as unsigned decimal: iteration 1 gives 2654435761, which is above
        // the largest int32_t, and not a negative figure.
        if (kind == 1) file += keyLines("number", std::to_string(numberValue(last)));
        if (kind == 2) {
            std::string hex;
            char pair[3];
            for (uint8_t b : bytesValue(last)) {
                snprintf(pair, sizeof pair, "%02X", b);
                hex += pair;
            }
            file += keyLines("bytes", hex);
        }
    }
    return file + kTail;
}

// Far smaller than PIPE_BUF, so a write to the pipe puts it in whole or not at all, and a kill
// leaves no half message. Parent and child are one program after fork, so the raw bytes mean the
// same to both.
struct Message {
    char tag;  // 'B' about to run iteration, 'E' finished it, 'F' it failed
    uint64_t iteration;
};

// The last message left in the pipe brackets the kill: after 'B' the setter may or may not have
// saved, after 'E' it has. The child leaves only through _exit or a signal, so it does not run the
// test program's own exit handlers. Leaving by itself tells the parent that a write or a setter
// failed.
[[noreturn]] void childLoop(int out, const std::function<int32_t(uint64_t)>& setter = runSetter) {
    alarm(30);  // never outlives a parent that lost track of it
    for (uint64_t i = 0;; ++i) {
        Message m{'B', i};
        if (write(out, &m, sizeof m) != sizeof m) _exit(2);
        int32_t status = setter(i);
        m.tag = status == STATUS_SUCCESS ? 'E' : 'F';
        if (write(out, &m, sizeof m) != sizeof m) _exit(2);
        if (status != STATUS_SUCCESS) _exit(3);
    }
}

// Reads whole messages until end of file; false on a timeout.
bool readMessages(int in, std::vector<Message>& messages, int timeoutMs, bool untilFirst) {
    std::string pending;
    // The deadline is set once, so interrupted polls and small reads do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return false;
        pollfd p{in, POLLIN, 0};
        // Both a timeout and an interrupted poll go back to the top, where the time left decides.
        if (poll(&p, 1, left) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of file comes once every copy of the write end is closed, that is, when the parent
        // has closed its own and the child is dead. A read error also ends the reading here.
        if (n <= 0) return true;
        pending.append(chunk, static_cast<size_t>(n));
        while (pending.size() >= sizeof(Message)) {
            Message m;
            memcpy(&m, pending.data(), sizeof m);
            messages.push_back(m);
            pending.erase(0, sizeof m);
        }
        // Messages are appended to the caller's vector, so a later call without untilFirst goes on
        // from those already there.
        if (untilFirst && !messages.empty()) return true;
    }
}

std::vector<std::string> strayFiles(const std::string& dir) {
    std::vector<std::string> stray;
    for (const std::string& name : zarn::test::directoryEntries(dir)) {
        if (name != kStoreName && name != std::string(kStoreName) + ".lock") stray.push_back(name);
    }
    return stray;
}

// A temporary is named after the store and lies beside it, so that it can
// be told apart and never be taken for the store.
bool looksTemporary(const std::string& name) {
    // At least one character must follow the dot. The lock file's name would pass too, but
    // strayFiles has already left it out.
    return name.rfind(std::string(kStoreName) + ".", 0) == 0 && name.size() > strlen(kStoreName) + 1;
}

// killRound only ever sets these to true, so each round needs a fresh one.
struct Round {
    bool insideSetter = false;  // killed after "about to run", before "finished"
    bool alreadySaved = false;  // ... and the setter's new file was in place
};

// One child, killed after delayUs; checks the file it leaves behind.
void killRound(const std::string& path, uint32_t delayUs, Round& round) {
    // Each child counts from iteration 0, so the file must go back to the state before it.
    // Temporaries of earlier rounds stay where they are.
    writeFile(path, expectedFile(-1));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        childLoop(fds[1]);
    }
    // Without this the parent would hold a write end itself, and the drain after the kill would
    // run into its timeout instead of end of file.
    close(fds[1]);
    std::vector<Message> messages;
    // The delay is counted from the child's first message, so the time fork takes does not use it
    // up.
    bool started = readMessages(fds[0], messages, 5000, true);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    kill(child, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    // The child is already reaped, so what is in the pipe is all there will be. The checks come
    // after this, so that a failed one leaves no child running.
    bool drained = readMessages(fds[0], messages, 5000, false);
    close(fds[0]);
    ASSERT_TRUE(started && drained) << "child reported nothing";
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
        << "child ended by itself: a setter failed";

    const Message& last = messages.back();
    // The last iteration known to be complete. A last 'B' for 7 gives 6, and a last 'B' for 0
    // gives -1, the file as first written.
    int64_t done = last.tag == 'E' ? static_cast<int64_t>(last.iteration)
                                   : static_cast<int64_t>(last.iteration) - 1;
    std::string content = readFile(path);
    if (last.tag == 'B') {
        round.insideSetter = true;
        // Each iteration changes its key's value, so the states before and after differ and a
        // match here is unambiguous. After a 'B' for 7, a file equal to expectedFile(7) moves done
        // from 6 to 7.
        if (content == expectedFile(done + 1)) {
            round.alreadySaved = true;
            ++done;
        }
    }
    ASSERT_EQ(content, expectedFile(done))
        << "killed at iteration " << last.iteration << " (" << last.tag << ")";

    // The file loads, and a reader sees the state it holds.
    char name[16];
    uint32_t size = sizeof name;
    // A getter answers a missing key with success and its default, so the status alone proves
    // little; it is the text compared below that shows the key was found. Success also shows that
    // the killed child's lock is gone.
    ASSERT_EQ(palGetPersistentDataStringValue("fixed", "name", "-", 2, name, &size), STATUS_SUCCESS);
    EXPECT_STREQ(name, "first");
    if (done >= 1) {
        int32_t number = 0;
        // The number is set at iterations 1, 4, 7 and so on: done = 6 gives 6 - 5 % 3 = 4.
        uint64_t lastNumber = static_cast<uint64_t>(done - (done - 1) % 3);
        ASSERT_EQ(palGetPersistentDataLongValue("kill", "number", 0, &number), STATUS_SUCCESS);
        EXPECT_EQ(static_cast<uint32_t>(number), numberValue(lastNumber));
    }
}

class StoreKill : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file(kStoreName);
        zarn::hooks::setPersistentStorePath(path_.c_str());
        // A new seed for each test, shown in the trace of a failure. It repeats the delays and the
        // kill order, but not how the system schedules the processes.
        seed_ = std::random_device{}();
        random_.seed(seed_);
    }
    // The path is a setting of the whole process, so it is put back for the tests that follow.
    void TearDown() override { zarn::hooks::setPersistentStorePath(nullptr); }

    // Most kills land within the first iterations, some after many.
    uint32_t randomDelayUs() { return random_() % 4 == 0 ? random_() % 20000 : random_() % 2000; }

    TempDir dir_;
    std::string path_;
    uint32_t seed_ = 0;
    std::mt19937 random_;
};

TEST_F(StoreKill, Setters_SurviveSigkillAtAnyMoment) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    int insideSetter = 0;
    int alreadySaved = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        Round round;
        killRound(path_, randomDelayUs(), round);
        // A failed ASSERT inside killRound returns only from killRound, so the loop has to ask for
        // itself.
        if (HasFatalFailure()) return;
        insideSetter += round.insideSetter;
        alreadySaved += round.alreadySaved;
        for (const std::string& name : strayFiles(dir_.path())) {
            EXPECT_TRUE(looksTemporary(name)) << "unexpected file " << name;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t leftovers = strayFiles(dir_.path()).size();
    printf("200 rounds in %.1f s: %d killed inside a setter, %d of them with the new file in place; "
           "%zu temporaries left beside the store\n",
           seconds, insideSetter, alreadySaved, leftovers);
    // If no kill had landed inside a setter, the rounds would have passed without testing an
    // interrupted save.
    EXPECT_GT(insideSetter, 0);
}

// A writer killed between creating its temporary and renaming it leaves the
// temporary behind; the next save must take it away, or a device that loses
// power often fills its data directory.
TEST_F(StoreKill, Save_RemovesTemporariesOfKilledWriters) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    // Rounds go on only until one leaves a temporary. Where a kill lands is chance, so after 100
    // tries without one the test is skipped, not failed.
    for (int i = 0; i < 100 && strayFiles(dir_.path()).empty(); ++i) {
        Round round;
        killRound(path_, random_() % 2000, round);
        if (HasFatalFailure()) return;
    }
    std::vector<std::string> stray = strayFiles(dir_.path());
    if (stray.empty()) GTEST_SKIP() << "no kill landed between a temporary's creation and its rename";
    std::string content = readFile(path_);
    // There is no such section or key, so the call must succeed and leave the store's bytes as
    // they are, yet still sweep the directory as any save does.
    ASSERT_EQ(palRemovePersistentDataValue("none", "none"), STATUS_SUCCESS);
    EXPECT_EQ(readFile(path_), content);
    EXPECT_EQ(strayFiles(dir_.path()), std::vector<std::string>{}) << "left after a later save";
}

// ---- Several writers killed at once ----------------------------------------

constexpr int kWriters = 4;

std::string writerKey(int writer) { return "w" + std::to_string(writer); }
// The writer's number in front keeps one writer's value from passing for another's: writer 2
// begins with "2-run-0-".
std::string writerValue(int writer, uint64_t i) { return std::to_string(writer) + "-" + textValue(i); }

uint32_t roundsFromEnvironment(uint32_t fallback) {
    const char* text = getenv("ZARN_STORE_KILL_ROUNDS");
    // Unset, not a number, zero and negative all end in the fallback.
    long value = text != nullptr ? strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

// The writers' keys in the file after the round: the file loads, holds the
// fixed sections as they were and the kill section with each writer's key
// at most once.
std::map<std::string, std::string> killedWritersKeys(const std::string& path) {
    std::map<std::string, std::string> keys;
    zarn::PersistentStore root{};
    EXPECT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS) << "the file does not load";
    std::string sections;
    zarn::PersistentLink* head = &root.sections;
    // The list is a ring through its head, which is not a section itself. A null next, as in the
    // zeroed root, makes the loop start at the head and so run no times.
    for (zarn::PersistentLink* s = head != nullptr && head->next != nullptr ? head->next : head; s != head;
         s = s->next) {
        zarn::PersistentSection* section = zarn::sectionOf(s);
        sections += std::string("[") + section->name + "]";
        for (zarn::PersistentLink* k = section->keys.next; k != &section->keys; k = k->next) {
            zarn::PersistentKey* key = zarn::keyOf(k);
            if (std::string(section->name) == "kill") {
                // emplace refuses a name that is already in the map, which is how a key written
                // twice shows.
                EXPECT_TRUE(keys.emplace(key->name, key->value).second) << "twice: " << key->name;
            }
        }
    }
    // Names and values were copied into strings above, so nothing returned points into the freed
    // tree.
    zarn::freePersistentData(&root);
    EXPECT_EQ(sections, "[fixed][kill][after]");
    std::string content = readFile(path);
    EXPECT_EQ(content.substr(0, kHead.size()), kHead);
    EXPECT_TRUE(content.size() >= kTail.size() && content.substr(content.size() - kTail.size()) == kTail);
    return keys;
}

TEST_F(StoreKill, Setters_SurviveSigkillWhileOthersWaitOnTheLock) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    const uint32_t rounds = roundsFromEnvironment(100);
    int waitingAtKill = 0;
    int savedByKilled = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        writeFile(path_, expectedFile(-1));
        pid_t children[kWriters];
        int pipes[kWriters];
        for (int w = 0; w < kWriters; ++w) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            children[w] = fork();
            ASSERT_GE(children[w], 0);
            if (children[w] == 0) {
                close(fds[0]);
                childLoop(fds[1], [w](uint64_t i) {
                    std::string v = writerValue(w, i);
                    return palSetPersistentDataStringValue("kill", writerKey(w).c_str(), v.c_str(),
                                                           static_cast<uint32_t>(v.size()));
                });
            }
            // Closed before the next fork, so that later children do not inherit this write end
            // and hold back its end of file until they too are dead.
            close(fds[1]);
            pipes[w] = fds[0];
        }
        std::vector<Message> messages[kWriters];
        for (int w = 0; w < kWriters; ++w) {
            ASSERT_TRUE(readMessages(pipes[w], messages[w], 5000, true)) << "writer " << w << " never began";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random_() % 30000));
        int order[kWriters];
        for (int w = 0; w < kWriters; ++w) order[w] = w;
        // A random order lets the writer that holds the lock die before, between or after those
        // that wait for it.
        std::shuffle(order, order + kWriters, random_);
        // All the signals go out before the first waitpid, so the kills fall close together.
        for (int w : order) kill(children[w], SIGKILL);
        int inside = 0;
        for (int w = 0; w < kWriters; ++w) {
            int wstatus = 0;
            ASSERT_EQ(waitpid(children[w], &wstatus, 0), children[w]);
            ASSERT_TRUE(readMessages(pipes[w], messages[w], 5000, false));
            close(pipes[w]);
            ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
                << "writer " << w << " ended by itself: a setter failed";
            inside += messages[w].back().tag == 'B';
        }
        // The lock lets one writer in at a time, so of two or more between 'B' and 'E' at least
        // one was not holding it.
        if (inside >= 2) ++waitingAtKill;

        std::map<std::string, std::string> keys = killedWritersKeys(path_);
        // killedWritersKeys reports with EXPECT, which is not fatal, so this asks for any failure.
        if (HasFailure()) return;
        for (int w = 0; w < kWriters; ++w) {
            const Message& last = messages[w].back();
            int64_t done = last.tag == 'E' ? static_cast<int64_t>(last.iteration)
                                           : static_cast<int64_t>(last.iteration) - 1;
            auto found = keys.find(writerKey(w));
            std::string value = found == keys.end() ? "(none)" : found->second;
            // The value of the last setter that reported success. It must still be there whatever
            // the other writers saved since, so this also catches a lost update.
            std::string before = done < 0 ? "(none)" : writerValue(w, static_cast<uint64_t>(done));
            std::string after = writerValue(w, static_cast<uint64_t>(done + 1));
            // Only a writer whose last message is 'B' may be one step ahead; after 'E' the next
            // value would be an error.
            if (last.tag == 'B' && value == after) {
                ++savedByKilled;
                continue;
            }
            // The first characters hold the writer and iteration numbers, so a wrong iteration
            // shows here at once. The full comparison after it catches a value cut short.
            EXPECT_EQ(value.substr(0, 40), before.substr(0, 40))
                << "writer " << w << " killed at iteration " << last.iteration << " (" << last.tag << ")";
            EXPECT_EQ(value, before);
        }
        if (HasFailure()) return;
        for (const std::string& name : strayFiles(dir_.path())) {
            EXPECT_TRUE(looksTemporary(name)) << "unexpected file " << name;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%u rounds of %d writers in %.1f s: %d with two or more inside a setter (the others waiting "
           "on the lock), %d killed writers' saves in place\n",
           rounds, kWriters, seconds, waitingAtKill, savedByKilled);
    EXPECT_GT(waitingAtKill, 0);
}

}  // namespace
