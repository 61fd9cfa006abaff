// Cases 13 and 14: twins problem, run against real databases, embedded and through the loopback
// server.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

typedef std::vector<std::vector<std::string>> Rows;

static const std::vector<std::string> init1314 = {"initializing tables for txclash13/14",
                                                  "populating tables for init13or14."};
static const char countmsg[] =
    "TXCLASH13 ERROR: select count(*) from ttt where anum=3 <> 1. Exiting thread!";
static const Rows fiverows = {{"1", "A"}, {"2", "A"}, {"3", "A"}, {"4", "A"}, {"5", "A"}};
static const char tttrows[] = "select anum, author from ttt order by anum, author";

// TTT as init13or14 creates it: ANUM NUMERIC(4) NOT NULL (a smallint of precision 4) with a
// unique constraint, AUTHOR CHAR(1).
static void expectinitschema(const std::string& db) {
    EXPECT_EQ(sqlrows(db, "select trim(rf.rdb$field_name), f.rdb$field_type, "
                          "coalesce(f.rdb$field_precision, 0), coalesce(rf.rdb$null_flag, 0), "
                          "f.rdb$character_length "
                          "from rdb$relation_fields rf join rdb$fields f "
                          "on f.rdb$field_name = rf.rdb$field_source "
                          "where rf.rdb$relation_name = 'TTT' order by rf.rdb$field_position"),
              (Rows{{"ANUM", "7", "4", "1", "NULL"}, {"AUTHOR", "14", "0", "0", "1"}}));
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relation_constraints "
                           "where rdb$relation_name = 'TTT' and rdb$constraint_type = 'UNIQUE'"),
              "1");
}

// Everything a complete run of cases 13 and 14 prints besides the workers' lines; the timing
// line is matched by pattern.
static std::vector<std::string> runlines(std::vector<int> counts) {
    std::vector<std::string> l = txclashsummary(counts);
    int total = 0;
    for (int c : counts)
        total += c;
    l.push_back(std::to_string(total) + " threads initialized");
    l.insert(l.end(), init1314.begin(), init1314.end());
    l.push_back("");
    l.push_back("Started " + std::to_string(total) + " threads ...");
    l.push_back("<timing>");
    l.push_back("");
    return l;
}

// lines with the timing line replaced by "<timing>".
static std::vector<std::string> masktiming(std::vector<std::string> lines) {
    for (std::string& l : lines)
        if (istiming(l))
            l = "<timing>";
    return lines;
}

// The lines of a run from the start line on.
static std::vector<std::string> fromstart(const RunResult& r) {
    for (size_t i = 0; i < r.lines.size(); i++)
        if (r.lines[i].rfind("Started ", 0) == 0)
            return std::vector<std::string>(r.lines.begin() + i, r.lines.end());
    return {};
}

TEST(Case1314, TogetherTheyContendAndNoTwinGetsIn) {
    std::string db = freshdb("both.fdb");
    Contended c = runcontended({"txclash14", "3", "txclash13", "3", db}, quickdeadlocks());
    const RunResult& r = c.run;
    if (!c.complete || c.broken > 0)
        return;
    // Nothing else is printed: no count or fetch message, no failed rollback or commit.
    EXPECT_EQ(masktiming(without(r.lines, c.done)),
              runlines({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3}))
        << r.out;
    enginefinding(sqlrows(db, tttrows) == fiverows, "TTT does not hold its five rows");
}

TEST(Case14, FiveHundredThreadsComplete) {
    std::string db = freshdb("many.fdb");
    Contended c = runcontended({"txclash14", "500", db}, {}, 600);
    const RunResult& r = c.run;
    if (!c.complete || c.broken > 0)
        return;
    std::vector<int> counts(23);
    counts[14] = 500;
    EXPECT_EQ(masktiming(without(r.lines, c.done)), runlines(counts));
    enginefinding(sqlrows(db, tttrows) == fiverows, "TTT does not hold its five rows");
}

// A TTT that init13or14 cannot drop: a DDL trigger refuses the drop, so its CREATE fails and the
// five rows go into the old table, which has no unique key and already holds a twin.
static const std::vector<std::string> keeptwin = {
    "create table TTT (ANUM numeric(4) not null, AUTHOR char(1))",
    "insert into TTT values (3, 'B')", "create exception tttstays 'TTT stays'",
    "create trigger keepttt before drop table as begin "
    "if (rdb$get_context('DDL_TRIGGER', 'OBJECT_NAME') = 'TTT') then exception tttstays; end"};

class TwinCaught : public ::testing::TestWithParam<bool> {};

