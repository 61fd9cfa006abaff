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

// A database that lacks what prep17or18 makes is refused before any worker starts, naming the
// companion, whether either case is named, with threads or none.
struct Unprepared {
    const char* name;
    std::vector<std::string> setup; // statements run on the fresh database first
    std::vector<std::string> args;  // case arguments before the database
    const char* missing;
};

class Case1718Unprepared : public ::testing::TestWithParam<Unprepared> {};

TEST_P(Case1718Unprepared, IsRefusedNamingPrep17or18) {
    const Unprepared& u = GetParam();
    std::string db = freshdb("bare.fdb");
    if (!u.setup.empty())
        sqlexec(db, u.setup);
    std::vector<std::string> argv = {txclashbin};
    argv.insert(argv.end(), u.args.begin(), u.args.end());
    argv.push_back(db);
    RunResult r = runprog(argv, {}, 60);
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), std::string("Error:\ttxclash17/18 need the ") + u.missing +
                                  ", which the database lacks; prepare the database with "
                                  "prep17or18 first.")
        << r.out;
    EXPECT_EQ(r.out.find("Started"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("initializing"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("FSK_ALERT"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Case1718Unprepared,
    ::testing::Values(
        Unprepared{"bare", {}, {"txclash17", "1", "txclash18", "1"}, "table fsk_alert"},
        Unprepared{"nogenerator",
                   {"create table fsk_alert (i integer not null primary key, c char(20))"},
                   {"txclash18", "1"},
                   "generator alert_id"},
        Unprepared{"notable", {"create generator alert_id"}, {"txclash17", "2"}, "table fsk_alert"},
        // The other family still prepares nothing: the refusal comes first.
        Unprepared{"withothers", {}, {"txclash1", "1", "txclash17", "0"}, "table fsk_alert"}),
    [](const ::testing::TestParamInfo<Unprepared>& info) { return std::string(info.param.name); });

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
    SKIP_WITHOUT_SERVER_IF(true);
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
