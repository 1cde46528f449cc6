#include "split.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "SnsrTest.h"

namespace zarn::yield {

namespace {

// These are matched byte for byte, blanks included. kPass ends in two blanks, so a line stripped
// of its trailing blanks is no longer an END.
constexpr std::string_view kHeader = "Script Type, ";
constexpr std::string_view kHeaderSeparator = " , ";
constexpr std::string_view kStart = "START PART TESTING, Unit, ";
constexpr std::string_view kEnd = "END PART TESTING, Unit ";
constexpr std::string_view kEndBin = ", Bin, ";
constexpr std::string_view kPass = " ,  PASS  ";
constexpr std::string_view kFail = ", **FAIL**";
constexpr std::string_view kTime = "Test Time, Unit, ";
constexpr std::string_view kTimeMiddle = ", Time, ";
constexpr std::string_view kTimeEnd = ", seconds";

// The longest script name kept; the library's header line is 300 bytes at most.
constexpr size_t kMaxName = 256;

// Leading decimal digits of text, at least one, without overflow. The
// value comes back through a reference: an optional built on the stack and
// read back whole stalls on every call.
[[gnu::always_inline]] inline bool digits(std::string_view& text, uint64_t& out) {
    // Nineteen digits always fit; a twentieth is checked.
    const char* begin = text.data();
    const char* p = begin;
    const char* fast = begin + (text.size() < 19 ? text.size() : 19);
    uint64_t value = 0;
    while (p < fast && static_cast<unsigned char>(*p - '0') < 10) value = value * 10 + static_cast<uint64_t>(*p++ - '0');
    const char* end = begin + text.size();
    while (p < end && static_cast<unsigned char>(*p - '0') < 10) {
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
        ++p;
    }
    if (p == begin) return false;
    text.remove_prefix(static_cast<size_t>(p - begin));
    out = value;
    return true;
}

// Where the last needle in text starts: back from the end, from one
// occurrence of its first byte to the next.
[[gnu::always_inline]] inline size_t lastOccurrence(std::string_view text, std::string_view needle) {
    size_t length = text.size();
    while (length >= needle.size()) {
        // The needle starts at most length - needle.size() bytes in.
        const void* hit = memrchr(text.data(), needle[0], length - needle.size() + 1);
        if (hit == nullptr) break;
        size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        if (__builtin_memcmp(text.data() + at, needle.data(), needle.size()) == 0) return at;
        length = at + needle.size() - 1;
    }
    return std::string_view::npos;
}

// Inlined, so that a comparison with a fixed text compiles to a few loads
// rather than a call: these run on every line.
[[gnu::always_inline]] inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && __builtin_memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}
[[gnu::always_inline]] inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           __builtin_memcmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}
[[gnu::always_inline]] inline bool consume(std::string_view& text, std::string_view prefix) {
    if (!startsWith(text, prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

}  // namespace

std::optional<HeaderLine> parseHeader(std::string_view line) {
    size_t at = lastOccurrence(line, kHeader);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + kHeader.size());
    bool negative = consume(rest, "-");
    uint64_t id = 0;
    if (!digits(rest, id) || id > (negative ? 2147483648u : 2147483647u)) return std::nullopt;
    if (!consume(rest, kHeaderSeparator) || rest.empty() || rest.size() > kMaxName) return std::nullopt;
    // No control character in the name, eight bytes at a time: a word has
    // one exactly when a byte is below 0x20 or, XORed with 0x7f, zero.
    const char* p = rest.data();
    const char* end = p + rest.size();
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        uint64_t del = w ^ (kOnes * 0x7f);
        if ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & (kOnes << 7)) return std::nullopt;
    }
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    HeaderLine h;
    h.id = negative ? -static_cast<int64_t>(id) : static_cast<int64_t>(id);
    h.name = rest;
    return h;
}

std::optional<uint64_t> parseStart(std::string_view line) {
    if (!consume(line, kStart)) return std::nullopt;
    uint64_t unit = 0;
    if (!digits(line, unit) || !line.empty()) return std::nullopt;
    return unit;
}

