// mkdb creates empty dialect 3 databases and refuses to overwrite.
#include "testutil.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(Mkdb, CreatesADialectThreeDatabase) {
    std::string db = testdir() + "/new.fdb";
    RunResult r = runprog({mkdbbin, db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.lines, std::vector<std::string>{"Created " + db});
    EXPECT_EQ(sqlvalue(db, "select mon$sql_dialect from mon$database"), "3");
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relations where rdb$system_flag = 0"), "0");
}

TEST(Mkdb, RefusesAnExistingFile) {
    std::string db = freshdb("old.fdb");
    sqlexec(db, {"create table keep (i integer)"});
    RunResult r = runprog({mkdbbin, db});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{
                           "Error:\t" + db + " already exists; mkdb creates new databases only."});
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relations where rdb$relation_name = 'KEEP'"),
              "1");
}

TEST(Mkdb, UsageAndUnreachablePaths) {
    RunResult r = runprog({mkdbbin});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{std::string("Usage:\t") + mkdbbin + " <database>"});
    r = runprog({mkdbbin, testdir() + "/no/such/dir/x.fdb"});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines.at(0), "Error:\tcould not create " + testdir() + "/no/such/dir/x.fdb");
    EXPECT_NE(r.err, "");
}

TEST(Mkdb, ThroughTheServerAndRefusedThereToo) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string db = freshdb("srv.fdb", true);
    EXPECT_EQ(sqlvalue(db, "select mon$sql_dialect from mon$database"), "3");
    RunResult r = runprog({mkdbbin, db});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines.at(0), "Error:\tcould not create " + db);
}

// The create call takes a 16-bit length: a path of 65536 + L bytes would be cut to its first L
// bytes, here a real path of its own.
TEST(Mkdb, RefusesAPathLongerThanTheCreateCallTakes) {
    std::string real = testdir() + "/cut.fdb";
    std::string path = real + std::string(65536, '/');
    RunResult r = runprog({mkdbbin, path});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines,
              std::vector<std::string>{"Error:\tthe database path is longer than 65535 bytes."});
    EXPECT_NE(access(real.c_str(), F_OK), 0) << "created the cut-down path";
}

// fbquery: the rows of a query, tab-separated, NULL for null, the engine converting each type to
// text; a statement without rows commits its change; a bad statement is refused with exit 1.
TEST(Fbquery, PrintsTheRowsAndCommitsAStatement) {
    std::string db = freshdb("query.fdb");
    RunResult r = runprog({fbquerybin, db, "create table q (i integer, s varchar(10))"});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    r = runprog({fbquerybin, db, "insert into q values (1, 'one')"});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    sqlexec(db, {"insert into q values (2, null)"});
    r = runprog({fbquerybin, db, "select i, s, i * 1.5 from q order by i"});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.lines, (std::vector<std::string>{"1\tone\t1.5", "2\tNULL\t3.0"}));
    r = runprog({fbquerybin, db,
                 "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from "
                 "rdb$database"});
    EXPECT_EQ(r.lines, std::vector<std::string>{
                           sqlvalue(db, "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from "
                                        "rdb$database")});
    r = runprog({fbquerybin, db, "select nosuchcolumn from q"});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines.at(0), "Error:\tcould not prepare the statement");
    r = runprog({fbquerybin, db});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{std::string("Usage:\t") + fbquerybin +
                                                " <database> <statement>"});
}
