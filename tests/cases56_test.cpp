// Cases 5 and 6: phantom read, run against real databases.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>

static const std::vector<std::string> init56 = {"initializing tables for txclash5/6",
                                                "populating table aa for txclash5/6."};

typedef std::vector<std::vector<std::string>> Rows;

static Rows onetotwentyfive() {
    Rows rows;
    for (int v = 1; v <= 25; v++)
        rows.push_back({std::to_string(v)});
    return rows;
}

// Writers and readers together: no reader sees part of a writer's transaction or a count that
// differs from its walk; every committed state holds whole blocks of five.
static void contend(const std::string& db, int n5, int n6) {
    Contended c =
        runcontended({"txclash6", std::to_string(n6), "txclash5", std::to_string(n5), db}, {}, 120);
    const RunResult& r = c.run;
    if (!c.complete || c.broken > 0)
        return;
    auto started = std::find(r.lines.begin(), r.lines.end(),
                             "Started " + std::to_string(n5 + n6) + " threads ...");
    ASSERT_NE(started, r.lines.end()) << r.out;
    std::vector<std::string> after(started + 1, r.lines.end());
    // The done lines, the timing line and the empty line.
    ASSERT_EQ(after.size(), static_cast<size_t>(n5 + n6 + 2)) << r.out;
    EXPECT_TRUE(istiming(after[after.size() - 2]));
    // Rows 11 to 25 are never touched; a block may be doubled by two writers, never split.
    EXPECT_EQ(sqlvalue(db, "select count(*) from aa where anum > 10"), "15");
    Rows blocks = sqlrows(db, "select anum, count(*) from aa group by anum order by anum");
    bool whole = blocks.size() == 25u;
    for (int v = 1; whole && v <= 10; v++)
        whole = blocks[v - 1][1] == blocks[v <= 5 ? 0 : 5][1];
    enginefinding(whole, "AA holds a split block of five");
}

TEST(Case56, WritersAndReadersTogetherSeeOnlyWholeBlocks) {
    contend(freshdb("many.fdb"), 3, 3);
}

TEST(Case56, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    contend(freshdb("srv.fdb", true), 2, 2);
}

// An AA of another shape is dropped and made again.
TEST(Case56, InitialiserReplacesAnExistingTable) {
    std::string db = freshdb("replace.fdb");
    sqlexec(db, {"create table aa (ANUM varchar(20), EXTRA integer)",
                 "insert into aa values ('x', 7)", "insert into aa values ('30', 8)"});
    RunResult r = runprog({txclashbin, "txclash6", "0", db});
    ASSERT_EQ(r.exitcode, 3) << r.out << r.err;
    EXPECT_EQ(initlines(r), (std::vector<std::string>{init56[0], init56[1], ""}));
    // One column, ANUM, of type integer (8).
    EXPECT_EQ(sqlrows(db,
                      "select trim(r.rdb$field_name), f.rdb$field_type "
                      "from rdb$relation_fields r join rdb$fields f "
                      "on f.rdb$field_name = r.rdb$field_source where r.rdb$relation_name = 'AA'"),
              (Rows{{"ANUM", "8"}}));
    EXPECT_EQ(sqlrows(db, "select anum from aa order by anum"), onetotwentyfive());
}

// Named together, family 5/6 prepares after 3/4 and decides what AA holds.
TEST(Case56, PreparedAfterCases3And4) {
    std::string db = freshdb("order.fdb");
    RunResult r = runprog({txclashbin, "txclash5", "0", "txclash3", "0", db});
    ASSERT_EQ(r.exitcode, 3) << r.out << r.err;
    EXPECT_EQ(initlines(r),
              (std::vector<std::string>{
                  "Initial values for tables AA/BB", "Expecting anum to be 1 and bnum to be 100",
                  "...connecting", "...creating table aa", "...creating table bb",
                  "...populating table aa. 1 row.", "...populating table bb. 1 row.", "anum: 1",
                  "bnum: 100", init56[0], init56[1], ""}));
    EXPECT_EQ(sqlrows(db, "select anum from aa order by anum"), onetotwentyfive());
    EXPECT_EQ(sqlvalue(db, "select bnum from bb"), "100");
}

// A DELETE that fails for a reason no other transaction caused fails on every attempt: the run
// ends with the fatal report naming the statement instead of trying for ever. A DDL trigger
// keeps AA (with its delete trigger) through the initialiser's DROP.
TEST(Case56, DeleteThatAlwaysFailsEndsTheRun) {
    std::string db = freshdb("keep.fdb");
    sqlexec(db, {"create table aa (ANUM integer)", "create exception keepaa 'AA stays'",
                 "create trigger keepaa before drop table as begin "
                 "if (rdb$get_context('DDL_TRIGGER', 'OBJECT_NAME') = 'AA') then "
                 "exception keepaa; end",
                 "create trigger nodelete for aa before delete as begin exception keepaa; end"});
    RunResult r = runprog({txclashbin, "txclash5", "1", db}, {}, 60);
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    EXPECT_EQ(r.lines.back(),
              "ERROR: rc = 1 during \"DELETE FROM AA WHERE ANUM BETWEEN 1 AND 5;\"");
    EXPECT_EQ(countlines(r.lines, "Started 1 threads ..."), 1);
    EXPECT_NE(r.err.find("AA stays"), std::string::npos) << r.err;
    EXPECT_EQ(sqlrows(db, "select anum from aa order by anum"), onetotwentyfive());
}

// A phantom the walker must count: a connect trigger adds one AA row, committed, whenever a
// connection opens once AA exists, so by the walker's own attach AA holds 25 rows and one more
// per attach since the initialiser (the runner's own reads before the threads included): never a
// multiple of five while there are fewer than five of them. Every "anum =" line is a broken
// expectation in the output, the report and the exit code.
TEST(Case56, PhantomRowIsCountedAsBroken) {
    std::string db = freshdb("phantom.fdb");
    sqlexec(db, {"create trigger phantom on connect as begin "
                 "if (exists(select 1 from rdb$relations where rdb$relation_name = 'AA')) then "
                 "execute statement 'insert into aa values (99)'; end"});
    std::string path = testdir() + "/phantom.json";
    RunResult r = runprog({txclashbin, "txclash6", "1", db}, {"DBTEST_REPORT=" + path}, 120);
    ASSERT_EQ(r.exitcode, 2) << r.out.substr(0, 2000) << r.err;
    long long anum = 0, extra = 0;
    for (const std::string& l : r.lines) {
        anum += l.rfind("anum = ", 0) == 0;
        extra += l == "anum = 99";
    }
    // Every walk of the 100 iterations saw the same rows, each printed once.
    ASSERT_EQ(anum % 100, 0) << r.out.substr(0, 2000);
    long long seen = anum / 100;
    EXPECT_EQ(extra, 100 * (seen - 25));
    EXPECT_GT(seen, 25);
    EXPECT_NE(seen % 5, 0);
    EXPECT_EQ(r.out.find("BAD!!!"), std::string::npos);
    EXPECT_EQ(countlines(r.lines, "TXCLASH6 thread 0 done"), 1);
    nlohmann::json j = nlohmann::json::parse(readfile(path));
    EXPECT_EQ(j["exit_code"], 2);
    EXPECT_EQ(j["totals"]["broken"], brokenmessages(r.out));
    EXPECT_GE(j["totals"]["broken"].get<long long>(), anum);
}