std::optional<EndLine> parseEnd(std::string_view line, bool trimmed) {
    // Every END line ends in the pass text (trimmed or not) or the fail text.
    if (line.empty() || (line.back() != ' ' && line.back() != 'S' && line.back() != '*')) return std::nullopt;
    EndLine e;
    // The pass text ends in two blanks, which an editor may have trimmed;
    // the rest of it is compared at its fixed length.
    constexpr std::string_view kPassWord = kPass.substr(0, kPass.size() - 2);
    size_t blanks = 0;
    while (blanks < 2 && line.size() > blanks && line[line.size() - 1 - blanks] == ' ') ++blanks;
    if ((trimmed || blanks == 2) && endsWith(line.substr(0, line.size() - blanks), kPassWord)) {
        e.passed = true;
        e.trimmed = blanks < 2;
        line.remove_suffix(kPassWord.size() + blanks);
    } else if (endsWith(line, kFail)) {
        line.remove_suffix(kFail.size());
    } else {
        return std::nullopt;
    }
    // Back from the end: the bin, ", Bin, ", the unit and the END text. No
    // later END text can follow that one (the unit, the bin and ", Bin, "
    // hold no 'E', and the END text overlaps itself nowhere), so it is the
    // line's last, as the rule asks, found without a search.
    const char* begin = line.data();
    const char* p = begin + line.size();
    auto digitsBack = [&]() __attribute__((always_inline)) {
        const char* stop = p;
        while (p > begin && static_cast<unsigned char>(p[-1] - '0') < 10) --p;
        return std::string_view(p, static_cast<size_t>(stop - p));
    };
    auto textBack = [&](std::string_view text) __attribute__((always_inline)) {
        if (static_cast<size_t>(p - begin) < text.size() || __builtin_memcmp(p - text.size(), text.data(), text.size()) != 0) {
            return false;
        }
        p -= text.size();
        return true;
    };
    std::string_view binText = digitsBack();
    if (binText.empty() || !textBack(kEndBin)) return std::nullopt;
    std::string_view unitText = digitsBack();
    if (unitText.empty() || !textBack(kEnd)) return std::nullopt;
    uint64_t unit = 0, bin = 0;
    if (!digits(unitText, unit) || !digits(binText, bin) || bin > 255) return std::nullopt;
    // The library writes PASS exactly for the pass bin.
    if (e.passed != (bin == BIN_PASS)) return std::nullopt;
    e.unit = unit;
    e.bin = static_cast<int>(bin);
    return e;
}

std::optional<TestTimeLine> parseTestTime(std::string_view line) {
    if (!consume(line, kTime)) return std::nullopt;
    uint64_t unit = 0, seconds = 0, ms = 0;
    if (!digits(line, unit) || !consume(line, kTimeMiddle)) return std::nullopt;
    if (!digits(line, seconds) || seconds > UINT32_MAX || !consume(line, ".")) return std::nullopt;
    std::string_view fraction = line.substr(0, 3);
    if (!digits(fraction, ms) || !fraction.empty() || line.size() < 3) return std::nullopt;
    line.remove_prefix(3);
    if (line.size() != kTimeEnd.size() || !startsWith(line, kTimeEnd)) return std::nullopt;
    return TestTimeLine{unit, seconds * 1000 + ms};
}

RunSplitter::RunSplitter(RunSink runs, WarningSink warnings)
    : runSink_(std::move(runs)), warningSink_(std::move(warnings)) {}

void RunSplitter::beginFile(uint32_t file) {
    file_ = file;
    lineNumber_ = 0;
    hasPending_ = false;
    recycle(0);
    previousWasEnd_ = false;
    trimmedEnds_ = 0;
    firstTrimmedLine_ = 0;
    trimmedByEditor_ = false;
    held_.clear();
    heldTrimmed_ = 0;
    sawTrimmed_ = false;
}

bool RunSplitter::atCleanOpening() const {
    if (!held_.empty()) return false;
    for (const OpenRun& r : stack_) {
        if (r.trimmedEnd) return false;
    }
    return stack_.empty() || stack_.back().hasEnd;
}

