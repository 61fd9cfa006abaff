// Refusals by kind and the adding up of worker tallies.
#include "tally.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iberror.h>
#include <vector>

struct Classified {
    ISC_STATUS first; // first GDS code; 0: a status without one
    bool starting;
    Refusal kind;
};

class Classify : public ::testing::TestWithParam<Classified> {};

TEST_P(Classify, ByTheFirstCode) {
    const Classified& c = GetParam();
    ISC_STATUS st[6] = {isc_arg_gds, c.first, isc_arg_gds, isc_concurrent_transaction, isc_arg_end};
    if (c.first == 0)
        st[0] = isc_arg_string;
    EXPECT_EQ(classifyrefusal(st, c.starting), c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    ::testing::Values(Classified{isc_deadlock, false, RefusedConflict},
                      Classified{isc_update_conflict, false, RefusedConflict},
                      Classified{isc_lock_conflict, false, RefusedLockConflict},
                      Classified{isc_lock_timeout, false, RefusedLockTimeout},
                      Classified{isc_unique_key_violation, false, RefusedUniqueKey},
                      Classified{isc_no_dup, false, RefusedUniqueKey},
                      Classified{isc_lock_conflict, true, RefusedReservation},
                      Classified{isc_lock_timeout, true, RefusedReservation},
                      Classified{isc_deadlock, true, RefusedReservation},
                      Classified{isc_unique_key_violation, true, RefusedUniqueKey},
                      Classified{isc_random, false, RefusedOther},
                      Classified{isc_random, true, RefusedOther},
                      // SQLCODE -901 covers lock conflicts and unrelated errors alike: only the
                      // GDS code decides.
                      Classified{isc_bad_db_handle, false, RefusedOther},
                      Classified{0, false, RefusedOther}));

static void refuse(Tally* t, ISC_STATUS code) {
    ISC_STATUS st[3] = {isc_arg_gds, code, isc_arg_end};
    tallyrefusal(t, st, false);
}

// Codes beyond the slots are still counted in the kind, so the kind never under-counts.
TEST(Tally, OtherCodesKeptPerCodeAndTheRestInTheKind) {
    static Tally t;
    tallyreset(&t);
    for (int code = 1; code <= othercodeslots + 2; code++)
        for (int k = 0; k < code; k++)
            refuse(&t, 335544000 + code);
    refuse(&t, isc_deadlock);
    TallySum s;
    memset(&s, 0, sizeof s);
    tallyadd(&s, &t);
    long long all = (othercodeslots + 2) * (othercodeslots + 3) / 2;
    EXPECT_EQ(s.refusals[RefusedOther], all);
    EXPECT_EQ(s.refusals[RefusedConflict], 1);
    for (int i = 0; i < othercodeslots; i++) {
        EXPECT_EQ(s.othercode[i], 335544000 + i + 1);
        EXPECT_EQ(s.othercount[i], i + 1);
    }
}

// Two workers' sums merge other codes by code, and the end is the later one.
TEST(Tally, MergeAddsByCode) {
    static Tally a, b;
    tallyreset(&a);
    tallyreset(&b);
    refuse(&a, isc_random);
    refuse(&b, isc_bad_db_handle);
    refuse(&b, isc_random);
    bump(a.committed, 3);
    bump(b.committed, 4);
    a.endms.store(10);
    b.endms.store(7);
    TallySum s;
    memset(&s, 0, sizeof s);
    tallyadd(&s, &a);
    tallyadd(&s, &b);
    EXPECT_EQ(s.committed, 7);
    EXPECT_EQ(s.endms, 10);
    EXPECT_EQ(s.refusals[RefusedOther], 3);
    EXPECT_EQ(s.othercode[0], isc_random);
    EXPECT_EQ(s.othercount[0], 2);
    EXPECT_EQ(s.othercode[1], isc_bad_db_handle);
    EXPECT_EQ(s.othercount[1], 1);
}

// Status vectors as the client library hands them over, the first as recorded when an embedded
// engine broke down under case 19 ("internal Firebird consistency check (can't continue after
// bugcheck)" on disconnect).
struct FaultRow {
    const char* name;
    std::vector<ISC_STATUS> status;
    bool fault;
};

static const char bugchecktext[] = "can't continue after bugcheck";
static const char corrupttext[] = "page 1234 is damaged";
static const char engine[] = "Engine12";

static ISC_STATUS textarg(const char* s) {
    return reinterpret_cast<ISC_STATUS>(s);
}

class ServerFault : public ::testing::TestWithParam<FaultRow> {};

TEST_P(ServerFault, IsTheEnginesOwnFailure) {
    std::vector<ISC_STATUS> st = GetParam().status;
    st.resize(ISC_STATUS_LENGTH, isc_arg_end);
    EXPECT_EQ(isserverfault(st.data()), GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, ServerFault,
    ::testing::Values(
        FaultRow{"bugcheck",
                 {isc_arg_gds, isc_bug_check, isc_arg_string, textarg(bugchecktext), isc_arg_end},
                 true},
        FaultRow{"corrupt",
                 {isc_arg_gds, isc_db_corrupt, isc_arg_string, textarg(corrupttext), isc_arg_end},
                 true},
        FaultRow{"wrongpagetype",
                 {isc_arg_gds, isc_badpage, isc_arg_number, 1234, isc_arg_number, 5, isc_arg_number,
                  0, isc_arg_end},
                 true},
        FaultRow{
            "checksum", {isc_arg_gds, isc_bad_checksum, isc_arg_number, 77, isc_arg_end}, true},
        // The code may follow a first error and a counted string.
        FaultRow{"afteracstring",
                 {isc_arg_gds, isc_random, isc_arg_cstring, 8, textarg(engine), isc_arg_gds,
                  isc_bug_check, isc_arg_string, textarg(bugchecktext), isc_arg_end},
                 true},
        FaultRow{"deadlock",
                 {isc_arg_gds, isc_deadlock, isc_arg_gds, isc_update_conflict, isc_arg_gds,
                  isc_concurrent_transaction, isc_arg_number, 42, isc_arg_end},
                 false},
        FaultRow{
            "uniquekey",
            {isc_arg_gds, isc_unique_key_violation, isc_arg_string, textarg(engine), isc_arg_end},
            false},
        FaultRow{"networkerror",
                 {isc_arg_gds, isc_network_error, isc_arg_string, textarg(engine), isc_arg_end},
                 false},
        FaultRow{"ioerror",
                 {isc_arg_gds, isc_io_error, isc_arg_string, textarg(engine), isc_arg_end},
                 false},
        // A number that happens to equal the code is an argument, not a code.
        FaultRow{"codeasnumber",
                 {isc_arg_gds, isc_random, isc_arg_number, isc_bug_check, isc_arg_end},
                 false},
        FaultRow{
            "warningonly", {isc_arg_gds, 0, isc_arg_warning, isc_bug_check, isc_arg_end}, false},
        FaultRow{"success", {isc_arg_gds, 0, isc_arg_end}, false}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });
