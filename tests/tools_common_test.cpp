// The tools' one vocabulary held to the public headers it names: every
// STATUS_ code of pal.h and every BIN_ of SnsrTest.h prints under its own
// name, so a code added to a header without a name here fails at once
// instead of printing as "unknown status" from every tool.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "status_names.h"

namespace {

// Every "#define <prefix>NAME <number>" line of a header, as written.
std::vector<std::pair<std::string, long>> definesOf(const char* header, const std::string& prefix) {
    std::ifstream in(std::string(ZARN_SOURCE_DIR) + "/" + header);
    std::vector<std::pair<std::string, long>> found;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string directive, name, value;
        words >> directive >> name >> value;
        if (directive != "#define" || name.rfind(prefix, 0) != 0 || value.empty()) continue;
        if (value.find_first_not_of("0123456789") != std::string::npos) continue;
        found.emplace_back(name, std::stol(value));
    }
    return found;
}

TEST(ToolsCommonTest, StatusName_NamesEveryCodeOfPal) {
    auto codes = definesOf("pal/pal.h", "STATUS_");
    ASSERT_FALSE(codes.empty()) << "no STATUS_ code read from pal/pal.h";
    for (const auto& [name, code] : codes) {
        EXPECT_STREQ(zarn::tools::statusName(static_cast<int32_t>(code)), name.c_str()) << code;
    }
    EXPECT_STREQ(zarn::tools::statusName(-1), "unknown status");
    EXPECT_STREQ(zarn::tools::statusName(604), "unknown status");
}

TEST(ToolsCommonTest, BinName_NamesEveryBinOfTheRunner) {
    auto bins = definesOf("engine/SnsrTest.h", "BIN_");
    ASSERT_FALSE(bins.empty()) << "no BIN_ read from engine/SnsrTest.h";
    for (const auto& [name, bin] : bins) {
        ASSERT_NE(zarn::tools::binName(static_cast<int>(bin)), nullptr) << name;
        EXPECT_STREQ(zarn::tools::binName(static_cast<int>(bin)), name.c_str());
    }
    // Every other bin is the engine's and has no name of the runner's.
    EXPECT_EQ(zarn::tools::binName(0), nullptr);
    EXPECT_EQ(zarn::tools::binName(3), nullptr);
    EXPECT_EQ(zarn::tools::binName(255), nullptr);
}

}  // namespace
