// The script catalogue: every script's step and step list under its exported
// name, the table of rows, and the lookup by identifier.
#include "SnsrTest.h"

extern "C" {

// One step of eighteen code words. The zero ends the step, so it cannot serve as a code inside
// one. The first word, 0x00010000, equals SNSR_TEST_CONTROL_LIMIT and is not below it, so the step
// is not taken for a control step. The header's extern declaration gives this const array external
// linkage, which a namespace-scope const in C++ would otherwise lack.
const uint32_t pex7D4_4816_noStim_step1[] = {
    0x00010000, 0x00400000, 0x00300000, 0x04000000, 0x04010000, 0x04020000, 0x04030000,
    0x04040000, 0x08000000, 0x00200000, 0x02c00000, 0x02800000, 0x20000000, 0x10000000,
    0x00c00000, 0x01000000, 0x01800000, 0x01c00000, 0};
// Two terminators are at work: zero ends the words of a step, a null pointer ends the list of
// steps.
const uint32_t* const pPex7D4_4816_noStim[] = {pex7D4_4816_noStim_step1, nullptr};

const uint32_t pex7D4_4816_stim_step1[] = {0x01010000, 0x02000000, 0x02400000, 0x00010000, 0};
const uint32_t* const pPex7D4_4816_stim[] = {pex7D4_4816_stim_step1, nullptr};

// Differs from the 5fr step only in the seventh word: 0x01020000 here, 0x01040000 there.
const uint32_t pex7D4_4816_noStim_2fr_step1[] = {0x00010000, 0x00400000, 0x00300000, 0x00200000,
                                                 0x02c00000, 0x00c00000, 0x01020000, 0x01810000,
                                                 0x01c00000, 0};
const uint32_t* const pPex7D4_4816_noStim_2fr[] = {pex7D4_4816_noStim_2fr_step1, nullptr};

// Differs from the 5fr stim step only in its first word, 0x01030000 against 0x01050000.
const uint32_t pex7D4_4816_stim_2fr_step1[] = {0x01030000, 0x02010000, 0x02400000, 0x00010000, 0};
const uint32_t* const pPex7D4_4816_stim_2fr[] = {pex7D4_4816_stim_2fr_step1, nullptr};

const uint32_t pex7D4_4816_noStim_5fr_step1[] = {0x00010000, 0x00400000, 0x00300000, 0x00200000,
                                                 0x02c00000, 0x00c00000, 0x01040000, 0x01810000,
                                                 0x01c00000, 0};
const uint32_t* const pPex7D4_4816_noStim_5fr[] = {pex7D4_4816_noStim_5fr_step1, nullptr};

const uint32_t pex7D4_4816_stim_5fr_step1[] = {0x01050000, 0x02010000, 0x02400000, 0x00010000, 0};
const uint32_t* const pPex7D4_4816_stim_5fr[] = {pex7D4_4816_stim_5fr_step1, nullptr};

const uint32_t Test_Shut_Down[] = {SNSR_TEST_CODE_SHUT_DOWN, 0};
const uint32_t* const pTest_Shut_Down[] = {Test_Shut_Down, nullptr};

// The noStim step with two words changed: the eleventh is 0x02c10000 instead of 0x02c00000, the
// fifteenth 0x30000000 instead of 0x00c00000.
const uint32_t pex7D4_4816_fdetscr_noStim_step1[] = {
    0x00010000, 0x00400000, 0x00300000, 0x04000000, 0x04010000, 0x04020000, 0x04030000,
    0x04040000, 0x08000000, 0x00200000, 0x02c10000, 0x02800000, 0x20000000, 0x10000000,
    0x30000000, 0x01000000, 0x01800000, 0x01c00000, 0};
const uint32_t* const pPex7D4_4816_fdetscr_noStim[] = {pex7D4_4816_fdetscr_noStim_step1, nullptr};

// Same as the fdetscr step except for the second word, 0x00400001 instead of 0x00400000.
const uint32_t pex7D4_537_noStim_step1[] = {
    0x00010000, 0x00400001, 0x00300000, 0x04000000, 0x04010000, 0x04020000, 0x04030000,
    0x04040000, 0x08000000, 0x00200000, 0x02c10000, 0x02800000, 0x20000000, 0x10000000,
    0x30000000, 0x01000000, 0x01800000, 0x01c00000, 0};
const uint32_t* const pPex7D4_537_noStim[] = {pex7D4_537_noStim_step1, nullptr};

// A single step of three codes, with 0x00010000 both before and after the calibration data code.
const uint32_t pex7D4_4816_GETCALDATAREV2HPFBASELINE[] = {0x00010000, SNSR_TEST_CODE_GET_CAL_DATA,
                                                          0x00010000, 0};
const uint32_t* const pPex7D4_4816_GETCALDATAREV2HPFBASELINE[] = {
    pex7D4_4816_GETCALDATAREV2HPFBASELINE, nullptr};

const uint32_t pex7D4_getFlexId[] = {SNSR_TEST_CODE_GET_FLEX_ID, 0};
const uint32_t* const pPex7D4_getFlexId[] = {pex7D4_getFlexId, nullptr};

// Rows need no order by id, since the lookup scans from the top; 6015 stands after 6666. New rows
// go before the last one, because the scan stops at the first null steps.
const TestScriptEntry testScriptList[] = {
    {6011, "Pex7D4_4816_noStim", pPex7D4_4816_noStim},
    {6012, "Pex7D4_4816_stim", pPex7D4_4816_stim},
    {6021, "Pex7D4_4816_noStim_2fr", pPex7D4_4816_noStim_2fr},
    {6022, "Pex7D4_4816_stim_2fr", pPex7D4_4816_stim_2fr},
    {6031, "Pex7D4_4816_noStim_5fr", pPex7D4_4816_noStim_5fr},
    {6032, "Pex7D4_4816_stim_5fr", pPex7D4_4816_stim_5fr},
    {6666, "Test_Shut_Down", pTest_Shut_Down},
    {6015, "Pex7D4_4816_fdetscr_noStim", pPex7D4_4816_fdetscr_noStim},
    {8011, "Pex7D4_537_noStim", pPex7D4_537_noStim},
    {7000, "pex7D4_4816_GETCALDATAREV2HPFBASELINE", pPex7D4_4816_GETCALDATAREV2HPFBASELINE},
    {7001, "QDX_SNSR_TEST_PEX7D4_GETFLEXID_SCRIPT_ID", pPex7D4_getFlexId},
    {0, nullptr, nullptr},
};

// A linear scan that returns a pointer into the static table, so the caller has nothing to free.
// For example, 6012 matches on the second row.
int32_t kdqSnsrTestGetScriptListFromId(uint32_t id, const TestScriptEntry** entry) {
    if (entry == nullptr) return STATUS_INVALID_PARAMETER;
    *entry = nullptr;
    // The end row is recognised by its steps before its id is compared, so
    // id 0 is not found.
    for (const TestScriptEntry* row = testScriptList; row->steps != nullptr; ++row) {
        // The first match wins, so a later row with a repeated id would be unreachable.
        if (row->id == id) {
            *entry = row;
            return STATUS_SUCCESS;
        }
    }
    // *entry is still null here from the reset above the loop, so no stale row is left with the
    // caller.
    return STATUS_SCRIPT_NOT_FOUND;
}

}  // extern "C"