// What reading an opening does to the runs before it: a header waiting for
// its START is warned of, and the open runs are closed.
void RunSplitter::closeAtOpening() {
    if (hasPending_ && stack_.empty()) {
        warn(pending_.line, "\"Script Type\" line not followed by a \"START PART TESTING\" line");
    }
    hasPending_ = false;
    flushStack();
    previousWasEnd_ = false;
}

void RunSplitter::adopt(RunSplitter& fresh, uint64_t lines) {
    recycle(0);
    stack_.swap(fresh.stack_);
    for (OpenRun& r : stack_) {
        r.run.line += lines;
        r.run.file = file_;
    }
    pending_ = fresh.pending_;
    pending_.line += lines;
    hasPending_ = fresh.hasPending_;
    previousWasEnd_ = fresh.previousWasEnd_;
    lineNumber_ = lines + fresh.lineNumber_;
}

void RunSplitter::warn(uint64_t line, const std::string& message) {
    if (warningSink_) warningSink_(file_, line, message);
}

void RunSplitter::line(std::string_view text, bool truncated, bool unterminated) {
    ++lineNumber_;
    // A log copied through a tool that ends lines with CR LF reads the same.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    bool afterEnd = previousWasEnd_;
    previousWasEnd_ = false;

    if (hasPending_) {
        hasPending_ = false;
        Header& header = pending_;
        std::optional<uint64_t> unit = truncated ? std::nullopt : parseStart(text);
        if (unit) {
            open(header, *unit);
            return;
        }
        if (stack_.empty()) {
            warn(header.line, "\"Script Type\" line not followed by a \"START PART TESTING\" line");
        }
    }

    // The END first: a text that ends like a header may have the END glued
    // onto it, and no header the library writes ends like an END line.
    // Every END line ends in a blank, 'S' or '*': most lines need no call.
    bool mayEnd = !text.empty() && (text.back() == ' ' || text.back() == 'S' || text.back() == '*');
    std::optional<EndLine> e = stack_.empty() || !mayEnd ? std::nullopt : parseEnd(text, !unterminated);
    if (e) {
        endCandidate(e->unit, e->bin, e->passed, e->trimmed);
        return;
    }

    // A Test Time line holds no header (no 'S'): taken before the search.
    if (afterEnd && !truncated && !stack_.empty() && startsWith(text, kTime)) {
        if (std::optional<TestTimeLine> t = parseTestTime(text)) {
            testTime(*t);
            return;
        }
    }

    if (std::optional<HeaderLine> h = parseHeader(text)) {
        pending_.line = lineNumber_;
        pending_.id = h->id;
        pending_.name.assign(h->name.data(), h->name.size());
        hasPending_ = true;
        return;
    }

    if (stack_.empty()) {
        warn(lineNumber_, parseStart(text) ? "\"START PART TESTING\" line without a \"Script Type\" line"
                                           : "line outside any run");
        return;
    }

    if (afterEnd && !truncated && startsWith(text, kTime)) {
        // A whole one was taken above.
        warn(lineNumber_, "malformed \"Test Time\" line");
        return;
    }
    // Anything else is the engine's text; one that starts as the library's
    // END line but is not one is worth a look.
    if (startsWith(text, kEnd)) warn(lineNumber_, "malformed END line taken as engine text");
}

void RunSplitter::testTime(const TestTimeLine& t) {
    OpenRun& top = stack_.back();
    if (t.unit != top.run.unit) {
        warn(lineNumber_, "\"Test Time\" line for unit " + std::to_string(t.unit) + " after the END line of unit " +
                              std::to_string(top.run.unit));
        return;
    }
    if (t.ms >= kImpossibleTestTimeMs) {
        warn(lineNumber_, "test time " + std::to_string(t.ms / 1000) + "." + std::to_string(1000 + t.ms % 1000).substr(1) +
                              " s cannot be real (a tick count that wrapped): left out of the test times");
    }
    top.run.testTimeMs = t.ms;
    // The runner wrote on after the END: its blanks were trimmed later.
    if (top.trimmedEnd) release(true);
}

void RunSplitter::open(Header& header, uint64_t unit) {
    if (!stack_.empty() && stack_.back().hasEnd) flushStack();
    if (stack_.size() == kMaxOpenRuns) {
        emit(stack_.front());
        spare_.push_back(std::move(stack_.front()));
        stack_.erase(stack_.begin());
    }
    // A run taken back from the spares keeps its buffers; the header's name
    // is not needed again once its run is open, so it is swapped in.
    if (!spare_.empty()) {
        stack_.push_back(std::move(spare_.back()));
        spare_.pop_back();
    } else {
        stack_.emplace_back();
    }
    OpenRun& r = stack_.back();
    r.hasEnd = false;
    r.trimmedEnd = false;
    r.run.file = file_;
    r.run.line = header.line;
    r.run.scriptId = header.id;
    r.run.scriptName.swap(header.name);
    r.run.unit = unit;
    r.run.complete = false;
    r.run.bin = 0;
    r.run.passed = false;
    r.run.testTimeMs.reset();
}

// Discards the runs above keep without reporting them; use flushStack where they should be
// counted.
void RunSplitter::recycle(size_t keep) {
    while (stack_.size() > keep) {
        spare_.push_back(std::move(stack_.back()));
        stack_.pop_back();
    }
}

void RunSplitter::endCandidate(uint64_t unit, int bin, bool passed, bool trimmed) {
    // The innermost run of that unit; runs opened inside it were its text.
    for (size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].run.unit != unit) continue;
        recycle(i + 1);
        OpenRun& r = stack_.back();
        r.hasEnd = true;
        r.run.bin = bin;
        r.run.passed = passed;
        r.run.testTimeMs.reset();
        r.trimmedEnd = trimmed;
        sawTrimmed_ = sawTrimmed_ || trimmed;
        if (trimmed && firstTrimmedLine_ == 0) firstTrimmedLine_ = lineNumber_;
        previousWasEnd_ = true;
        return;
    }
}

void RunSplitter::emit(OpenRun& r) {
    r.run.complete = r.hasEnd;
    if (!r.hasEnd) {
        warn(r.run.line, "run of unit " + std::to_string(r.run.unit) +
                             " has no END line; counted as incomplete");
    }
    if (r.hasEnd && r.trimmedEnd && !trimmedByEditor_) {
        // Undecided: this run and every later one wait, in order.
        held_.push_back({r.run, true});
        if (++heldTrimmed_ >= kTrimmedByEditor) release(true);
        return;
    }
    if (!held_.empty()) {
        held_.push_back({r.run, false});
        return;
    }
    if (r.hasEnd && r.trimmedEnd) ++trimmedEnds_;
    if (runSink_) runSink_(r.run);
}

void RunSplitter::release(bool byEditor) {
    if (byEditor) trimmedByEditor_ = true;
    for (Held& h : held_) {
        if (h.trimmed) {
            if (byEditor) {
                ++trimmedEnds_;
            } else {
                h.run.complete = false;
                warn(h.run.line, "run of unit " + std::to_string(h.run.unit) +
                                     " ends in an END line cut short before its trailing blanks, with the next "
                                     "run directly after it; counted as incomplete");
            }
        }
        if (runSink_) runSink_(h.run);
    }
    held_.clear();
    heldTrimmed_ = 0;
}

// Goes from the bottom up, so runs reach the sink in the order they were opened.
void RunSplitter::flushStack() {
    for (OpenRun& r : stack_) emit(r);
    recycle(0);
}

void RunSplitter::endFile() {
    if (hasPending_ && stack_.empty()) {
        warn(pending_.line, "\"Script Type\" line not followed by a \"START PART TESTING\" line");
    }
    hasPending_ = false;
    // A trimmed END as the file's last line, its line feed kept.
    if (previousWasEnd_ && !stack_.empty() && stack_.back().trimmedEnd) trimmedByEditor_ = true;
    flushStack();
    release(trimmedByEditor_);
    previousWasEnd_ = false;
    trimmedByEditor_ = false;
    if (trimmedEnds_ != 0) {
        warn(firstTrimmedLine_, std::to_string(trimmedEnds_) +
                                    " END line(s) lack the runner's trailing blanks (trimmed by an editor?); "
                                    "their verdicts count");
    }
    trimmedEnds_ = 0;
    firstTrimmedLine_ = 0;
}

