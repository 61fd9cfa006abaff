// Cases 11 and 12: read, delete and insert, run against real databases.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ibase.h>
#include <thread>

static const std::vector<std::string> init1112 = {"initializing tables for txclash11/12",
                                                  "populating tables for init11or12.", ""};
static const std::string rollback3 = "\tTXCLASH8 ROLLBACK #3 FAILED. THIS IS BAD.";

// Every value of AA and BB, sorted: the cases only ever move the 1 and the 6 they started with.
static std::vector<std::string> allvalues(const std::string& db) {
    std::vector<std::string> v;
    for (const auto& row : sqlrows(db, "select anum from aa union all select bnum from bb"))
        v.push_back(row[0]);
    std::sort(v.begin(), v.end());
    return v;
}

struct AloneRow {
    int testcase;
    bool otherschema; // AA and BB exist beforehand with other columns and rows
};

static const AloneRow alonerows[] = {{11, false}, {12, false}, {11, true}, {12, true}};

// Three threads of each case refuse each other's deletes; the refusals go to standard error,
// every thread finishes and no rollback fails.
static void together(const std::string& db) {
    Contended c = runcontended({"txclash12", "3", "txclash11", "3", db});
    const RunResult& r = c.run;
    EXPECT_EQ(initlines(r), init1112);
    EXPECT_EQ(countlines(r.lines, "Started 6 threads ..."), 1);
    if (!c.complete)
        return;
    // Whatever was refused, only the two starting values were ever written.
    for (const std::string& v : allvalues(db))
        enginefinding(v == "1" || v == "6", "AA or BB holds " + v);
}

TEST(Case1112, SeveralThreadsOfBothComplete) {
    together(freshdb("many.fdb"));
}

TEST(Case1112, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string db = freshdb("srv.fdb", true);
    RunResult r = runprog({txclashbin, "txclash11", "1", db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, "TXCLASH11 thread 0 done"), 1);
    EXPECT_EQ(allvalues(db), (std::vector<std::string>{"1", "6"}));
    together(freshdb("srvmany.fdb", true));
}

// The number of the other attachments' statements that wait on a lock, delete from AA.
static int waitingdeletes(Holder* h) {
    auto rows = h->rows("select count(*) from mon$statements s join mon$attachments a on "
                        "a.mon$attachment_id = s.mon$attachment_id where s.mon$state = 1 and "
                        "a.mon$attachment_id <> current_connection and s.mon$sql_text starting "
                        "with 'DELETE FROM AA'");
    return rows.size() == 1 ? std::stoi(rows[0][0]) : -1;
}

// A rollback that fails leaves the transaction open; the end of the iteration reports it as
// broken and tries again. Here the test ends the worker's attachment while its delete waits on
// a row the test holds: the first rollback fails with "connection shutdown", and the run ends
// with a fatal report instead of retrying for ever. AA is a view, which the initialiser cannot
// drop, so the held row survives it.
TEST(Case1112, FailedRollbackAtTheEndIsReportedAndBounded) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string db = freshdb("kill.fdb", true);
    sqlexec(db, {"create table base (anum integer)",
                 "create view aa (anum) as select anum from base", "insert into base values (1)"});
    Holder h;
    ASSERT_TRUE(h.hold(db, {"update base set anum = anum where anum = 1"}));

    RunResult r;
    std::thread run([&] { r = runprog({txclashbin, "txclash11", "1", db}, {}, 60); });
    bool waiting = false;
    for (int i = 0; i < 400 && !waiting; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        waiting = waitingdeletes(&h) > 0;
    }
    EXPECT_TRUE(waiting);
    h.once("delete from mon$attachments where mon$attachment_id <> current_connection and "
           "mon$system_flag = 0");
    run.join();

    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    int failed = countlines(r.lines, rollback3);
    EXPECT_GE(failed, 1) << r.out;
    EXPECT_LE(failed, 5) << r.out;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_TRUE(r.lines.back() == "ERROR: rc = 1 during \"beginTran1\"" ||
                r.lines.back() == "ERROR: rc = 1 during \"rollback at end of iteration\"")
        << r.lines.back();
    EXPECT_NE(r.err.find("shutdown"), std::string::npos) << r.err;
    EXPECT_EQ(countlines(r.lines, "TXCLASH11 thread 0 done"), 0);
}
