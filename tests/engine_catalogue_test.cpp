// The script catalogue: its rows, step data, exported names and the lookup.
#include <gtest/gtest.h>

#include <vector>

#include "SnsrTest.h"

namespace {

// Collects a step's words up to its zero terminator and leaves the terminator out, so the expected
// lists here carry no trailing 0. The step must end in 0, since nothing else stops the loop.
std::vector<uint32_t> wordsOf(const uint32_t* step) {
    std::vector<uint32_t> words;
    while (*step != 0) words.push_back(*step++);
    return words;
}

// Rows 6015 and 8011 are written as changes to this list by position, so inserting or moving a
// word here shifts what they replace. Position 10 holds 0x02c00000 and position 14 holds
// 0x00c00000.
const std::vector<uint32_t> kNoStim = {
    0x00010000, 0x00400000, 0x00300000, 0x04000000, 0x04010000, 0x04020000, 0x04030000,
    0x04040000, 0x08000000, 0x00200000, 0x02c00000, 0x02800000, 0x20000000, 0x10000000,
    0x00c00000, 0x01000000, 0x01800000, 0x01c00000};

// Takes the base by value, so kNoStim itself stays as it is. Each change overwrites one word and
// never adds one; positions are not checked and must be below the base's size.
std::vector<uint32_t> withWords(std::vector<uint32_t> base,
                                std::vector<std::pair<size_t, uint32_t>> changes) {
    for (auto [at, value] : changes) base[at] = value;
    return base;
}

struct Row {
    uint32_t id;
    const char* name;
    // Both pointers are compared by address, so an equal copy of the data would not pass; codes
    // checks the contents.
    const uint32_t* const* list;
    const uint32_t* step;
    std::vector<uint32_t> codes;
};

const std::vector<Row>& expectedRows() {
    // Built on the first call from a test body, when kNoStim has already been initialised.
    static const std::vector<Row> rows = {
        {6011, "Pex7D4_4816_noStim", pPex7D4_4816_noStim, pex7D4_4816_noStim_step1, kNoStim},
        {6012, "Pex7D4_4816_stim", pPex7D4_4816_stim, pex7D4_4816_stim_step1,
         {0x01010000, 0x02000000, 0x02400000, 0x00010000}},
        {6021, "Pex7D4_4816_noStim_2fr", pPex7D4_4816_noStim_2fr, pex7D4_4816_noStim_2fr_step1,
         {0x00010000, 0x00400000, 0x00300000, 0x00200000, 0x02c00000, 0x00c00000, 0x01020000,
          0x01810000, 0x01c00000}},
        {6022, "Pex7D4_4816_stim_2fr", pPex7D4_4816_stim_2fr, pex7D4_4816_stim_2fr_step1,
         {0x01030000, 0x02010000, 0x02400000, 0x00010000}},
        {6031, "Pex7D4_4816_noStim_5fr", pPex7D4_4816_noStim_5fr, pex7D4_4816_noStim_5fr_step1,
         {0x00010000, 0x00400000, 0x00300000, 0x00200000, 0x02c00000, 0x00c00000, 0x01040000,
          0x01810000, 0x01c00000}},
        {6032, "Pex7D4_4816_stim_5fr", pPex7D4_4816_stim_5fr, pex7D4_4816_stim_5fr_step1,
         {0x01050000, 0x02010000, 0x02400000, 0x00010000}},
        {6666, "Test_Shut_Down", pTest_Shut_Down, Test_Shut_Down, {0xffffffff}},
        {6015, "Pex7D4_4816_fdetscr_noStim", pPex7D4_4816_fdetscr_noStim,
         pex7D4_4816_fdetscr_noStim_step1, withWords(kNoStim, {{10, 0x02c10000}, {14, 0x30000000}})},
        {8011, "Pex7D4_537_noStim", pPex7D4_537_noStim, pex7D4_537_noStim_step1,
         withWords(kNoStim, {{1, 0x00400001}, {10, 0x02c10000}, {14, 0x30000000}})},
        {7000, "pex7D4_4816_GETCALDATAREV2HPFBASELINE", pPex7D4_4816_GETCALDATAREV2HPFBASELINE,
         pex7D4_4816_GETCALDATAREV2HPFBASELINE, {0x00010000, 0x40000000, 0x00010000}},
        {7001, "QDX_SNSR_TEST_PEX7D4_GETFLEXID_SCRIPT_ID", pPex7D4_getFlexId, pex7D4_getFlexId,
         {0x40000001}},
    };
    return rows;
}

TEST(TestScriptList_Rows, HoldElevenScriptsInOrderThenAZeroRow) {
    const auto& rows = expectedRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Rows are matched by position, so reordering the catalogue fails even when all ids are
        // still present.
        const TestScriptEntry& row = testScriptList[i];
        EXPECT_EQ(row.id, rows[i].id);
        EXPECT_STREQ(row.name, rows[i].name);
        // The row, its exported list and its exported step are one object.
        EXPECT_EQ(row.steps, rows[i].list);
        EXPECT_EQ(row.steps[0], rows[i].step);
        // A null pointer ends a row's step list, so each script here has exactly one step.
        EXPECT_EQ(row.steps[1], nullptr);
        EXPECT_EQ(wordsOf(row.steps[0]), rows[i].codes);
    }
    // With eleven expected rows this is testScriptList[11]. A script added to the catalogue but
    // not to expectedRows fails here.
    const TestScriptEntry& end = testScriptList[rows.size()];
    EXPECT_EQ(end.id, 0u);
    EXPECT_EQ(end.name, nullptr);
    EXPECT_EQ(end.steps, nullptr);
}

TEST(KdqSnsrTestGetScriptListFromId_Lookup, FindsRowsAndRefusesTheRest) {
    const TestScriptEntry* row = &testScriptList[0];
    ASSERT_EQ(kdqSnsrTestGetScriptListFromId(7001, &row), STATUS_SUCCESS);
    // 7001 is the last row, so finding it takes the search through the whole list.
    EXPECT_EQ(row, &testScriptList[10]);

    // 0 is also the id of the closing row, which must not count as a match; 6013 falls between
    // existing ids.
    for (uint32_t missing : {5u, 0u, 6013u, 0xffffffffu}) {
        // Set to a real row before each call, so the null seen afterwards must come from the
        // lookup.
        row = &testScriptList[0];
        EXPECT_EQ(kdqSnsrTestGetScriptListFromId(missing, &row), STATUS_SCRIPT_NOT_FOUND) << missing;
        EXPECT_EQ(row, nullptr);
    }
    EXPECT_EQ(kdqSnsrTestGetScriptListFromId(7001, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(KdqSnsrTestGetScriptListFromId_Lookup, FindsEveryRowByItsId) {
    // Two rows sharing an id would fail here, because one lookup result cannot equal both
    // addresses.
    for (size_t i = 0; testScriptList[i].steps != nullptr; ++i) {
        const TestScriptEntry* row = nullptr;
        EXPECT_EQ(kdqSnsrTestGetScriptListFromId(testScriptList[i].id, &row), STATUS_SUCCESS);
        EXPECT_EQ(row, &testScriptList[i]);
    }
}

}  // namespace
