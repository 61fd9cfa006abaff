// solotab run as a process: usage, the building phase, the 16 readers, the table it shares
// with rangeshare and the fatal report.
#include "testutil.h"

#include <gtest/gtest.h>

#include <regex>

typedef std::vector<std::vector<std::string>> Rows;

static bool isclosing(const std::string& line) {
    static const std::regex re(
        "100000 rows selected from each of 16 tables in [0-9]+\\.[0-9]{6} seconds\\.");
    return std::regex_match(line, re);
}

// A complete run prints only the started line and the constant closing line.
static void expectcomplete(const RunResult& r) {
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    ASSERT_EQ(r.lines.size(), 4u) << r.out;
    EXPECT_EQ(r.lines[0], "");
    EXPECT_EQ(r.lines[1], "Started 16 threads ...");
    EXPECT_TRUE(isclosing(r.lines[2])) << r.lines[2];
    EXPECT_EQ(r.lines[3], "");
    // The table and every thread's 100 passes of 1000 rows.
    EXPECT_EQ(r.audit, std::vector<std::string>{auditclean(17)});
    EXPECT_EQ(r.err, "");
}

// x0 holds the 1000 rows of the building call (thread 0) under its unique descending index.
static void expecttable(const std::string& db) {
    EXPECT_EQ(sqlrows(db, "select count(*), min(intcol), max(intcol) from x0"),
              (Rows{{"1000", "0", "999"}}));
    EXPECT_EQ(sqlvalue(db, "select count(*) from x0 where charcol = 'thread0' and vcharcol = "
                           "'row' || intcol and dblcol = cast('0.' || intcol as double precision)"),
              "1000");
    EXPECT_EQ(sqlrows(db, "select rdb$unique_flag, rdb$index_type, trim(rdb$relation_name) from "
                          "rdb$indices where rdb$index_name = 'X0IDX'"),
              (Rows{{"1", "1", "X0"}}));
}

TEST(Solotab, NoArgumentPrintsTheUsageLine) {
    RunResult r = runprog({solotabbin});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  std::string("Usage:\t") + solotabbin + " <full-path-to-database-file.ext>", ""}));
}

// rangeshare builds the same x0 with other rows; each program replaces what the other left, and
// a second solotab run rebuilds the table instead of adding to it.
TEST(Solotab, EveryRunRebuildsTheTableItSharesWithRangeshare) {
    std::string db = freshdb("solo.fdb");
    expectcomplete(runprog({solotabbin, db}));
    expecttable(db);

    RunResult r = runprog({rangesharebin, db, "2"});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 threads each selected 500 rows"), std::string::npos) << r.out;
    EXPECT_EQ(sqlrows(db, "select count(*), min(intcol), max(intcol) from x0"),
              (Rows{{"1000", "0", "1499"}}));

    expectcomplete(runprog({solotabbin, db, "ignored"}));
    expecttable(db);

    r = runprog({rangesharebin, db, "1"});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(sqlrows(db, "select count(*), min(intcol), max(intcol) from x0"),
              (Rows{{"500", "0", "499"}}));
}

TEST(Solotab, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string db = freshdb("srv.fdb", true);
    expectcomplete(runprog({solotabbin, db}));
    expecttable(db);
}

// The fatal line keeps its form on standard output; the client library says why on standard
// error.
TEST(Solotab, MissingDatabaseIsFatalWithTheClientsDescription) {
    std::string db = testdir() + "/missing.fdb";
    RunResult r = runprog({solotabbin, db});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "ERROR: rc = 1 during \"threadfn connect\" on table x0 thread 0.", ""}));
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.fdb"), std::string::npos) << r.err;
}