TEST_P(TwinCaught, CountMessageOnceThenDoneAndExitTwo) {
    SKIP_WITHOUT_SERVER_IF(GetParam());
    std::string db = freshdb("twin.fdb", GetParam());
    sqlexec(db, keeptwin);
    RunResult r = runprog({txclashbin, "txclash13", "1", db});
    EXPECT_EQ(r.exitcode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("TTT already exists"), std::string::npos) << r.err;
    EXPECT_EQ(initlines(r), (std::vector<std::string>{init1314[0], init1314[1], ""}));
    std::vector<std::string> tail = fromstart(r);
    ASSERT_EQ(tail.size(), 5u) << r.out;
    EXPECT_EQ(tail[1], countmsg);
    EXPECT_EQ(tail[2], "TXCLASH13 thread 0 done");
    EXPECT_TRUE(istiming(tail[3])) << tail[3];
    // The iteration stopped before its DELETE and was rolled back: both twins are still there.
    EXPECT_EQ(sqlrows(db, tttrows),
              (Rows{{"1", "A"}, {"2", "A"}, {"3", "A"}, {"3", "B"}, {"4", "A"}, {"5", "A"}}));
}

INSTANTIATE_TEST_SUITE_P(Table, TwinCaught, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Server" : "Embedded";
                         });

// In the kept TTT every attempt of case 14 commits: five of them, whatever the iteration count.
TEST(Case14, MakesExactlyFiveAttempts) {
    std::string db = freshdb("five.fdb");
    sqlexec(db, {keeptwin[0], keeptwin[2], keeptwin[3]});
    RunResult r = runprog({txclashbin, "txclash14", "1", db});
    EXPECT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, "TXCLASH14 thread 0 done"), 1);
    EXPECT_EQ(sqlvalue(db, "select count(*) from TTT where ANUM = 3 and AUTHOR = 'B'"), "5");
}

// Case 14's insert gets in (the kept TTT has no unique key) but a commit trigger refuses the
// commit: the transaction stays open, so the next start on its handle is fatal.
TEST(Case14, FailedCommitLeavesTheTransactionOpenAndTheNextStartIsFatal) {
    std::string db = freshdb("commit.fdb");
    sqlexec(db, {keeptwin[0], keeptwin[2], keeptwin[3],
                 "create trigger nocommitb on transaction commit as begin "
                 "if (exists(select 1 from TTT where AUTHOR = 'B')) then exception tttstays; "
                 "end"});
    RunResult r = runprog({txclashbin, "txclash14", "1", db});
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    std::vector<std::string> tail = fromstart(r);
    ASSERT_EQ(tail.size(), 3u) << r.out;
    EXPECT_EQ(tail[1], "TXCLASH14: inner commit failed.");
    EXPECT_EQ(tail[2], "ERROR: rc = 1 during \"beginTran1\"");
    EXPECT_NE(r.err.find("TTT stays"), std::string::npos) << r.err;
    EXPECT_EQ(sqlrows(db, tttrows), fiverows);
}

// init7or8 runs first and makes a TTT of its own; init13or14 runs later and decides. Case 8's
// marker row (2,'b') then meets the row (2,'A') and its thread stops after the first insert.
TEST(Case1314, WithCases7And8TheLaterInitialiserDecidesTTT) {
    std::string db = freshdb("shared.fdb");
    RunResult r = runprog(
        {txclashbin, "txclash13", "1", "txclash14", "1", "txclash8", "1", "txclash7", "1", db},
        quickdeadlocks());
    EXPECT_TRUE(r.exitcode == 0 || r.exitcode == 2) << r.exitcode << r.out << r.err;
    std::vector<std::string> init = initlines(r);
    ASSERT_GE(init.size(), 3u) << r.out;
    EXPECT_EQ(init[0], "initializing tables for txclash7/8");
    EXPECT_EQ(init[init.size() - 3], "populating tables, init7or8()" + init1314[0]);
    EXPECT_EQ(init[init.size() - 2], init1314[1]);
    EXPECT_EQ(countlines(r.lines, "TXCLASH7 thread 0 done"), 1);
    EXPECT_EQ(countlines(r.lines, "TXCLASH8 thread 1 done"), 1);
    EXPECT_EQ(countlines(r.lines, "TXCLASH13 thread 2 done"), 1);
    EXPECT_EQ(countlines(r.lines, "TXCLASH14 thread 3 done"), 1);
    EXPECT_EQ(countlines(r.lines, "error on insert into ttt - exiting this thread"), 1) << r.out;
    EXPECT_EQ(r.out.find("TXCLASH13 ERROR"), std::string::npos) << r.out;
    expectinitschema(db);
    EXPECT_EQ(sqlrows(db, tttrows), fiverows);
}
