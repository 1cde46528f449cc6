// zarn-fpsim run as a process against the built library: a passing and a
// failing unit, failed requests, the script the simulated module leads to,
// the log it reads the verdict from, its JSON report and its usage errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SnsrTest.h"
#include "process_runner.h"
#include "test_support.h"

namespace {

using zarn::test::fileExists;
using zarn::test::ProcessResult;
using zarn::test::readFile;
using zarn::test::runProcess;
using zarn::test::TempDir;

// Just enough JSON to read the tool's report back; anything malformed, raw
// control characters in strings included, makes parse() return nothing.
struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    const Json& operator[](const std::string& key) const {
        static const Json missing;
        auto it = fields.find(key);
        if (kind != Kind::Object || it == fields.end()) {
            ADD_FAILURE() << "no field " << key;
            return missing;
        }
        return it->second;
    }
    const Json& operator[](size_t index) const {
        static const Json missing;
        if (kind != Kind::Array || index >= items.size()) {
            ADD_FAILURE() << "no item " << index;
            return missing;
        }
        return items[index];
    }
    bool isNull() const { return kind == Kind::Null; }
    long integer() const { return static_cast<long>(number); }
};

class JsonParser {
public:
    static std::optional<Json> parse(std::string_view input) {
        JsonParser p{input};
        Json value;
        if (!p.value(value)) return std::nullopt;
        p.blanks();
        if (p.pos_ != input.size()) return std::nullopt;
        return value;
    }

private:
    explicit JsonParser(std::string_view in) : in_(in) {}

