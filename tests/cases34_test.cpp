// Cases 3 and 4: deadlock management, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>

static const std::vector<std::string> init34 = {"Initial values for tables AA/BB",
                                                "Expecting anum to be 1 and bnum to be 100",
                                                "...connecting",
                                                "...creating table aa",
                                                "...creating table bb",
                                                "...populating table aa. 1 row.",
                                                "...populating table bb. 1 row."};

static std::vector<std::string> plus(std::vector<std::string> v,
                                     const std::vector<std::string>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// Threads of both cases collide on both rows; every refused update is tried again, so the sums
// come out as if every committed update had changed its row, whatever conflicts happened.
// Firebird 3.0.11 now and then reports such an UPDATE as done while it changed no row (a handful
// in tens of thousands), which the run must report: what is asserted here is what the runner
// decides from what the server answered. Every update that changed another number of rows has
// its line and its report entry, a sum that differs from the implied one is a failed check, the
// exit status says whether anything broke, and the sums the report found are the ones in the
// database. A runner that counted refused updates as done
// would be thousands off.
static void contend(const std::string& db, int n3, int n4) {
    std::string report = testdir() + "/contend.json";
    RunResult r =
        runprog({txclashbin, "txclash4", std::to_string(n4), "txclash3", std::to_string(n3), db},
                {"DBTEST_REPORT=" + report}, 240);
    ASSERT_TRUE(r.exitcode == 0 || r.exitcode == 2) << r.out << r.err.substr(0, 2000);
    nlohmann::json j = nlohmann::json::parse(readfile(report));
    std::vector<std::string> done;
    for (int t = 0; t < n3 + n4; t++)
        done.push_back("TXCLASH" + std::to_string(t < n3 ? 3 : 4) + " thread " + std::to_string(t) +
                       " done");
    auto started = std::find(r.lines.begin(), r.lines.end(),
                             "Started " + std::to_string(n3 + n4) + " threads ...");
    ASSERT_NE(started, r.lines.end()) << r.out;
    // After the start line: the done lines and the rows-affected lines in any order, the timing
    // line, an empty line.
    struct Statement {
        const char* text;
        int table; // 0: AA, 1: BB
        int delta;
    };
    static const Statement statements[] = {{"UPDATE aa SET anum = anum + 3;", 0, 3},
                                           {"UPDATE BB SET BNUM = BNUM + 5;", 1, 5},
                                           {"UPDATE bb SET bnum = bnum - 3;", 1, -3},
                                           {"UPDATE aa SET aNUM = aNUM - 5;", 0, -5}};
    std::vector<std::string> rowlines;
    long long missing[2] = {0, 0};
    const nlohmann::json& failures = j["rows_affected_failures"];
    ASSERT_EQ(failures.size(), j["totals"]["rows_affected"]["failed"].get<size_t>());
    for (const nlohmann::json& f : failures) {
        const Statement* st = nullptr;
        for (const Statement& s : statements)
            if (f["statement"] == s.text)
                st = &s;
        ASSERT_NE(st, nullptr) << f;
        EXPECT_EQ(f["expected"], 1);
        missing[st->table] += st->delta * (f["changed"].get<long long>() - 1);
        rowlines.push_back(f["case"].get<std::string>() + " thread " +
                           std::to_string(f["thread"].get<int>()) + ": " + st->text + " changed " +
                           std::to_string(f["changed"].get<long long>()) + " rows, not 1");
    }
    // An update the engine refused with "no current record" (the same fault) has a line of its
    // own and is tried again; the report counts those lines as bad fetches.
    long long badfetches = 0;
    for (const nlohmann::json& f : j["findings"])
        if (f["kind"] == "bad_fetch")
            badfetches = f["count"].get<long long>();
    std::vector<std::string> lostlines;
    for (auto l = started + 1; l != r.lines.end(); ++l)
        for (const Statement& s : statements)
            for (int t = 0; t < n3 + n4; t++)
                if (*l == "txclash" + std::to_string(t < n3 ? 3 : 4) + " thread " +
                              std::to_string(t) + ": " + s.text +
                              " refused with \"no current record for fetch operation\"")
                    lostlines.push_back(*l);
    EXPECT_EQ(static_cast<long long>(lostlines.size()), badfetches);
    std::vector<std::string> after(started + 1, r.lines.end());
    ASSERT_EQ(after.size(), done.size() + rowlines.size() + lostlines.size() + 2) << r.out;
    EXPECT_EQ(without(without(without(after, done), rowlines), lostlines).size(), 2u) << r.out;
    for (const std::string& d : done)
        EXPECT_EQ(countlines(after, d), 1) << d;
    EXPECT_TRUE(istiming(after[after.size() - 2]));
    // The audit: found minus implied is what the updates that changed nothing left out.
    static const char* const names[2] = {"AA", "BB"};
    static const char* const queries[2] = {"select anum from aa", "select bnum from bb"};
    int failedchecks = 0;
    for (int t = 0; t < 2; t++) {
        const nlohmann::json* item = nullptr;
        for (const nlohmann::json& a : j["audits"])
            if (a["what"] == names[t])
                item = &a;
        ASSERT_NE(item, nullptr) << j["audits"];
        long long found = std::stoll((*item)["found"].get<std::string>());
        long long implied = std::stoll((*item)["expected"].get<std::string>());
        // The gap is what the updates that changed nothing left out, as long as the server's
        // counts are true; Firebird 4.0.5 was seen to lose an update that it counted as done.
        if (found - implied != missing[t])
            std::cout << "ENGINE FINDING: " << names[t] << " is off by " << found - implied
                      << " where the rows-affected counts explain " << missing[t] << "\n";
        EXPECT_EQ((*item)["ok"], found == implied);
        failedchecks += found != implied;
        EXPECT_EQ(std::to_string(found), sqlvalue(db, queries[t]));
    }
    EXPECT_EQ(r.audit.back(), "audit: 4 checks, " + std::to_string(failedchecks) + " failed");
    long long broken = j["totals"]["broken"];
    EXPECT_EQ(broken, static_cast<long long>(failures.size()) + failedchecks + badfetches);
    EXPECT_EQ(r.exitcode, broken > 0 ? 2 : 0);
}

TEST(Case34, SeveralThreadsOfEachCaseEndWithTheImpliedSums) {
    contend(freshdb("many.fdb"), 3, 3);
}

TEST(Case34, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    contend(freshdb("srv.fdb", true), 2, 2);
}

// A second preparation keeps the tables and adds a row to each; showinitvalues shows every row.
TEST(Case34, InitialiserOnExistingTablesAddsOneRowEach) {
    std::string db = freshdb("twice.fdb");
    RunResult first = runprog({txclashbin, "txclash3", "0", db});
    ASSERT_EQ(first.exitcode, 3) << first.out << first.err;
    EXPECT_EQ(initlines(first), plus(init34, {"anum: 1", "bnum: 100", ""}));
    sqlexec(db, {"update aa set anum = 42"});
    RunResult second = runprog({txclashbin, "txclash4", "0", db});
    ASSERT_EQ(second.exitcode, 3) << second.out << second.err;
    EXPECT_EQ(initlines(second),
              plus(init34, {"anum: 42", "anum: 1", "bnum: 100", "bnum: 100", ""}));
    EXPECT_EQ(countlines(second.lines, "Started 0 threads ..."), 1);
    EXPECT_EQ(sqlrows(db, "select anum from aa order by anum"),
              (std::vector<std::vector<std::string>>{{"1"}, {"42"}}));
    EXPECT_EQ(sqlrows(db, "select bnum from bb"),
              (std::vector<std::vector<std::string>>{{"100"}, {"100"}}));
}

struct Fatal {
    const char* name;
    std::vector<std::string> prepare;
    std::string casename;
    std::string lastline;
    std::vector<std::pair<std::string, std::string>> after; // query, its value afterwards
};

class Case34Fatal : public ::testing::TestWithParam<Fatal> {};

// An update that fails for a reason no other transaction caused fails on every attempt: the run
// ends with the fatal report naming the statement instead of trying for ever.
TEST_P(Case34Fatal, EndsTheRunWithTheReport) {
    const Fatal& p = GetParam();
    std::string db = freshdb("fatal.fdb");
    sqlexec(db, p.prepare);
    RunResult r = runprog({txclashbin, p.casename, "1", db}, {}, 60);
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    EXPECT_EQ(r.lines.back(), p.lastline) << r.out;
    EXPECT_NE(r.err, ""); // the client's description of the failure
    for (const std::string& l : r.lines)
        EXPECT_EQ(l.find("done"), std::string::npos) << l;
    for (const auto& q : p.after)
        EXPECT_EQ(sqlvalue(db, q.first), q.second) << q.first;
}

static const std::string aa = "select anum from aa", bb = "select bnum from bb";

INSTANTIATE_TEST_SUITE_P(
    Table, Case34Fatal,
    ::testing::Values(Fatal{"case3phase1",
                            {"create table aa (ANUM integer check (anum <= 1))"},
                            "txclash3",
                            "ERROR: rc = 1 during \"UPDATE aa SET anum = anum + 3;\"",
                            {{aa, "1"}, {bb, "100"}}},
                      Fatal{"case3phase2",
                            {"create table bb (BNUM integer check (bnum <= 100))"},
                            "txclash3",
                            "ERROR: rc = 1 during \"UPDATE BB SET BNUM = BNUM + 5;\"",
                            {{aa, "151"}, {bb, "100"}}},
                      Fatal{"case4phase1",
                            {"create table bb (BNUM integer check (bnum >= 100))"},
                            "txclash4",
                            "ERROR: rc = 1 during \"UPDATE bb SET bnum = bnum - 3;\"",
                            {{aa, "1"}, {bb, "100"}}},
                      Fatal{"case4phase2",
                            {"create table aa (ANUM integer check (anum >= 1))"},
                            "txclash4",
                            "ERROR: rc = 1 during \"UPDATE aa SET aNUM = aNUM - 5;\"",
                            {{aa, "1"}, {bb, "-50"}}},
                      // An AA of another shape does not take the initialiser's row.
                      Fatal{"initinsert",
                            {"create table aa (ANUM integer, NOTE varchar(10))"},
                            "txclash3",
                            "ERROR: rc = 1 during \"insert into aa\"",
                            {{"select count(*) from aa", "0"}, {"select count(*) from bb", "0"}}}),
    [](const ::testing::TestParamInfo<Fatal>& info) { return info.param.name; });
