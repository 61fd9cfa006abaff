// rangeshare run as a process: command line, complete runs, the row-count comparison and the
// fatal report.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

typedef std::vector<std::vector<std::string>> Rows;

// A complete run with n threads: the starting line and the closing line with 500 rows.
static void expectcomplete(const RunResult& r, int n) {
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    const std::vector<std::string>& l = r.lines;
    // The table, its kept halves and every thread's 500 rows.
    EXPECT_EQ(r.audit, std::vector<std::string>{auditclean(2 + n)});
    ASSERT_EQ(l.size(), 4u) << r.out;
    EXPECT_EQ(l[0], "Starting " + std::to_string(n) + " threads to update table");
    EXPECT_EQ(l[1], "");
    std::regex closing("1000 rows inserted and " + std::to_string(n) +
                       " threads each selected 500 rows in [0-9]+\\.[0-9]{6} seconds\\.");
    EXPECT_TRUE(std::regex_match(l[2], closing)) << l[2];
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(r.err, "");
}

// x0 holds, for every worker t, keys 1000t to 1000t+499 with their row texts.
static void expecttable(const std::string& db, int n) {
    Rows blocks;
    for (int t = 0; t < n; t++)
        blocks.push_back({std::to_string(t), "500", "0", "499"});
    EXPECT_EQ(sqlrows(db, "select intcol / 1000, count(*), min(mod(intcol, 1000)), "
                          "max(mod(intcol, 1000)) from x0 group by 1 order by 1"),
              blocks);
    EXPECT_EQ(sqlvalue(db, "select count(*) from x0 where charcol = 'thread' || (intcol / 1000) "
                           "and vcharcol = 'row' || mod(intcol, 1000) and dblcol = cast((intcol "
                           "/ 1000) || '.' || mod(intcol, 1000) as double precision)"),
              std::to_string(500 * n));
    EXPECT_EQ(sqlrows(db, "select rdb$unique_flag, rdb$index_type from rdb$indices where "
                          "rdb$index_name = 'X0IDX'"),
              (Rows{{"1", "1"}}));
}

struct BadLine {
    std::vector<std::string> args;
    std::vector<std::string> out;
};

class RangeshareRefused : public ::testing::TestWithParam<BadLine> {};

// Refused before the database is touched: the path need not exist.
TEST_P(RangeshareRefused, PrintsItsLineAndExitsOne) {
    std::vector<std::string> argv = {rangesharebin};
    for (const std::string& a : GetParam().args)
        argv.push_back(a == "DB" ? testdir() + "/missing.fdb" : a);
    RunResult r = runprog(argv);
    EXPECT_EQ(r.exitcode, 1);
    std::vector<std::string> want = GetParam().out;
    if (want[0] == "USAGE")
        want[0] = std::string("Usage:\t") + rangesharebin +
                  " <full-path-to-database-file.ext> <num threads>";
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangeshareRefused,
    ::testing::Values(BadLine{{}, {"USAGE", ""}}, BadLine{{"DB"}, {"USAGE", ""}},
                      BadLine{{"DB", "0"}, {"Error:\tInvalid number of threads specified 0", ""}},
                      BadLine{{"DB", "65"}, {"Error:\tInvalid number of threads specified 65", ""}},
                      BadLine{{"DB", "four"},
                              {"Error:\tInvalid number of threads specified four", ""}},
                      BadLine{{"DB", "-3"}, {"Error:\tInvalid number of threads specified -3", ""}},
                      BadLine{{"DB", "4294967297"},
                              {"Error:\tInvalid number of threads specified 4294967297", ""}}),
    [](const ::testing::TestParamInfo<BadLine>& info) {
        return "row" + std::to_string(info.index);
    });

class RangeshareRun : public ::testing::TestWithParam<int> {};

TEST_P(RangeshareRun, EveryWorkerKeepsAndReadsHalfItsBlock) {
    int n = GetParam();
    std::string db = freshdb("range.fdb");
    expectcomplete(runprog({rangesharebin, db, std::to_string(n)}), n);
    expecttable(db, n);
}

INSTANTIATE_TEST_SUITE_P(Threads, RangeshareRun, ::testing::Values(1, 4, 64));

TEST(Rangeshare, SecondRunRebuildsTheTable) {
    std::string db = freshdb("again.fdb");
    expectcomplete(runprog({rangesharebin, db, "3"}), 3);
    // Rows a rebuild must not keep: one in a worker's range would change its count.
    sqlexec(db, {"insert into x0 values (700, 0.7, 'stray', 'stray')",
                 "insert into x0 values (90000, 90.0, 'stray', 'stray')"});
    expectcomplete(runprog({rangesharebin, db, "2"}), 2);
    expecttable(db, 2);
}

TEST(Rangeshare, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string db = freshdb("srv.fdb", true);
    expectcomplete(runprog({rangesharebin, db, "4"}), 4);
    expecttable(db, 4);
}

// A DDL trigger adds a row trigger to each new x0 that moves worker 1's first key out of every
// range: worker 1 then fetches 499 rows against worker 0's 500.
TEST(Rangeshare, DifferentRowCountsAreFatal) {
    std::string db = freshdb("moved.fdb");
    sqlexec(db, {"create trigger movekey after create table as begin "
                 "if (rdb$get_context('DDL_TRIGGER', 'OBJECT_NAME') = 'X0') then "
                 "execute statement 'create trigger x0move for x0 before insert as begin "
                 "if (new.intcol = 1000) then new.intcol = 100000; end'; end"});
    std::string report = testdir() + "/moved.json";
    RunResult r = runprog({rangesharebin, db, "3"}, {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "Starting 3 threads to update table",
                           "ERROR: rc = 1 during \"Threads fetched different numbers of rows\" on "
                           "table x0 thread 0.",
                           ""}));
    nlohmann::json j = nlohmann::json::parse(readfile(report));
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["fatal"]["label"], "Threads fetched different numbers of rows");
    EXPECT_EQ(j["exit_code"], 1);
    EXPECT_NE(r.err.find("SQLCODE"), std::string::npos) << r.err;
    EXPECT_EQ(sqlvalue(db, "select count(*) from x0 where intcol = 100000"), "1");
}

// The same trigger route widens INTCOL, so the select's parameters are no longer 32-bit.
TEST(Rangeshare, ParameterThatIsNotAnIntIsFatal) {
    std::string db = freshdb("wide.fdb");
    sqlexec(db, {"create trigger widenkey after create table as begin "
                 "if (rdb$get_context('DDL_TRIGGER', 'OBJECT_NAME') = 'X0') then "
                 "execute statement 'alter table x0 alter INTCOL type bigint'; end"});
    RunResult r = runprog({rangesharebin, db, "1"});
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  "Starting 1 threads to update table",
                  "ERROR: rc = 1 during \"expected an int parameter\" on table x0 thread 0.", ""}));
}

// The line, the empty line, then isc_print_sqlerror's SQL-code description on standard error.
TEST(Rangeshare, MissingDatabaseIsFatalWithSqlCode) {
    std::string db = testdir() + "/missing.fdb";
    RunResult r = runprog({rangesharebin, db, "2"});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "ERROR: rc = 1 during \"connect\" on table x0 thread 0.", ""}));
    EXPECT_NE(r.err.find("SQLCODE: -902"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.fdb"), std::string::npos) << r.err;
}
