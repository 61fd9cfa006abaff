// Case 19: update that rebuilds an index, run against real databases.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <regex>

static const std::string banner = "initializing tables for txclash19";

// The whole standard output of a one-thread run of case 19 whose worker printed only its done
// line.
static void expectsolo(const RunResult& r) {
    std::vector<std::string> want =
        txclashsummary({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    for (const char* l : {"1 threads initialized", banner.c_str(), "", "Started 1 threads ...",
                          "TXCLASH19 thread 0 done"})
        want.push_back(l);
    ASSERT_EQ(r.lines.size(), want.size() + 2) << r.out;
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + want.size()), want);
    EXPECT_TRUE(istiming(r.lines[want.size()])) << r.lines[want.size()];
    EXPECT_EQ(r.lines.back(), "");
}

// Rows 1 to 99 as init19 wrote them, and the one row with i1 = 100.
static void expectrows(const std::string& db) {
    EXPECT_EQ(sqlvalue(db, "select count(*) from table19"), "100");
    EXPECT_EQ(sqlvalue(db, "select count(*) from table19 where i1 between 1 and 99 and i2 = 1 "
                           "and c = 'text' || i1"),
              "99");
    EXPECT_EQ(sqlvalue(db, "select count(*) from table19 where i1 = 100 and i2 = 1"), "1");
}

TEST(Case19, InitialiserReplacesAnExistingTable) {
    std::string db = freshdb("old19.fdb");
    sqlexec(db,
            {"create table table19 (i1 integer, note varchar(20))",
             "insert into table19 values (100, 'old')", "insert into table19 values (500, 'x')"});
    RunResult r = runprog({txclashbin, "txclash19", "0", db});
    ASSERT_EQ(r.exitcode, 3) << r.out << r.err;
    EXPECT_EQ(initlines(r), (std::vector<std::string>{banner, ""}));
    EXPECT_EQ(sqlvalue(db, "select count(*) from table19"), "100");
    EXPECT_EQ(sqlvalue(db, "select count(*) from table19 where i2 = 1 and c = 'text' || i1 "
                           "and i1 between 1 and 100"),
              "100");
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relation_fields "
                           "where rdb$relation_name = 'TABLE19'"),
              "3");
}

// Several threads replace row 100 at once: conflicts are printed on standard error and rolled
// back, no rollback fails, and table19 ends with exactly one row with i1 = 100.
static void contend(const std::string& db) {
    Contended c = runcontended({"txclash19", "4", db}, {}, 60);
    const RunResult& r = c.run;
    EXPECT_EQ(countlines(r.lines, "Started 4 threads ..."), 1);
    if (!c.complete)
        return;
    // Besides the done lines only broken-expectation messages come before the timing line.
    for (const std::string& l : r.lines) {
        if (l.find("ROLLBACK") != std::string::npos) {
            EXPECT_GT(brokenmessages(l), 0) << l;
        }
    }
    enginefinding(sqlvalue(db, "select count(*) from table19") == "100" &&
                      sqlvalue(db, "select count(*) from table19 where i1 = 100") == "1",
                  "table19 does not hold rows 1 to 99 and one row 100");
}

TEST(Case19, SeveralThreadsKeepOneRowHundred) {
    contend(freshdb("many19.fdb"));
}

TEST(Case19, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string db = freshdb("srv19.fdb", true);
    RunResult r = runprog({txclashbin, "txclash19", "1", db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    expectsolo(r);
    expectrows(db);
    contend(freshdb("srvmany19.fdb", true));
}

// A read-only view named table19 survives the initialiser (the recreate and the inserts fail),
// so every DELETE is refused; each iteration prints that and rolls back, and the thread ends.
TEST(Case19, TableThatCannotBeRecreatedFailsEveryDelete) {
    std::string db = freshdb("view19.fdb");
    sqlexec(db, {"create view table19 (i1) as select 1 from rdb$database "
                 "union all select 2 from rdb$database"});
    RunResult r = runprog({txclashbin, "txclash19", "1", db});
    // Every iteration failed with a refusal its design does not provoke: untested.
    ASSERT_EQ(r.exitcode, 3) << r.out << r.err;
    expectsolo(r);
    // One status per iteration, the DELETE's: the INSERT never runs after it.
    std::vector<std::string> statuses;
    for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
        statuses.push_back(r.err.substr(at, nl - at));
    // The last line names the iterations that tested nothing.
    ASSERT_EQ(statuses.size(), 101u) << r.err;
    EXPECT_EQ(countlines(statuses, "cannot update read-only view TABLE19"), 100) << r.err;
    EXPECT_TRUE(std::regex_match(statuses.back(),
                                 std::regex("txclash: case 19: 100 of 100 iterations failed with a "
                                            "refusal their design does not provoke \\(GDS "
                                            "[0-9]+\\): they tested nothing")))
        << statuses.back();
    EXPECT_EQ(sqlvalue(db, "select count(*) from table19"), "2");
}
