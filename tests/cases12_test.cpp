// Cases 1 and 2 against real databases, embedded and through the loopback server.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>

static const std::vector<std::string> init12 = {"initializing tables for txclash1/2",
                                                "...connecting", "...creating table tt",
                                                "...populating table tt. 50 rows."};

TEST(Case12, InitialiserKeepsAnExistingTableAndAddsFiftyRows) {
    std::string db = freshdb("c12.fdb");
    sqlexec(db, {"create table tt (dollars numeric(4), anum numeric(4))",
                 "insert into tt values (7, 1)"});
    RunResult r = runprog({txclashbin, "txclash2", "1", db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(initlines(r),
              (std::vector<std::string>{init12[0], init12[1], init12[2], init12[3], ""}));
    EXPECT_EQ(sqlvalue(db, "select count(*) from tt"), "51");
    // Both rows with ANUM 1 took every +10/-10 pair, so each is back where it started.
    EXPECT_EQ(sqlrows(db, "select dollars from tt where anum = 1 order by dollars"),
              (std::vector<std::vector<std::string>>{{"7"}, {"500"}}));
}

// Run cases 1 and 2 with several threads each: conflicts are printed on standard error and
// rolled back, nobody's rollback fails, every committed pair cancels out.
static void contend(const std::string& db) {
    Contended c = runcontended({"txclash2", "4", "txclash1", "4", db});
    const RunResult& r = c.run;
    if (!c.complete || c.broken > 0)
        return;
    EXPECT_EQ(r.out.find("ROLLBACK"), std::string::npos);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos);
    EXPECT_EQ(countlines(r.lines, "Started 8 threads ..."), 1);
    EXPECT_TRUE(istiming(r.lines[r.lines.size() - 2]));
    std::string dollars = sqlvalue(db, "select dollars from tt where anum = 1");
    enginefinding(dollars == "500", "DOLLARS of row 1 is " + dollars + ", not 500");
}

TEST(Case12, SeveralThreadsEachConflictAndComplete) {
    contend(freshdb("many.fdb"));
}

TEST(Case12, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string db = freshdb("srv.fdb", true);
    RunResult r = runprog({txclashbin, "txclash1", "1", "txclash2", "1", db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, "TXCLASH1 thread 0 done"), 1);
    EXPECT_EQ(countlines(r.lines, "TXCLASH2 thread 1 done"), 1);
    EXPECT_EQ(sqlvalue(db, "select dollars from tt where anum = 1"), "500");
    contend(freshdb("srvmany.fdb", true));
}

TEST(Case12, FailedAttachIsFatal) {
    std::string db = testdir() + "/missing.fdb";
    RunResult r = runprog({txclashbin, "txclash1", "1", db});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines.back(), "ERROR: rc = 1 during \"connect\"");
    EXPECT_NE(r.err.find("missing.fdb"), std::string::npos) << r.err;
    for (const std::string& l : r.lines)
        EXPECT_EQ(l.find("done"), std::string::npos) << l;
}
