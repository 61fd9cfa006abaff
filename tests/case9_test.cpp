// Case 9: generator and timestamp with a prepared statement, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>

#include <ctime>

// The local time now, to the second, in the form the helpers print timestamps.
static std::string localnow() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

// Every thread inserts 100 rows per iteration, 100 iterations.
static const int rowsperthread = 100 * 100;

// test_blob holds each id from 1 to rows once, with only id and ts_field set.
static void expectids(const std::string& db, int rows) {
    std::string n = std::to_string(rows);
    EXPECT_EQ(sqlrows(db, "select count(*), count(distinct id), min(id), max(id) from test_blob"),
              (std::vector<std::vector<std::string>>{{n, n, "1", n}}));
    EXPECT_EQ(sqlvalue(db, "select count(*) from test_blob where obj_data is null and t_field is "
                           "null and ts_field is not null"),
              n);
}

// The runs print nothing but the summary, the initialiser's lines, the done lines and the time.
static void expectquiet(const RunResult& r, int threads) {
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<int> counts(10, 0);
    counts[9] = threads;
    std::vector<std::string> want = txclashsummary(counts);
    want.push_back(std::to_string(threads) + " threads initialized");
    ASSERT_GE(r.lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + want.size()), want);
    EXPECT_EQ(initlines(r), (std::vector<std::string>{"initializing tables for txclash9",
                                                      "populating tables for txclash9.", ""}));
    ASSERT_GE(r.lines.size(), want.size() + 3 + threads + 3);
    std::vector<std::string> tail(r.lines.end() - threads - 3, r.lines.end());
    EXPECT_EQ(tail[0], "Started " + std::to_string(threads) + " threads ...");
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(countlines(tail, "TXCLASH9 thread " + std::to_string(t) + " done"), 1) << t;
    EXPECT_TRUE(istiming(tail[threads + 1])) << tail[threads + 1];
    EXPECT_EQ(tail[threads + 2], "");
}

// One thread: keys 1 to 10000 in the order of the inserts, each stamped with the local time of
// its insert.
static void onethread(const std::string& db) {
    std::string before = localnow();
    RunResult r = runprog({txclashbin, "txclash9", "1", db});
    std::string after = localnow();
    expectquiet(r, 1);
    expectids(db, rowsperthread);
    std::vector<std::vector<std::string>> span =
        sqlrows(db, "select min(ts_field), max(ts_field) from test_blob");
    ASSERT_EQ(span.size(), 1u);
    EXPECT_LE(before, span[0][0]);
    EXPECT_LE(span[0][1], after);
    EXPECT_EQ(sqlvalue(db, "select count(*) from test_blob a join test_blob b on b.id = a.id + 1 "
                           "where b.ts_field < a.ts_field"),
              "0");
}

TEST(Case9, OneThreadInsertsKeysInOrderWithTheLocalTime) {
    onethread(freshdb("c9.fdb"));
}

TEST(Case9, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    onethread(freshdb("srv.fdb", true));
}

TEST(Case9, SeveralThreadsShareTheGeneratorAndARunAgainStartsAtOne) {
    std::string db = freshdb("many.fdb");
    expectquiet(runprog({txclashbin, "txclash9", "3", db}), 3);
    expectids(db, 3 * rowsperthread);
    // The second run's initialiser replaces the table and the generator.
    expectquiet(runprog({txclashbin, "txclash9", "1", db}), 1);
    expectids(db, rowsperthread);
    EXPECT_EQ(sqlvalue(db, "select count(*) from onerow where i = 1"), "1");
}

TEST(Case9, InitialiserReplacesObjectsOfAnotherSchema) {
    std::string db = freshdb("other.fdb");
    sqlexec(db, {"create table test_blob (id varchar(10))", "insert into test_blob values ('x')",
                 "create table onerow (i integer, j integer)", "insert into onerow values (1, 2)",
                 "insert into onerow values (3, 4)", "create generator test_blob_id_gen",
                 "set generator test_blob_id_gen to 500"});
    expectquiet(runprog({txclashbin, "txclash9", "1", db}), 1);
    expectids(db, rowsperthread);
}