    void blanks() {
        while (pos_ < in_.size() && std::string_view(" \t\r\n").find(in_[pos_]) != std::string_view::npos) ++pos_;
    }
    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    bool value(Json& v) {
        blanks();
        if (pos_ == in_.size()) return false;
        char c = in_[pos_];
        if (c == '{') return object(v);
        if (c == '[') return array(v);
        if (c == '"') {
            v.kind = Json::Kind::String;
            return string(v.text);
        }
        if (literal("null")) return true;
        if (literal("true") || literal("false")) {
            v.kind = Json::Kind::Bool;
            v.boolean = in_[pos_ - 4] == 't';
            return true;
        }
        size_t start = pos_;
        if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
        while (pos_ < in_.size() && std::string_view("0123456789.eE+-").find(in_[pos_]) != std::string_view::npos) ++pos_;
        if (pos_ == start) return false;
        std::string digits(in_.substr(start, pos_ - start));
        char* end = nullptr;
        v.kind = Json::Kind::Number;
        v.number = std::strtod(digits.c_str(), &end);
        return *end == '\0';
    }
    bool string(std::string& out) {
        ++pos_;
        while (pos_ < in_.size()) {
            unsigned char c = static_cast<unsigned char>(in_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ == in_.size()) return false;
            char e = in_[pos_++];
            switch (e) {
                case '"': case '\\': case '/': out += e; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    if (pos_ + 4 > in_.size()) return false;
                    std::string hex(in_.substr(pos_, 4));
                    pos_ += 4;
                    char* end = nullptr;
                    unsigned long code = std::strtoul(hex.c_str(), &end, 16);
                    // The tool writes each byte of a text as its own code point.
                    if (*end != '\0' || code > 0xff) return false;
                    out += static_cast<char>(code);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool array(Json& v) {
        v.kind = Json::Kind::Array;
        ++pos_;
        blanks();
        if (literal("]")) return true;
        for (;;) {
            v.items.emplace_back();
            if (!value(v.items.back())) return false;
            blanks();
            if (literal("]")) return true;
            if (!literal(",")) return false;
        }
    }
    bool object(Json& v) {
        v.kind = Json::Kind::Object;
        ++pos_;
        blanks();
        if (literal("}")) return true;
        for (;;) {
            blanks();
            std::string key;
            if (pos_ == in_.size() || in_[pos_] != '"' || !string(key)) return false;
            blanks();
            if (!literal(":") || !value(v.fields[key])) return false;
            blanks();
            if (literal("}")) return true;
            if (!literal(",")) return false;
        }
    }

    std::string_view in_;
    size_t pos_ = 0;
};

constexpr int kTimeoutSeconds = 60;

class FpsimTest : public ::testing::Test {
protected:
    TempDir dir;

    // The tool with the library under test and the log in the test's directory.
    ProcessResult fpsim(std::vector<std::string> args) {
        std::vector<std::string> argv = {ZARN_FPSIM_PATH, "--lib", ZARN_LIBRARY_PATH, "--log-dir",
                                         dir.dirPrefix()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = runProcess(argv, kTimeoutSeconds);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    Json fpsimJson(std::vector<std::string> args, int expectedExit) {
        args.push_back("--json");
        ProcessResult r = fpsim(args);
        EXPECT_EQ(r.exitCode, expectedExit) << r.out << r.err;
        std::optional<Json> json = JsonParser::parse(r.out);
        EXPECT_TRUE(json.has_value()) << "not one JSON object: " << r.out;
        return json.value_or(Json{});
    }

    std::string log() { return readFile(dir.file("ZarSnsrTest.log")); }
};

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST_F(FpsimTest, Run_PassingUnit) {
    ProcessResult r = fpsim({"--unit", "7"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "request 1: flex-id probe, kind 19, 20 bytes, options 0x00000000, "
                                "flags 0x00000000, codes 0x40000001 0x00000000, response capacity 1024\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "request 2: calibration-data probe, kind 19, 20 bytes")) << r.out;
    // The default module with a passing calibration answer runs 6015.
    EXPECT_TRUE(contains(r.out, "request 3: step 1, kind 19, 88 bytes, options 0x00000000, "
                                "flags 0x10040000, codes 0x00010000 0x00400000")) << r.out;
    EXPECT_FALSE(contains(r.out, "request 4"));
    EXPECT_TRUE(contains(r.out, "status: 0 (STATUS_SUCCESS)\nbin: 1 (from the END line of the log)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "script run: 6015 Pex7D4_4816_fdetscr_noStim\n")) << r.out;

    std::string content = log();
    EXPECT_TRUE(contains(content, "START PART TESTING, Unit, 7\nstep 1: all sensor checks passed\n"
                                  "END PART TESTING, Unit 7, Bin, 1 ,  PASS  \nTest Time, Unit, 7, Time, "))
        << content;
    // The report ends with the log as written.
    EXPECT_TRUE(contains(r.out, "log: " + dir.dirPrefix() + "ZarSnsrTest.log\n" + content)) << r.out;
}

TEST_F(FpsimTest, Run_FailingStepBin) {
    ProcessResult r = fpsim({"--step", "5:dead pixels 14\\n"});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "answer: bin 5, text \"dead pixels 14\\n\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "bin: 5 (from the END line of the log)\n")) << r.out;
    EXPECT_TRUE(contains(log(), "dead pixels 14\nEND PART TESTING, Unit 1, Bin, 5, **FAIL**\n")) << log();
}

struct SelectionCase {
    std::vector<std::string> args;
    long runScript;
    size_t requests;  // the probes and the script's one step
};

TEST_F(FpsimTest, Run_ModuleAnswersChooseScript) {
    const SelectionCase cases[] = {
        {{"--flex-id", "4816", "--cal-bin", "1"}, 6015, 3},
        {{"--flex-id", "4816", "--cal-bin", "3"}, 6011, 3},
        {{"--flex-id", "537", "--cal-bin", "1"}, 8011, 3},
        {{"--flex-id", "537", "--cal-bin", "3"}, 6011, 3},
        {{"--script", "6666"}, 6666, 2},  // no calibration-data probe
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        Json j = fpsimJson(c.args, 0);
        EXPECT_EQ(j["runScript"].integer(), c.runScript);
        ASSERT_EQ(j["requests"].items.size(), c.requests);
        EXPECT_EQ(j["requests"][0]["type"].text, "flex-id probe");
        const Json& step = j["requests"][c.requests - 1];
        EXPECT_EQ(step["type"].text, "step");
        if (c.runScript == 6666) {
            ASSERT_EQ(step["codes"].items.size(), 2u);
            EXPECT_EQ(step["codes"][0].number, static_cast<double>(SNSR_TEST_CODE_SHUT_DOWN));
            EXPECT_EQ(step["length"].integer(), 20);
        }
    }
}

struct FailedRequestCase {
    const char* request;
    int exitCode;
    long status;
    long runScript;
};

TEST_F(FpsimTest, Run_FailedRequest) {
    const FailedRequestCase cases[] = {
        {"3", 2, STATUS_REQUEST_FAILED, 6015},  // the step
        {"2", 0, STATUS_SUCCESS, 6011},         // a failed calibration probe: not passed
        {"1", 0, STATUS_SUCCESS, 6015},         // a failed flex-id probe: not a 537 module
    };
    for (const FailedRequestCase& c : cases) {
        SCOPED_TRACE(c.request);
        Json j = fpsimJson({"--fail-request", c.request}, c.exitCode);
        EXPECT_EQ(j["status"].integer(), c.status);
        EXPECT_EQ(j["runScript"].integer(), c.runScript);
        size_t failed = std::strtoul(c.request, nullptr, 10) - 1;
        EXPECT_TRUE(j["requests"][failed]["failed"].boolean);
        EXPECT_TRUE(j["requests"][failed]["bin"].isNull());
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(j["bin"].integer(), BIN_ERROR);
            EXPECT_TRUE(contains(j["logContent"].text, ", Bin, 2, **FAIL**\n"));
            EXPECT_FALSE(contains(j["logContent"].text, "Test Time"));
        }
    }
}

TEST_F(FpsimTest, Run_WithoutLogTracksBinFromAnswers) {
    ProcessResult r = fpsim({"--flags", "0", "--step", "7"});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "answer: bin 7, text \"step 1: sensor check failed, bin 7\\n\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "bin: 7 (tracked from the engine's answers; no END line in a log)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "log: none written\n")) << r.out;
    EXPECT_FALSE(fileExists(dir.file("ZarSnsrTest.log")));
}

TEST_F(FpsimTest, Run_AppendedLogGivesThisRunsBin) {
    std::string flags = std::to_string(SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_APPEND_LOG);
    ASSERT_EQ(fpsimJson({"--flags", flags, "--step", "9"}, 1)["bin"].integer(), 9);
    Json j = fpsimJson({"--flags", flags}, 0);
    EXPECT_EQ(j["bin"].integer(), 1);
    EXPECT_EQ(j["binSource"].text, "log");
    EXPECT_TRUE(contains(j["logContent"].text, "Bin, 9, **FAIL**\n"));
    EXPECT_TRUE(contains(j["logContent"].text, "Bin, 1 ,  PASS  \n"));
}

TEST_F(FpsimTest, Run_LogNamedWithRequestedScript) {
    Json j = fpsimJson({"--flags", "0x50000000", "--script", "6012"}, 0);
    EXPECT_EQ(j["log"].text, dir.dirPrefix() + "ZarSnsrTest_6012.log");
    EXPECT_EQ(j["requestedScript"].integer(), 6012);
    EXPECT_EQ(j["runScript"].integer(), 6015);
    EXPECT_TRUE(fileExists(dir.file("ZarSnsrTest_6012.log")));
}

TEST_F(FpsimTest, Run_DefaultsLogUnderWorkingDirectory) {
    // No --lib and no --log-dir: the library built beside the tool, ./zarn-logs/.
    ProcessResult r = runProcess({ZARN_FPSIM_PATH}, kTimeoutSeconds, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "library: " ZARN_LIBRARY_PATH "\n")) << r.out;
    EXPECT_TRUE(contains(readFile(dir.file("zarn-logs/ZarSnsrTest.log")), "  PASS  \n"));
}

TEST_F(FpsimTest, Run_MissingLogDirectoryIsCreated) {
    std::string nested = dir.file("a/b");  // no trailing separator
    ProcessResult r = fpsim({"--log-dir", nested});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(readFile(nested + "/ZarSnsrTest.log"), "  PASS  \n"));
    EXPECT_FALSE(fileExists(dir.file("ZarSnsrTest.log")));
}

TEST_F(FpsimTest, Json_ReportsRequestsAndEscapesTexts) {
    std::string text = "quote \" backslash \\\\ tab \\t bell \x07 byte \xff end\\n";
    std::string written = "quote \" backslash \\ tab \t bell \x07 byte \xff end\n";
    Json j = fpsimJson({"--options", "0x10", "--unit", "42", "--step", "3:" + text}, 1);
    EXPECT_EQ(j["status"].integer(), 0);
    EXPECT_EQ(j["bin"].integer(), 3);
    EXPECT_EQ(j["unit"].integer(), 42);
    EXPECT_EQ(j["runScriptName"].text, "Pex7D4_4816_fdetscr_noStim");
    EXPECT_EQ(j["log"].text, dir.dirPrefix() + "ZarSnsrTest.log");
    EXPECT_EQ(j["logContent"].text, log());

    const Json& step = j["requests"][2];
    EXPECT_EQ(step["kind"].integer(), SNSR_TEST_REQUEST_KIND);
    EXPECT_EQ(step["options"].integer(), SNSR_TEST_OPTION_STOP_ON_FAIL);
    EXPECT_EQ(step["flags"].integer(), SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_LOG_TEST_TIME);
    EXPECT_EQ(step["capacity"].integer(), SNSR_TEST_STEP_RESPONSE_SIZE);
    EXPECT_EQ(step["length"].integer(), 16 + 4 * 18);
    EXPECT_EQ(step["codes"].items.size(), 19u);
    EXPECT_EQ(step["codes"][18].integer(), 0);
    EXPECT_EQ(step["text"].text, written);
    EXPECT_TRUE(contains(j["logContent"].text, written + "END PART TESTING, Unit 42, Bin, 3"));
}

TEST_F(FpsimTest, Usage_BadArgumentsExit64WithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--script"},
        {"--script", "60x1"},
        {"--unit", "-1"},
        {"--flags", "0x100000000"},
        {"--cal-bin", "256"},
        {"--step", "abc"},
        {"--step", ":text"},
        {"--fail-request", "0"},
        {"--log-dir", std::string(128, 'd')},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        ProcessResult r = fpsim(args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zarn-fpsim: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_FALSE(fileExists(dir.file("ZarSnsrTest.log")));
}

TEST_F(FpsimTest, Help_ExplainsEveryOption) {
    ProcessResult r = runProcess({ZARN_FPSIM_PATH, "--help"}, kTimeoutSeconds);
    ASSERT_EQ(r.exitCode, 0);
    for (const char* option : {"--lib", "--script", "--options", "--flags", "--unit", "--log-dir",
                               "--flex-id", "--cal-bin", "--step", "--fail-request", "--json",
                               "--help"}) {
        EXPECT_TRUE(contains(r.out, std::string("\n  ") + option + " ")) << option;
    }
}

TEST_F(FpsimTest, Run_LibraryThatDoesNotLoad) {
    ProcessResult r = fpsim({"--lib", dir.file("missing.so")});
    EXPECT_EQ(r.exitCode, 69);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "cannot load")) << r.err;
}

}  // namespace
