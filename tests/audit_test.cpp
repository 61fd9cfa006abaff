// The end-state audit and the rows-affected checks, run against real databases: clean runs pass
// every check, a change committed from outside during a run is found and named, a statement that
// changes another number of rows than the design fixes is reported, and tables that several
// families write are skipped with the reason.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <thread>

using nlohmann::json;

static std::vector<std::string> args(const std::vector<std::string>& cases, const std::string& db) {
    std::vector<std::string> a = {txclashbin};
    a.insert(a.end(), cases.begin(), cases.end());
    a.push_back(db);
    return a;
}

struct Clean {
    const char* name;
    std::vector<std::string> cases;
    int checks;
    bool prep; // the database needs prep17or18
};

class AuditClean : public ::testing::TestWithParam<Clean> {};

// One thread of one case: nothing contends, so every check holds and the report lists each.
TEST_P(AuditClean, EveryCheckHolds) {
    const Clean& p = GetParam();
    std::string db = freshdb("clean.fdb");
    if (p.prep) {
        ASSERT_EQ(runprog({prep17or18bin, db}).exitcode, 0);
    }
    std::string report = testdir() + "/clean.json";
    RunResult r = runprog(args(p.cases, db), {"DBTEST_REPORT=" + report}, 120);
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.audit, std::vector<std::string>{auditclean(p.checks)}) << r.out;
    json j = json::parse(readfile(report));
    EXPECT_EQ(j["audit"], (json{{"checks", p.checks}, {"failed", 0}}));
    ASSERT_EQ(j["audits"].size(), static_cast<size_t>(p.checks));
    for (const json& a : j["audits"]) {
        EXPECT_EQ(a["ok"], true) << a;
        std::string want = a["expected"];
        if (want.compare(0, 3, ">= ") == 0)
            EXPECT_GE(std::stoll(a["found"].get<std::string>()), std::stoll(want.substr(3))) << a;
        else
            EXPECT_EQ(a["found"], want) << a;
    }
    EXPECT_TRUE(j["audits_skipped"].empty());
    EXPECT_TRUE(j["rows_affected_failures"].empty());
    EXPECT_EQ(j["totals"]["rows_affected"]["failed"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, AuditClean,
    ::testing::Values(
        Clean{"case1", {"txclash1", "1"}, 3, false}, Clean{"case3", {"txclash3", "1"}, 4, false},
        Clean{"case4", {"txclash4", "1"}, 4, false}, Clean{"case5", {"txclash5", "1"}, 3, false},
        Clean{"case6", {"txclash6", "1"}, 3, false}, Clean{"case7", {"txclash7", "1"}, 8, false},
        Clean{"case8", {"txclash8", "1"}, 8, false}, Clean{"case9", {"txclash9", "1"}, 3, false},
        Clean{"case11", {"txclash11", "1"}, 6, false},
        Clean{"case12", {"txclash12", "1"}, 6, false},
        Clean{"case13", {"txclash13", "1"}, 3, false},
        Clean{"case14", {"txclash14", "1"}, 3, false},
        Clean{"case15", {"txclash15", "1"}, 3, false}, Clean{"case17", {"txclash17", "1"}, 3, true},
        Clean{"case19", {"txclash19", "1"}, 4, false},
        Clean{"case21", {"txclash21", "1"}, 3, false},
        Clean{"case22", {"txclash22", "1"}, 3, false}),
    [](const ::testing::TestParamInfo<Clean>& info) { return std::string(info.param.name); });

// Starts the run over the loopback server and, once its threads have started (the audit's
// baseline is then taken), stops it, commits each statement in turn from an attachment of the
// test's own and lets it go on. A stopped worker may hold the row's lock: a change does not wait
// but is tried again after the worker had a moment.
static RunResult runwithstrays(const std::vector<std::string>& argv, const std::string& db,
                               const std::vector<std::string>& sqls, const std::string& report,
                               const std::string& started = " threads ...\n") {
    Child c = startprog(argv, {"DBTEST_REPORT=" + report});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readfile(c.outpath).find(started) == std::string::npos && !ended(c) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (const std::string& sql : sqls) {
        kill(c.pid, SIGSTOP);
        long code = -1;
        for (int tries = 0; tries < 500 && (code = sqlnowait(db, sql)) != 0; tries++) {
            kill(c.pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            kill(c.pid, SIGSTOP);
        }
        kill(c.pid, SIGCONT);
        EXPECT_EQ(code, 0) << sql;
    }
    return waitprog(c, 240);
}

static RunResult runwithstray(const std::vector<std::string>& argv, const std::string& db,
                              const std::string& sql, const std::string& report,
                              const std::string& started = " threads ...\n") {
    return runwithstrays(argv, db, {sql}, report, started);
}

struct Stray {
    const char* name;
    std::vector<std::string> cases;
    bool prep;
    const char* sql;
    const char* label; // as the audit's lines name the family
    const char* what;  // the check that must fail
    long long delta;   // found - expected
};

class AuditStray : public ::testing::TestWithParam<Stray> {};

TEST_P(AuditStray, FindsTheChangeAndNamesTheValue) {
    const Stray& p = GetParam();
    std::string db = freshdb("stray.fdb", true);
    if (p.prep) {
        ASSERT_EQ(runprog({prep17or18bin, db}).exitcode, 0);
    }
    std::string report = testdir() + "/stray.json";
    RunResult r = runwithstray(args(p.cases, db), db, p.sql, report);
    ASSERT_EQ(r.exitcode, 2) << r.out << r.err.substr(0, 2000);
    json j = json::parse(readfile(report));
    EXPECT_EQ(j["exit_code"], 2);
    const json* item = nullptr;
    for (const json& a : j["audits"])
        if (a["what"] == p.what)
            item = &a;
    ASSERT_NE(item, nullptr) << j["audits"];
    EXPECT_EQ((*item)["ok"], false);
    std::string found = (*item)["found"], expected = (*item)["expected"];
    EXPECT_EQ(std::stoll(found) - std::stoll(expected), p.delta) << *item;
    std::string line = std::string("audit: ") + p.label + ": " + p.what + " = " + found + ", ";
    if (std::string(p.what) == "rows of TT") {
        // The family's own line for this check.
        EXPECT_EQ(countlines(r.lines, "expected " + expected + " rows, but actually was " + found +
                                          " rows!!!"),
                  1)
            << r.out;
    } else {
        bool named = false;
        for (const std::string& l : r.audit)
            named = named || l.compare(0, line.size(), line) == 0;
        EXPECT_TRUE(named) << line << "\n" << r.out;
    }
    EXPECT_GE(j["audit"]["failed"].get<int>(), 1);
    EXPECT_EQ(r.audit.back(), "audit: " + std::to_string(j["audit"]["checks"].get<int>()) +
                                  " checks, " + std::to_string(j["audit"]["failed"].get<int>()) +
                                  " failed");
    EXPECT_GE(j["totals"]["broken"].get<int>(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Families, AuditStray,
    ::testing::Values(
        Stray{"cases12",
              {"txclash1", "1", "txclash2", "1"},
              false,
              "update tt set dollars = dollars + 7 where anum = 1",
              "cases 1/2",
              "DOLLARS of the TT rows with ANUM 1",
              7},
        Stray{"case3",
              {"txclash3", "1"},
              false,
              "update aa set anum = anum + 1000",
              "cases 3/4",
              "AA",
              1000},
        // Outside the blocks that case 5 deletes, which would take a stray row in them along.
        Stray{"cases56",
              {"txclash5", "1", "txclash6", "1"},
              false,
              "insert into aa values (20)",
              "cases 5/6",
              "rows of AA outside ANUM 1 to 10",
              1},
        Stray{"cases78",
              {"txclash7", "1", "txclash8", "1"},
              false,
              "update bb set bnum = 42",
              "cases 7/8",
              "BB",
              -58},
        Stray{"case9",
              {"txclash9", "1"},
              false,
              "insert into test_blob (id) values (999999)",
              "case 9",
              "rows of test_blob",
              1},
        Stray{"cases1112",
              {"txclash11", "1", "txclash12", "1"},
              false,
              "insert into bb values (7)",
              "cases 11/12",
              "rows of BB with values other than 1 and 6",
              1},
        Stray{"cases1314",
              {"txclash13", "1", "txclash14", "1"},
              false,
              "delete from ttt where anum = 1",
              "cases 13/14",
              "other rows of TTT",
              -1},
        Stray{"cases1516",
              {"txclash15", "1", "txclash16", "1"},
              false,
              "insert into tt values (0, 0)",
              "cases 15/16",
              "rows of TT",
              1},
        Stray{"cases1718",
              {"txclash17", "1", "txclash18", "1"},
              true,
              "insert into fsk_alert values (1, 'stray')",
              "cases 17/18",
              "rows of fsk_alert",
              1},
        Stray{"case19",
              {"txclash19", "1"},
              false,
              "update table19 set c = 'stray' where i1 = 5",
              "case 19",
              "table19 rows 1 to 99 as initialised",
              -1},
        Stray{"cases2122",
              {"txclash21", "1", "txclash22", "1"},
              false,
              "insert into test_lock values (5)",
              "cases 21/22",
              "other rows of TEST_LOCK",
              1}),
    [](const ::testing::TestParamInfo<Stray>& info) { return std::string(info.param.name); });

// Two changes that cancel, committed from outside while cases 7 and 8 run: AA's value is back,
// but its row is a newer version than the one read before the threads, and the audit names the
// writer of that version (the transaction that committed the second change).
TEST(AuditStray, ChangesThatCancelLeaveANewerVersionAndItsWriter) {
    std::string db = freshdb("cancel.fdb", true);
    std::string report = testdir() + "/cancel.json";
    RunResult r =
        runwithstrays(args({"txclash7", "1", "txclash8", "1"}, db), db,
                      {"update aa set anum = anum + 5", "update aa set anum = anum - 5"}, report);
    ASSERT_EQ(r.exitcode, 2) << r.out << r.err.substr(0, 2000);
    std::string writer = sqlvalue(db, "select rdb$record_version from aa");
    json j = json::parse(readfile(report));
    const json* value = nullptr;
    const json* version = nullptr;
    for (const json& a : j["audits"]) {
        if (a["what"] == "AA")
            value = &a;
        if (a["what"] == "writer of AA")
            version = &a;
    }
    ASSERT_NE(value, nullptr) << j["audits"];
    ASSERT_NE(version, nullptr) << j["audits"];
    EXPECT_EQ((*value)["ok"], true) << *value;
    EXPECT_EQ((*version)["ok"], false) << *version;
    EXPECT_EQ((*version)["found"], writer);
    EXPECT_LT(std::stoll((*version)["expected"].get<std::string>()), std::stoll(writer));
    EXPECT_EQ(countlines(r.audit, "audit: cases 7/8: writer of AA = " + writer +
                                      ", every change was rolled back, so still transaction " +
                                      (*version)["expected"].get<std::string>()),
              1)
        << r.out;
}

// A stray change of AA while case 3 runs makes its updates of AA succeed changing another number
// of rows: deleted, none (the singleton's NULL); a second row, two (the singleton's "multiple
// rows", counted again by the plain statement). Each such update is a broken expectation with a
// line of its own, and the case goes on as after any update.
struct RowsStray {
    const char* name;
    const char* sql;
    long long changed;
};

class RowsAffected : public ::testing::TestWithParam<RowsStray> {};

TEST_P(RowsAffected, UpdatesThatChangeAnotherNumberOfRowsAreReported) {
    const RowsStray& p = GetParam();
    std::string db = freshdb(std::string(p.name) + ".fdb", true);
    std::string report = testdir() + "/" + p.name + ".json";
    RunResult r = runwithstray(args({"txclash3", "1"}, db), db, p.sql, report);
    ASSERT_EQ(r.exitcode, 2) << r.out << r.err.substr(0, 2000);
    EXPECT_EQ(countlines(r.lines, "TXCLASH3 thread 0 done"), 1);
    json j = json::parse(readfile(report));
    const json& failures = j["rows_affected_failures"];
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0], (json{{"case", "txclash3"},
                                 {"thread", 0},
                                 {"statement", "UPDATE aa SET anum = anum + 3;"},
                                 {"changed", p.changed},
                                 {"expected", 1}}));
    long long failed = j["cases"][0]["rows_affected"]["failed"];
    EXPECT_GE(failed, 1);
    EXPECT_EQ(countlines(r.lines, "txclash3 thread 0: UPDATE aa SET anum = anum + 3; changed " +
                                      std::to_string(p.changed) + " rows, not 1"),
              failed);
    // Every update of BB still changed its row.
    EXPECT_EQ(sqlvalue(db, "select bnum from bb"), "2100");
    EXPECT_EQ(j["cases"][0]["broken"].get<long long>(), failed + j["audit"]["failed"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(Strays, RowsAffected,
                         ::testing::Values(RowsStray{"gone", "delete from aa", 0},
                                           RowsStray{"second", "insert into aa values (1)", 2}),
                         [](const ::testing::TestParamInfo<RowsStray>& i) {
                             return std::string(i.param.name);
                         });

// Case 3 changes AA and BB while case 7 expects them back as they were: the audit of case 7
// cannot say what they must hold and says so, while case 3's audit and case 7's other tables are
// checked as usual.
TEST(AuditSkip, TablesThatAnotherFamilyWritesAreSkippedWithTheReason) {
    std::string db = freshdb("skip.fdb");
    std::string report = testdir() + "/skip.json";
    RunResult r =
        runprog(args({"txclash7", "1", "txclash3", "1"}, db), {"DBTEST_REPORT=" + report}, 120);
    ASSERT_TRUE(r.exitcode == 0 || r.exitcode == 2) << r.out << r.err;
    json j = json::parse(readfile(report));
    EXPECT_EQ(countlines(r.audit, "audit: cases 7/8: AA skipped: also written by cases 3/4"), 1)
        << r.out;
    EXPECT_EQ(countlines(r.audit, "audit: cases 7/8: BB skipped: also written by cases 3/4"), 1);
    // Case 7's reads of its own updates are not judged either.
    EXPECT_EQ(j["audits_skipped"],
              (json{{{"family", "7/8"},
                     {"what", "cases 7/8's reads of their own updates"},
                     {"why", "also written by cases 3/4"}},
                    {{"family", "7/8"}, {"what", "AA"}, {"why", "also written by cases 3/4"}},
                    {{"family", "7/8"}, {"what", "BB"}, {"why", "also written by cases 3/4"}}}));
    // Case 3's four and case 7's rows of TT and TTT.
    EXPECT_EQ(j["audit"]["checks"], 6);
    int failed = j["audit"]["failed"];
    EXPECT_EQ(r.audit.back(), "audit: 6 checks, " + std::to_string(failed) + " failed");
    EXPECT_EQ(r.exitcode, j["totals"]["broken"].get<int>() > 0 ? 2 : 0);
}

struct SoloStray {
    const char* name;
    std::vector<std::string> argv; // the database follows the program
    const char* started;           // the line after which the workers run
    const char* sql;
    const char* what;
    long long delta;
};

class AuditSoloStray : public ::testing::TestWithParam<SoloStray> {};

TEST_P(AuditSoloStray, FindsTheChange) {
    const SoloStray& p = GetParam();
    std::string db = freshdb("solo.fdb", true);
    std::vector<std::string> argv = {*p.argv.begin() == "solotab" ? solotabbin : rangesharebin, db};
    argv.insert(argv.end(), p.argv.begin() + 1, p.argv.end());
    std::string report = testdir() + "/solo.json";
    RunResult r = runwithstray(argv, db, p.sql, report, p.started);
    ASSERT_EQ(r.exitcode, 2) << r.out << r.err.substr(0, 2000);
    json j = json::parse(readfile(report));
    EXPECT_EQ(j["exit_code"], 2);
    EXPECT_GE(j["cases"][0]["broken"].get<int>(), 1);
    const json* item = nullptr;
    for (const json& a : j["audits"])
        if (a["what"] == p.what)
            item = &a;
    ASSERT_NE(item, nullptr) << j["audits"];
    std::string found = (*item)["found"], expected = (*item)["expected"];
    EXPECT_EQ(std::stoll(found) - std::stoll(expected), p.delta);
    std::string line =
        "audit: " + *p.argv.begin() + ": " + p.what + " = " + found + ", expected " + expected;
    EXPECT_EQ(countlines(r.audit, line), 1) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, AuditSoloStray,
                         ::testing::Values(SoloStray{"solotab",
                                                     {"solotab"},
                                                     " threads ...\n",
                                                     "delete from x0 where intcol = 5",
                                                     "rows of x0",
                                                     -1},
                                           SoloStray{"rangeshare",
                                                     {"rangeshare", "4"},
                                                     "threads to update table\n",
                                                     "insert into x0 (intcol) values (999999)",
                                                     "rows of x0",
                                                     1}),
                         [](const ::testing::TestParamInfo<SoloStray>& info) {
                             return std::string(info.param.name);
                         });
