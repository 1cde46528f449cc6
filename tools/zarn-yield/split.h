// Splits the library's test logs into runs.
//
// A log holds runs one after another: a "Script Type" line, a "START PART
// TESTING" line, the engine's texts, the END line with the bin and the
// verdict, and an optional "Test Time" line. The engine's texts are outside
// input, written exactly as the engine sent them: they may imitate any of
// those lines, and a text without a final line feed glues onto the END line
// (or, after a process died, onto the next run's "Script Type" line). The
// rule that keeps the split sound:
//
//  1. A run opens only at a "Script Type, ID , NAME" line (at the end of a
//     line: text may precede it) directly followed by a line that is exactly
//     "START PART TESTING, Unit, U".
//  2. Inside a run the engine's text is opaque. A line that ends with the END
//     text "END PART TESTING, Unit U, Bin, B" and its verdict (PASS exactly
//     when B is 1) is a candidate END of the open run with unit U, even when
//     the text before it looks like a header. An END for a unit no open run
//     has is text.
//  3. A run's END is its last candidate before the next opening (or the end
//     of the file): an imitated END followed by more text is overruled by the
//     library's own, which comes last. The Test Time line counts only
//     directly after that END and for the same unit.
//  4. An opening inside a run that has no END yet is either a run started
//     after the process died or a header imitated by the engine. Both stay
//     open, nested; a later END for the outer run's unit shows that the inner
//     one was the outer run's text, and it is dropped. Runs that never got an
//     END are incomplete.
//  5. Runs never span files.
//
// An END line whose trailing blanks an editor trimmed (" ,  PASS" for
// " ,  PASS  ") is still the END line: its verdict counts, and the file gets
// one warning that counts such lines. A power cut can leave the same line:
// the runner closes a line a cut left open before it appends the next run.
// So a trimmed END counts once the file shows an editor's hand: a Test Time
// line after one (the runner wrote on after it), one as the file's last
// line with its line feed, or many of them; until then the runs wait, and
// without it a trimmed END directly followed by the next run is a cut run,
// incomplete. A last line without a line feed must be whole.
//
// What no rule can tell apart from real runs: an engine text that imitates a
// whole END line for its own unit followed by a whole header, or a header for
// its own unit (then the part before it counts as an incomplete run). The
// verdict of a complete run is always the library's last END line.
#ifndef ZARN_YIELD_SPLIT_H
#define ZARN_YIELD_SPLIT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::yield {

// A Test Time of 2^31 ms or more cannot be real (a 32-bit tick count that
// wrapped): it is warned of and left out of the test times.
constexpr uint64_t kImpossibleTestTimeMs = uint64_t{1} << 31;

struct Run {
    uint32_t file = 0;        // index among the inputs
    uint64_t line = 0;        // line of the "Script Type" line
    int64_t scriptId = 0;
    std::string scriptName;
    uint64_t unit = 0;
    bool complete = false;
    int bin = 0;              // only for a complete run
    bool passed = false;
    std::optional<uint64_t> testTimeMs;
};

struct TestTimeLine;

class RunSplitter {
public:
    using RunSink = std::function<void(const Run&)>;
    using WarningSink = std::function<void(uint32_t file, uint64_t line, const std::string&)>;

    RunSplitter(RunSink runs, WarningSink warnings);

    void beginFile(uint32_t file);
    // One line without its line feed. A line longer than the reader keeps
    // arrives as its tail with truncated set; unterminated marks the file's
    // last line when no line feed ends it.
    void line(std::string_view text, bool truncated, bool unterminated = false);
    void endFile();

    // For a reader that splits a file into pieces at run openings and
    // splits them side by side (splitParallel): whether this splitter,
    // about to read an opening, would close every open run there, as one
    // that starts afresh assumes; closes them as it would; and takes over
    // the state that a fresh splitter reached after lines more lines.
    bool atCleanOpening() const;
    void closeAtOpening();
    void adopt(RunSplitter& fresh, uint64_t lines);
    bool sawTrimmedEnd() const { return sawTrimmed_; }
    uint64_t lineNumber() const { return lineNumber_; }
    // run is changed on the way (its line and file), not copied.
    void replayRun(Run& run, uint64_t lines) {
        run.line += lines;
        run.file = file_;
        if (runSink_) runSink_(run);
    }
    void replayWarning(uint64_t line, const std::string& message) { warn(line, message); }

