// Cases 21 and 22: table reservation, run against real databases.
#include "contention.h"
#include "testutil.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ibase.h>

static const std::string banner = "initializing tables for txclash21/22";

static std::vector<int> counts(int c21, int c22) {
    std::vector<int> c(23, 0);
    c[21] = c21;
    c[22] = c22;
    return c;
}

// The whole standard output of a one-thread run; middle is what the worker printed.
static void expectsolo(const RunResult& r, int testcase, const std::vector<std::string>& middle) {
    std::vector<std::string> want = txclashsummary(counts(testcase == 21, testcase == 22));
    for (const char* l : {"1 threads initialized", banner.c_str(), "", "Started 1 threads ..."})
        want.push_back(l);
    want.insert(want.end(), middle.begin(), middle.end());
    ASSERT_EQ(r.lines.size(), want.size() + 2) << r.out;
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + want.size()), want);
    EXPECT_TRUE(istiming(r.lines[want.size()])) << r.lines[want.size()];
    EXPECT_EQ(r.lines.back(), "");
}

TEST(Cases2122, InitialiserEmptiesAndRecreatesTestLock) {
    std::string db = freshdb("old2122.fdb");
    sqlexec(db, {"create table test_lock (col1 integer, extra varchar(5))",
                 "insert into test_lock values (1, 'a')", "insert into test_lock values (2, 'b')"});
    RunResult r = runprog({txclashbin, "txclash22", "0", db});
    ASSERT_EQ(r.exitcode, 3) << r.out << r.err;
    EXPECT_EQ(initlines(r), (std::vector<std::string>{banner, ""}));
    EXPECT_EQ(sqlvalue(db, "select count(*) from test_lock"), "0");
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relation_fields "
                           "where rdb$relation_name = 'TEST_LOCK'"),
              "1");
}

// Three ordinary writers and three reserving ones. Ordinary writers wait and all commit; a
// reservation is refused whenever another writer is open, which ends that thread's loop after
// its begin line. Every granted reservation commits its row.
static void contend(const std::string& db) {
    Contended c = runcontended({"txclash21", "3", "txclash22", "3", db}, {}, 60);
    const RunResult& r = c.run;
    if (!c.complete || c.broken > 0)
        return;
    EXPECT_EQ(r.out.find("ROLLBACK"), std::string::npos);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos);

    // The i-th of b begin lines is followed by the done lines of at least the b - i + 1 refused
    // threads that printed it or a later one.
    std::vector<size_t> begins, dones22;
    for (size_t i = 0; i < r.lines.size(); i++) {
        if (r.lines[i] == "TXCLASH22 error beginning transaction.")
            begins.push_back(i);
        if (r.lines[i].rfind("TXCLASH22 thread ", 0) == 0)
            dones22.push_back(i);
    }
    ASSERT_LE(begins.size(), 3u);
    for (size_t b = 0; b < begins.size(); b++) {
        size_t later = 0;
        for (size_t d : dones22)
            later += d > begins[b];
        EXPECT_GE(later, begins.size() - b) << r.out;
    }
    size_t conflicts = 0;
    for (size_t at = 0; (at = r.err.find("lock conflict", at)) != std::string::npos; at++)
        conflicts++;
    EXPECT_EQ(conflicts, begins.size()) << r.err;

    enginefinding(sqlvalue(db, "select count(*) from test_lock where col1 = 2") == "300",
                  "case 21 did not leave its 300 rows");
    // Threads never refused committed all 100 rows, a refused one fewer.
    int refused = static_cast<int>(begins.size());
    int reserved = std::stoi(sqlvalue(db, "select count(*) from test_lock where col1 = 1"));
    enginefinding(reserved >= 100 * (3 - refused) && reserved <= 300 - refused,
                  "case 22 left " + std::to_string(reserved) + " rows");
    EXPECT_EQ(sqlvalue(db, "select count(*) from test_lock where col1 not in (1, 2)"), "0");
}

TEST(Cases2122, BothCasesWithSeveralThreadsComplete) {
    contend(freshdb("many2122.fdb"));
}

TEST(Cases2122, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    contend(freshdb("srvmany2122.fdb", true));
}

// TEST_LOCK is an updatable view here, so the initialiser's recreate fails at once and the
// outside writer's open insert survives it; reserving the view reserves its table, which the
// writer holds, so the first start is refused and the thread ends without a row.
TEST(Case22, RefusedWhileAnotherTransactionWritesTestLock) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string db = freshdb("refused22.fdb", true);
    sqlexec(db, {"create table lock_base (col1 integer)",
                 "create view test_lock as select col1 from lock_base"});
    {
        Holder writer;
        ASSERT_TRUE(writer.hold(db, {"insert into test_lock values (7)"}));
        std::string report = testdir() + "/refused.json";
        RunResult r = runprog({txclashbin, "txclash22", "1", db}, {"DBTEST_REPORT=" + report}, 60);
        ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
        expectsolo(r, 22, {"TXCLASH22 error beginning transaction.", "TXCLASH22 thread 0 done"});
        EXPECT_NE(r.err.find("lock conflict"), std::string::npos) << r.err;
        // The refused start is counted as a refused reservation, the only refusal of the run.
        nlohmann::json c = nlohmann::json::parse(readfile(report))["cases"][0];
        EXPECT_EQ(c["refusals"]["reservation"], 1) << c.dump();
        EXPECT_EQ(c["refusals"]["lock_conflict"], 0) << c.dump();
        EXPECT_EQ(c["iterations"], 1);
        EXPECT_EQ(c["committed"], 0);
    }
    EXPECT_EQ(sqlvalue(db, "select count(*) from lock_base"), "0");

    // Once the writer has gone the same reservation is granted every time.
    RunResult r = runprog({txclashbin, "txclash22", "1", db}, {}, 60);
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    expectsolo(r, 22, {"TXCLASH22 thread 0 done"});
    EXPECT_EQ(sqlvalue(db, "select count(*) from lock_base where col1 = 1"), "100");
}