namespace {

constexpr size_t kKeepLine = 4096;

// The first line feed in [p, end), or nullptr. The library's lines are a
// few dozen bytes: eight bytes at a time inline cost less than a call to
// memchr for each.
[[gnu::always_inline]] inline const char* findLineFeed(const char* p, const char* end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    for (int words = 0; words < 16 && end - p >= 8; ++words, p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        uint64_t x = w ^ (kOnes * '\n');
        // The lowest byte flagged is the first line feed (a false flag can
        // only sit above a true one).
        uint64_t hits = (x - kOnes) & ~x & (kOnes << 7);
        if (hits != 0) return p + (__builtin_ctzll(hits) >> 3);
    }
#endif
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
}

// Every line of [begin, end) into the splitter, as splitStream gives them;
// a piece after the last line feed is the file's unterminated last line.
void feedLines(RunSplitter& splitter, const char* p, const char* end) {
    while (p < end) {
        const char* lf = findLineFeed(p, end);
        const char* stop = lf != nullptr ? lf : end;
        std::string_view piece(p, static_cast<size_t>(stop - p));
        bool truncated = piece.size() > kKeepLine;
        if (truncated) piece = piece.substr(piece.size() - kKeepLine);
        splitter.line(piece, truncated, lf == nullptr);
        p = lf != nullptr ? lf + 1 : end;
    }
}

// Whether the line at p opens a run on its own: a header line from its
// first byte, that is no END line, directly followed by a START line.
bool opensRun(const char* p, const char* end) {
    constexpr std::string_view kHead = "Script Type, ";
    if (static_cast<size_t>(end - p) < kHead.size() || std::memcmp(p, kHead.data(), kHead.size()) != 0) return false;
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) return false;
    std::string_view header(p, static_cast<size_t>(lf - p));
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    if (!parseHeader(header) || parseEnd(header)) return false;
    const char* next = lf + 1;
    const char* lf2 = static_cast<const char*>(std::memchr(next, '\n', static_cast<size_t>(end - next)));
    if (lf2 == nullptr) return false;
    std::string_view start(next, static_cast<size_t>(lf2 - next));
    if (!start.empty() && start.back() == '\r') start.remove_suffix(1);
    return parseStart(start).has_value();
}

// The first run opening at or after from, or end.
const char* nextOpening(const char* from, const char* begin, const char* end) {
    const char* p = from;
    if (p > begin && p[-1] != '\n') {
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (p == nullptr) return end;
        ++p;
    }
    while (p < end) {
        if (opensRun(p, end)) return p;
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lf == nullptr) return end;
        p = lf + 1;
    }
    return end;
}

// One thread's piece of a file: from the first run opening at or after
// its nominal start to the first at or after its nominal end (the file's
// start and end count as openings), which the next piece finds the same
// way, so that the pieces tile the file.
struct Piece {
    // A run as the piece keeps it: its script's name once for each change
    // of script, not a string a run, so that neither the thread that
    // splits nor the one that takes the runs allocates for each.
    struct Kept {
        uint64_t line = 0;
        int64_t scriptId = 0;
        uint64_t unit = 0;
        uint64_t testTimeMs = 0;
        uint32_t name = 0;  // index into names
        int16_t bin = 0;
        bool complete = false;
        bool passed = false;
        bool timed = false;
    };
    std::vector<char> data;  // the piece's bytes
    bool read = true;        // false: a read failed
    std::vector<Kept> runs;
    std::vector<std::string> names;
    std::vector<std::pair<uint64_t, std::string>> warnings;
    std::unique_ptr<RunSplitter> fresh;
    std::unique_ptr<PieceRuns> gathered;  // for the taker, when there is one

    void keep(const Run& run) {
        if (gathered) gathered->add(run);
        if (names.empty() || names.back() != run.scriptName) names.push_back(run.scriptName);
        runs.push_back({run.line, run.scriptId, run.unit, run.testTimeMs.value_or(0),
                        static_cast<uint32_t>(names.size() - 1), static_cast<int16_t>(run.bin), run.complete,
                        run.passed, run.testTimeMs.has_value()});
    }
    // Gives the kept runs to splitter, in order, through one Run.
    void replay(RunSplitter& splitter, uint64_t lines, Run& run) const {
        uint32_t name = UINT32_MAX;
        // The runs were written on another core: asked for well ahead.
        constexpr size_t kAhead = 16;
        for (size_t i = 0; i < runs.size(); ++i) {
            if (i + kAhead < runs.size()) __builtin_prefetch(&runs[i + kAhead]);
            const Kept& k = runs[i];
            if (k.name != name) {
                name = k.name;
                run.scriptName.assign(names[name]);
            }
            run.line = k.line;
            run.scriptId = k.scriptId;
            run.unit = k.unit;
            run.complete = k.complete;
            run.bin = k.bin;
            run.passed = k.passed;
            if (k.timed) {
                run.testTimeMs = k.testTimeMs;
            } else {
                run.testTimeMs.reset();
            }
            splitter.replayRun(run, lines);
        }
    }
};

// Bytes [from, to) of the file, clamped to its size, appended to out.
bool readAt(int fd, uint64_t from, uint64_t to, uint64_t size, std::vector<char>& out) {
    to = std::min(to, size);
    while (from < to) {
        size_t old = out.size();
        out.resize(old + static_cast<size_t>(to - from));
        ssize_t n = pread(fd, out.data() + old, static_cast<size_t>(to - from), static_cast<off_t>(from));
        if (n <= 0) {
            out.resize(old);
            return n == 0;
        }
        out.resize(old + static_cast<size_t>(n));
        from += static_cast<uint64_t>(n);
    }
    return true;
}

// The offset of the first run opening at or after offset x, read from x on
// (with the byte before it, to see whether x starts a line).
bool openingAfter(int fd, uint64_t x, uint64_t size, uint64_t& at) {
    if (x == 0 || x >= size) {
        at = std::min(x, size);
        return true;
    }
    constexpr uint64_t kStep = 64 << 10;
    std::vector<char> buffer;
    uint64_t base = x - 1;
    for (uint64_t upTo = x + kStep;; upTo += kStep) {
        buffer.clear();
        if (!readAt(fd, base, upTo, size, buffer)) return false;
        const char* begin = buffer.data();
        const char* end = begin + buffer.size();
        // A START line cut by the end of what was read is read again whole.
        const char* found = nextOpening(begin + 1, begin, end);
        if (found != end) {
            at = base + static_cast<uint64_t>(found - begin);
            return true;
        }
        if (upTo >= size) {
            at = size;
            return true;
        }
    }
}

void readPiece(int fd, uint32_t file, uint64_t from, uint64_t to, uint64_t size, Piece& piece,
               const PieceTaker* taker) {
    // The piece's last batch is freed here, off the thread that takes the runs.
    piece = Piece{};
    if (taker != nullptr) piece.gathered = taker->gather();
    uint64_t begin = 0, end = 0;
    piece.read = openingAfter(fd, from, size, begin) && openingAfter(fd, to, size, end);
    if (!piece.read || begin >= end) return;
    piece.read = readAt(fd, begin, end, size, piece.data);
    if (!piece.read) return;
    Piece* p = &piece;
    p->fresh = std::make_unique<RunSplitter>(
        [p](const Run& run) { p->keep(run); },
        [p](uint32_t, uint64_t line, const std::string& message) { p->warnings.emplace_back(line, message); });
    p->fresh->beginFile(file);
    feedLines(*p->fresh, p->data.data(), p->data.data() + p->data.size());
}

}  // namespace