    // Runs nested more deeply than this are the text of a hostile engine or
    // a chain of dead processes; the oldest is given up as incomplete.
    static constexpr size_t kMaxOpenRuns = 16;

private:
    struct Header {
        uint64_t line = 0;
        int64_t id = 0;
        std::string name;
    };
    struct OpenRun {
        Run run;
        bool hasEnd = false;
        bool trimmedEnd = false;
    };

    // Takes the header's name.
    void open(Header& header, uint64_t unit);
    void testTime(const TestTimeLine& t);
    void endCandidate(uint64_t unit, int bin, bool passed, bool trimmed);
    void flushStack();
    // Moves the runs above the first keep to the spares.
    void recycle(size_t keep);
    void emit(OpenRun& r);
    // Gives the runs that waited for the trimmed ENDs' verdict.
    void release(bool byEditor);
    void warn(uint64_t line, const std::string& message);

    RunSink runSink_;
    WarningSink warningSink_;
    uint32_t file_ = 0;
    uint64_t lineNumber_ = 0;
    // The header line waiting for its START line.
    Header pending_;
    bool hasPending_ = false;
    std::vector<OpenRun> stack_;
    // Runs given up by the stack, kept for their buffers.
    std::vector<OpenRun> spare_;
    bool previousWasEnd_ = false;
    uint64_t trimmedEnds_ = 0;
    uint64_t firstTrimmedLine_ = 0;
    // A power cut leaves one; this many in a file are an editor's.
    static constexpr size_t kTrimmedByEditor = 16;
    struct Held {
        Run run;
        bool trimmed = false;
    };
    std::vector<Held> held_;
    size_t heldTrimmed_ = 0;
    bool trimmedByEditor_ = false;
    bool sawTrimmed_ = false;
};

// Reads one input line by line into the splitter, in large blocks, keeping
// at most a bounded tail of any line. False when a read fails.
bool splitStream(std::FILE* in, uint32_t file, RunSplitter& splitter);

// The runs of one piece gathered on the piece's own thread, in order, for
// a taker that can use them whole.
class PieceRuns {
public:
    virtual ~PieceRuns() = default;
    virtual void add(const Run& run) = 0;
};

// What takes a piece's runs whole in place of one by one through the
// splitter's sink: so the thread that takes the pieces in order does not
// pay for each run.
class PieceTaker {
public:
    virtual ~PieceTaker() = default;
    // On a piece's thread: somewhere to gather its runs.
    virtual std::unique_ptr<PieceRuns> gather() const = 0;
    // On the reading thread, in input order, where the sink would get the
    // piece's runs: takes them all, or false to get them one by one.
    virtual bool take(std::unique_ptr<PieceRuns>& runs) = 0;
};

// The same with jobs threads: the file is read in large pieces, each cut
// where a run opens into one piece a thread, which a fresh splitter splits;
// the pieces are taken in order, and one whose start the runs before it did
// not close cleanly (or that holds a trimmed END) is split again in order.
// What the sinks get is exactly what splitStream gives, except the runs of
// the pieces a taker takes whole.
bool splitParallel(std::FILE* in, uint32_t file, RunSplitter& splitter, unsigned jobs, PieceTaker* taker = nullptr);

// Parsers of the library's own lines; exposed for the benchmark and tests.
struct HeaderLine {
    int64_t id = 0;
    std::string_view name;
};
std::optional<HeaderLine> parseHeader(std::string_view line);
std::optional<uint64_t> parseStart(std::string_view line);
struct EndLine {
    uint64_t unit = 0;
    int bin = 0;
    bool passed = false;
    bool trimmed = false;  // the runner's trailing blanks are missing
};
// trimmed: also an END line whose trailing blanks were trimmed.
std::optional<EndLine> parseEnd(std::string_view line, bool trimmed = true);
struct TestTimeLine {
    uint64_t unit = 0;
    uint64_t ms = 0;
};
std::optional<TestTimeLine> parseTestTime(std::string_view line);

}  // namespace zarn::yield

#endif
