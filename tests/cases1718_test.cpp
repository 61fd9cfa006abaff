// Cases 17 and 18: generator identifiers, run against real databases, and prep17or18, which
// prepares a database for them.
#include "testutil.h"

#include <gtest/gtest.h>

typedef std::vector<std::vector<std::string>> Rows;

static void prepare(const std::string& db, const std::vector<std::string>& want) {
    RunResult r = runprog({prep17or18bin, db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sqlrows(db, "select i, trim(c) from fsk_alert order by i"),
              (Rows{{"10", "text10"}, {"11", "text11"}, {"12", "text12"}, {"13", "text13"}}));
}

static const std::vector<std::string> firstprep = {
    "recreated table fsk_alert with 4 rows, highest key 13", "created generator alert_id",
    "generator alert_id set to 13"};

// Runs threads of each case on a prepared database: no status, no rollback line, a done line
// per thread, and one new row with a distinct key above after per iteration.
static void runprepared(const std::string& db, int threads, int after) {
    std::string n = std::to_string(threads);
    RunResult r = runprog({txclashbin, "txclash18", n, "txclash17", n, db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(initlines(r), std::vector<std::string>{""});
    for (int t = 0; t < 2 * threads; t++) {
        std::string done = "TXCLASH" + std::to_string(t < threads ? 17 : 18) + " thread " +
                           std::to_string(t) + " done";
        EXPECT_EQ(countlines(r.lines, done), 1) << done;
    }
    EXPECT_TRUE(istiming(r.lines[r.lines.size() - 2])) << r.out;
    EXPECT_EQ(r.audit, std::vector<std::string>{auditclean(3)});
    std::string rows = std::to_string(200 * threads);
    EXPECT_EQ(
        sqlrows(db, "select count(*), count(distinct i), min(i), max(i) from fsk_alert "
                    "where c = 'text'"),
        (Rows{{rows, rows, std::to_string(after + 1), std::to_string(after + 200 * threads)}}));
    EXPECT_EQ(sqlvalue(db, "select count(*) from fsk_alert where c <> 'text'"), "4");
}

// Without the table every insert fails, and the audit, which cannot read it either, says so.
TEST(Case1718, WithoutTheTableEveryInsertFailsAndBothThreadsFinish) {
    std::string db = freshdb("bare.fdb");
    RunResult r = runprog({txclashbin, "txclash17", "1", "txclash18", "1", db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    // No initialiser runs for these cases.
    EXPECT_EQ(initlines(r), std::vector<std::string>{""});
    EXPECT_EQ(countlines(r.lines, "TXCLASH17 thread 0 done"), 1);
    EXPECT_EQ(countlines(r.lines, "TXCLASH18 thread 1 done"), 1);
    EXPECT_EQ(r.out.find("ROLLBACK"), std::string::npos);
    size_t statuses = 0;
    for (size_t at = 0; (at = r.err.find("FSK_ALERT", at)) != std::string::npos; at++)
        statuses++;
    EXPECT_EQ(statuses, 200u) << r.err.substr(0, 500);
    EXPECT_EQ(r.audit, (std::vector<std::string>{"audit: cases 17/18: end state skipped: could not "
                                                 "be read before the threads: select count(*) "
                                                 "from fsk_alert",
                                                 auditclean(0)}));
}

TEST(Case1718, PreparedDatabaseTakesEveryRowWithDistinctKeys) {
    std::string db = freshdb("prep.fdb");
    prepare(db, firstprep);
    runprepared(db, 1, 13);
}

TEST(Case1718, PreparingAgainKeepsTheGeneratorAhead) {
    std::string db = freshdb("again.fdb");
    prepare(db, firstprep);
    runprepared(db, 1, 13);
    // The table is made afresh; the generator goes on from where the run left it.
    prepare(db, {"recreated table fsk_alert with 4 rows, highest key 13",
                 "generator alert_id already exists", "generator alert_id left at 213"});
    runprepared(db, 1, 213);
}

TEST(Case1718, ExistingGeneratorBelowTheInitialKeysIsRaised) {
    std::string db = freshdb("low.fdb");
    sqlexec(db, {"create generator alert_id", "set generator alert_id to 5"});
    prepare(db, {"recreated table fsk_alert with 4 rows, highest key 13",
                 "generator alert_id already exists", "generator alert_id set to 13"});
}

TEST(Case1718, OverTheLoopbackServerWithSeveralThreads) {
    std::string db = freshdb("srv.fdb", true);
    prepare(db, firstprep);
    runprepared(db, 3, 13);
}

TEST(Prep17or18, BadCommandLineAndMissingDatabase) {
    RunResult u = runprog({prep17or18bin});
    EXPECT_EQ(u.exitcode, 1);
    EXPECT_EQ(u.lines,
              std::vector<std::string>{std::string("Usage:\t") + prep17or18bin + " <database>"});
    RunResult m = runprog({prep17or18bin, testdir() + "/missing.fdb"});
    EXPECT_EQ(m.exitcode, 1);
    EXPECT_EQ(m.lines, std::vector<std::string>{"ERROR: rc = 1 during \"connect\""});
    EXPECT_NE(m.err.find("missing.fdb"), std::string::npos) << m.err;
}
