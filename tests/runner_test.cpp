// txclash's command line, usage text, summary, limits and exit codes, run as a process.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

static std::vector<std::string> usage(const std::string& prog) {
    return {"Usage:\t" + prog + " txclash[1-22] #threads ... <db.fdb>",
            "",
            "txclash1 - testTransactionsSerializableSelectUpdateWithArithmetic()",
            "txclash2 - paired with txclash1.",
            "txclash3 - testTransactionSerializabilityDeadlockManagement()",
            "txclash4 - paired with txclash3.",
            "txclash5 - serializablePhantomRead()",
            "txclash6 - paired with txclash5.",
            "txclash7 - transactionRollbackSerialization().",
            "txclash8 - paired with txclash7.",
            "txclash9 - generator/timestamp test w prepared statement.",
            "txclash11 - testTransactionSerializabilityReadDeleteInsert().",
            "txclash12 - paired with txclash11.",
            "txclash13 - testTransactionSerializabilityTwinsProblem().",
            "txclash14 - paired with txclash13.",
            "txclash15 - testTransactionsSerializableAssignSequentialKey().",
            "txclash16 - paired with txclash15.",
            "txclash17 - gen_id() test.",
            "txclash18 - paired with txclash17.",
            "txclash19 - update table forces index to be rebuilt.",
            "txclash21 - client-java.testLockTable part 1.",
            "txclash22 - client-java.testLockTable part 2.",
            "---",
            "",
            "Example usage:",
            "\t" + prog + " txclash1 1 txclash2 1 tc.fdb"};
}

static std::vector<std::string> head(const std::vector<std::string>& v, size_t n) {
    return std::vector<std::string>(v.begin(), v.begin() + std::min(n, v.size()));
}

TEST(Usage, FewerThanTwoArgumentsPrintTheUsageText) {
    for (auto args : std::vector<std::vector<std::string>>{{txclashbin}, {txclashbin, "db"}}) {
        RunResult r = runprog(args);
        EXPECT_EQ(r.exitcode, 1);
        EXPECT_EQ(r.lines, usage(txclashbin));
        EXPECT_EQ(r.lines.size(), 26u); // 25 lines, the second of them empty after "\n\n"
    }
}

TEST(Summary, MoreThanFiveHundredThreadsAreRefusedBeforeTheSummary) {
    RunResult r = runprog({txclashbin, "txclash1", "300", "txclash2", "201", "db"});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines,
              std::vector<std::string>{"ERROR: No more than 500 threads total may be specified."});
}

TEST(Summary, RepeatedCaseKeepsItsLastCountEverywhere) {
    std::string db = freshdb("rep.fdb");
    RunResult r = runprog({txclashbin, "txclash1", "400", "txclash1", "1", db});
    EXPECT_EQ(r.exitcode, 0) << r.out << r.err;
    std::vector<std::string> want = txclashsummary({0, 1});
    want.push_back("1 threads initialized");
    EXPECT_EQ(head(r.lines, want.size()), want);
    EXPECT_EQ(countlines(r.lines, "TXCLASH1 thread 0 done"), 1);
    EXPECT_EQ(countlines(r.lines, "Started 1 threads ..."), 1);
}

// A case number without a case is refused before anything is printed or prepared: the database
// is never attached (here it does not even exist), the report says refused.
TEST(Summary, CaseWithoutBodyIsRefusedBeforeAnything) {
    for (std::vector<std::string> args : {std::vector<std::string>{"txclash10", "1"},
                                          {"txclash20", "2", "txclash1", "1"},
                                          {"txclash1", "1", "txclash20", "1"}}) {
        std::string db = testdir() + "/nobody.fdb";
        std::string report = testdir() + "/report.json";
        std::vector<std::string> argv = {txclashbin};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(db);
        RunResult r = runprog(argv, {"DBTEST_REPORT=" + report});
        std::string n = args[0] == "txclash1" ? "20" : args[0].substr(7);
        EXPECT_EQ(r.exitcode, 1) << r.out;
        EXPECT_EQ(r.lines, std::vector<std::string>{"Invalid test case #" + n +
                                                    ": there is no such case; txclash --list "
                                                    "lists the cases."});
        EXPECT_EQ(r.verdict, "");
        EXPECT_EQ(r.err, "");
        EXPECT_NE(access(db.c_str(), F_OK), 0) << "the database was made";
        nlohmann::json j = nlohmann::json::parse(readfile(report));
        EXPECT_EQ(j["verdict"], "refused");
    }
}

TEST(Settings, AttachSettingsThatDoNotFitAreRefusedBeforeAnyAttach) {
    std::string db = testdir() + "/never.fdb";
    std::string longpw(250, 'p');
    RunResult r = runprog({txclashbin, "txclash1", "1", db}, {"DBTEST_PASSWORD=" + longpw});
    EXPECT_EQ(r.exitcode, 1);
    ASSERT_EQ(r.lines.size(), 1u) << r.out;
    EXPECT_NE(r.lines[0].find("DBTEST_PASSWORD"), std::string::npos);
    EXPECT_EQ(r.out.find(longpw), std::string::npos);
    EXPECT_EQ(r.err.find(longpw), std::string::npos);

    r = runprog({txclashbin, "txclash1", "1", db}, {"DBTEST_USER=" + std::string(256, 'u')});
    EXPECT_EQ(r.exitcode, 1);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(r.lines[0].find("DBTEST_USER"), std::string::npos);
}