bool splitParallel(std::FILE* in, uint32_t file, RunSplitter& splitter, unsigned jobs, PieceTaker* taker) {
    int fd = fileno(in);
    struct stat st {};
    if (jobs <= 1 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return splitStream(in, file, splitter);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    constexpr uint64_t kPiece = 2u << 20;
    splitter.beginFile(file);
    bool ok = true;
    // Batches of one piece a thread; the next batch is split while the
    // last one's runs are taken, in order, on this thread.
    // A piece's thread is at the piece's index, so that each piece is taken
    // as soon as its own thread is done.
    auto launch = [&](uint64_t first, std::vector<Piece>& pieces, std::vector<std::thread>& threads) {
        if (pieces.size() != jobs) pieces.resize(jobs);
        threads.clear();
        threads.resize(jobs);
        for (unsigned k = 0; k < jobs; ++k) {
            uint64_t from = first + k * kPiece;
            Piece* p = &pieces[k];
            if (from >= size) {
                *p = Piece{};
                continue;
            }
            threads[k] = std::thread([=]() { readPiece(fd, file, from, from + kPiece, size, *p, taker); });
        }
    };
    std::vector<Piece> current, next;
    Run replayed;
    std::vector<std::thread> currentThreads, nextThreads;
    uint64_t batch = kPiece * jobs;
    launch(0, current, currentThreads);
    for (uint64_t first = 0; first < size; first += batch) {
        if (first + batch < size) launch(first + batch, next, nextThreads);
        for (unsigned k = 0; k < current.size(); ++k) {
            Piece& piece = current[k];
            if (currentThreads[k].joinable()) currentThreads[k].join();
            if (!piece.read) ok = false;
            if (piece.data.empty()) continue;
            if (splitter.atCleanOpening() && !piece.fresh->sawTrimmedEnd()) {
                uint64_t lines = splitter.lineNumber();
                splitter.closeAtOpening();
                for (const auto& [line, message] : piece.warnings) splitter.replayWarning(line + lines, message);
                if (taker == nullptr || !piece.gathered || !taker->take(piece.gathered)) {
                    piece.replay(splitter, lines, replayed);
                }
                splitter.adopt(*piece.fresh, lines);
            } else {
                feedLines(splitter, piece.data.data(), piece.data.data() + piece.data.size());
            }
        }
        current.swap(next);
        currentThreads.swap(nextThreads);
        nextThreads.clear();
    }
    for (std::thread& t : currentThreads) {
        if (t.joinable()) t.join();
    }
    splitter.endFile();
    return ok;
}

bool splitStream(std::FILE* in, uint32_t file, RunSplitter& splitter) {
    // Of a line longer than this only the tail is kept: every line the
    // library writes itself is far shorter, and an END glued onto a long
    // engine text sits at the end.
    constexpr size_t kKeep = 4096;
    constexpr size_t kBlock = 64 << 10;
    std::vector<char> block(kBlock);
    std::string carry;
    bool carryTruncated = false;
    splitter.beginFile(file);
    bool ok = true;
    for (;;) {
        size_t n = std::fread(block.data(), 1, kBlock, in);
        if (n == 0) {
            ok = std::ferror(in) == 0;
            break;
        }
        const char* p = block.data();
        const char* end = p + n;
        while (p < end) {
            const char* lf = findLineFeed(p, end);
            const char* stop = lf != nullptr ? lf : end;
            std::string_view piece(p, static_cast<size_t>(stop - p));
            if (lf != nullptr && carry.empty() && !carryTruncated) {
                if (piece.size() > kKeep) {
                    splitter.line(piece.substr(piece.size() - kKeep), true);
                } else {
                    splitter.line(piece, false);
                }
            } else {
                carry.append(piece);
                if (carry.size() > kKeep) {
                    carry.erase(0, carry.size() - kKeep);
                    carryTruncated = true;
                }
                if (lf != nullptr) {
                    splitter.line(carry, carryTruncated);
                    carry.clear();
                    carryTruncated = false;
                }
            }
            p = lf != nullptr ? lf + 1 : end;
        }
    }
    if (!carry.empty() || carryTruncated) splitter.line(carry, carryTruncated, true);
    splitter.endFile();
    return ok;
}

}  // namespace zarn::yield
