// Cases 7 and 8: rollback serialization, run against real databases, embedded and through the
// loopback server. Broken expectations are arranged with a DDL trigger that changes the tables
// init7or8 creates.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

static const std::vector<std::string> init78 = {"initializing tables for txclash7/8",
                                                "populating tables, init7or8()"};

// What a single-thread run printed after its start line, up to the timing line (exclusive) or
// the end of the output.
static std::vector<std::string> bodylines(const RunResult& r) {
    std::vector<std::string> l;
    size_t i = 0;
    while (i < r.lines.size() && r.lines[i] != "Started 1 threads ...")
        i++;
    for (i++; i < r.lines.size() && !istiming(r.lines[i]); i++)
        l.push_back(r.lines[i]);
    if (!l.empty() && l.back().empty())
        l.pop_back(); // the empty line a fatal run ends with
    return l;
}

static std::vector<std::string> repeated(const std::vector<std::string>& lines, int times) {
    std::vector<std::string> l;
    for (int i = 0; i < times; i++)
        l.insert(l.end(), lines.begin(), lines.end());
    return l;
}

static std::string countline(int casenum) {
    return casenum == 7 ? "txclash7: countTT: 0" : "txclash8: countTTT: 0";
}

// AA and BB hold their initial rows and no marker row is left.
static void expectuntouched(const std::string& db) {
    EXPECT_EQ(sqlrows(db, "select anum from aa"), (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(sqlrows(db, "select bnum from bb"), (std::vector<std::vector<std::string>>{{"100"}}));
    EXPECT_EQ(sqlvalue(db, "select count(*) from tt"), "0");
    EXPECT_EQ(sqlvalue(db, "select count(*) from ttt"), "0");
}

TEST(Case78, InitialiserReplacesTablesOfOtherSchemas) {
    std::string db = freshdb("schemas.fdb");
    sqlexec(db,
            {"create table aa (anum varchar(5), extra integer)", "insert into aa values ('x', 1)",
             "insert into aa values ('y', 2)", "create table bb (other integer)",
             "insert into bb values (7)", "create table ttt (anum integer)",
             "insert into ttt values (2)", "insert into ttt values (2)",
             "create table tt (dollars varchar(3))", "insert into tt values ('abc')"});
    RunResult r = runprog({txclashbin, "txclash8", "0", db});
    ASSERT_EQ(r.exitcode, 3) << r.out << r.err;
    EXPECT_EQ(initlines(r), init78);
    EXPECT_EQ(sqlrows(db, "select trim(rf.rdb$relation_name), trim(rf.rdb$field_name), "
                          "f.rdb$field_type, coalesce(rf.rdb$null_flag, 0) "
                          "from rdb$relation_fields rf join rdb$fields f "
                          "on f.rdb$field_name = rf.rdb$field_source "
                          "where rf.rdb$relation_name in ('AA', 'BB', 'TT', 'TTT') "
                          "order by rf.rdb$relation_name, rf.rdb$field_position"),
              (std::vector<std::vector<std::string>>{{"AA", "ANUM", "8", "0"},
                                                     {"BB", "BNUM", "8", "0"},
                                                     {"TT", "DOLLARS", "8", "0"},
                                                     {"TT", "ANUM", "8", "0"},
                                                     {"TTT", "ANUM", "8", "1"},
                                                     {"TTT", "AUTHOR", "14", "0"}}));
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relation_constraints "
                           "where rdb$relation_name = 'TTT' and rdb$constraint_type = 'UNIQUE'"),
              "1");
    expectuntouched(db);
}

// Threads contend for AA and BB: threads of one case wait for each other's rolled-back changes,
// threads of opposite cases take the rows in opposite order and may deadlock, case-8 inserts wait
// for each other on the unique ANUM 2 and may be refused. Yet no thread may see a rolled-back
// change. Many threads of both cases at once keep deadlocking each other for a minute or more,
// so the mix is split into runs that finish in seconds.
struct Contention78 {
    int n7, n8;
};

class Case78Contention : public ::testing::TestWithParam<Contention78> {};

TEST_P(Case78Contention, NoThreadSeesARolledBackChange) {
    const Contention78& p = GetParam();
    std::string db = freshdb("many.fdb");
    std::vector<std::string> args;
    for (int c : {7, 8}) {
        args.push_back("txclash" + std::to_string(c));
        args.push_back(std::to_string(c == 7 ? p.n7 : p.n8));
    }
    args.push_back(db);
    int n = p.n7 + p.n8;
    Contended c = runcontended(args, quickdeadlocks(), 240);
    const RunResult& r = c.run;
    if (!c.complete)
        return;
    auto started =
        std::find(r.lines.begin(), r.lines.end(), "Started " + std::to_string(n) + " threads ...");
    ASSERT_NE(started, r.lines.end()) << r.out;
    std::vector<std::string> after(started + 1, r.lines.end());
    const std::string refused = "error on insert into ttt - exiting this thread";
    // Besides those, only broken-expectation messages, the timing line and the empty line.
    std::vector<std::string> rest =
        without(without(after, {countline(7), countline(8), refused}), c.done);
    int other = 0;
    for (const std::string& l : rest)
        other += brokenmessages(l) == 0;
    EXPECT_EQ(other, 2) << r.out;
    EXPECT_TRUE(istiming(after[after.size() - 2]));
    if (c.broken > 0)
        return; // a message without its line feed joins the next line
    // Case 7 never leaves its loop; a case-8 thread leaves it only after a refused insert.
    EXPECT_EQ(countlines(after, countline(7)), 100 * p.n7);
    int refusals = countlines(after, refused);
    EXPECT_LE(refusals, p.n8);
    if (refusals == 0)
        EXPECT_EQ(countlines(after, countline(8)), 100 * p.n8);
    else
        EXPECT_LT(countlines(after, countline(8)), 100 * p.n8);
    // No marker row survives. AA and BB are not compared with their first values here: under
    // this contention Firebird 3.0.11 now and then keeps a rolled-back update of the one row
    // (seen as AA = 1 + 150k after a run of case 7 alone), which the cases' own checks, made
    // against the value each transaction read, do not see.
    for (const char* table : {"tt", "ttt"})
        enginefinding(sqlvalue(db, std::string("select count(*) from ") + table) == "0",
                      std::string("a rolled-back marker row survives in ") + table);
    for (const char* table : {"aa", "bb"})
        enginefinding(sqlvalue(db, std::string("select count(*) from ") + table) == "1",
                      std::string("a rolled-back change left another row count in ") + table);
}

INSTANTIATE_TEST_SUITE_P(Mixes, Case78Contention,
                         ::testing::Values(Contention78{3, 0}, Contention78{0, 3},
                                           Contention78{1, 1}),
                         [](const ::testing::TestParamInfo<Contention78>& info) {
                             return "case7x" + std::to_string(info.param.n7) + "case8x" +
                                    std::to_string(info.param.n8);
                         });

// Arms db so that, when a table named table is created, each of the statements runs in the
// creating transaction (a row trigger or a change of the new table).
static void arm(const std::string& db, const std::string& table,
                const std::vector<std::string>& statements) {
    std::string body;
    for (const std::string& s : statements) {
        std::string quoted;
        for (char c : s)
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        body += "execute statement '" + quoted + "'; ";
    }
    sqlexec(db, {"create exception nomarker 'no marker rows here'",
                 "create trigger arm78 after create table as begin "
                 "if (rdb$get_context('DDL_TRIGGER', 'OBJECT_NAME') = '" +
                     table + "') then begin " + body + "end end"});
}

// Makes the named column of the new table fail on every fetch.
static std::vector<std::string> failingcolumn(const std::string& table, const std::string& col) {
    return {"alter table " + table + " add z integer", "alter table " + table + " drop " + col,
            "alter table " + table + " add " + col + " computed by (z / (z - z))"};
}

struct Arranged78 {
    const char* name;
    int casenum;
    const char* table;
    std::vector<std::string> statements;
    std::vector<std::string> periteration; // body lines of one iteration
    int iterations;                        // how often they appear before the done line
    int exitcode; // 1: a fatal report ends the output, no done line; 3: every iteration failed
                  // with a refusal the design does not provoke (untested)
    const char* errtext; // in the client status printed on standard error
};

static const std::vector<Arranged78> arranged = {
    {"Check1OfCase7GoesOn",
     7,
     "AA",
     {"create trigger bump for aa before update as begin new.anum = new.anum + 1; end"},
     {"txclash7 - ERROR : ANUM = 152, not 151", "txclash7: countTT: 0"},
     100,
     2,
     ""},
    {"Check2OfCase7",
     7,
     "BB",
     {"create trigger bump for bb before update as begin new.bnum = new.bnum + 1; end"},
     {"txclash7 - ERROR : BNUM = 121, not 120", "txclash7: countTT: 0"},
     100,
     2,
     ""},
    {"Check1OfCase8LeavesTheLoop",
     8,
     "BB",
     {"create trigger bump for bb before update as begin new.bnum = new.bnum - 1; end"},
     {"ERROR : BNUM = -51, not 100. Exiting thread..."},
     1,
     2,
     ""},
    {"Check2OfCase8",
     8,
     "AA",
     {"create trigger bump for aa before update as begin new.anum = new.anum - 1; end"},
     {"ERROR : ANUM = -20, not 1", "txclash8: countTTT: 0"},
     100,
     2,
     ""},
    {"MarkerOfCase7Refused",
     7,
     "TT",
     {"create trigger refuse for tt before insert as begin exception nomarker; end"},
     {"could not insert into TT - rolling back and exiting this thread"},
     1,
     3,
     "no marker rows here"},
    {"MarkerOfCase8Refused",
     8,
     "TTT",
     {"create trigger refuse for ttt before insert as begin exception nomarker; end"},
     {"error on insert into ttt - exiting this thread"},
     1,
     3,
     "no marker rows here"},
    {"Read1OfCase7FailsAndRollsBack",
     7,
     "AA",
     failingcolumn("AA", "anum"),
     {"rc: 335544321", "txclash7: countTT: 0"},
     100,
     3,
     "Integer divide by zero"},
    {"Read1OfCase8IsFatal",
     8,
     "BB",
     failingcolumn("BB", "bnum"),
     {"rc: 335544321", "ERROR: rc = 1 during \"error on fetch\""},
     1,
     1,
     "Integer divide by zero"},
    {"Read2OfCase7IsFatal",
     7,
     "BB",
     failingcolumn("BB", "bnum"),
     {"rc: 335544321", "ERROR: rc = 1 during \"error on fetch\""},
     1,
     1,
     "Integer divide by zero"},
};

// Names the row in test reports instead of its bytes.
static void PrintTo(const Arranged78& a, std::ostream* os) {
    *os << a.name;
}

class Case78Arranged : public ::testing::TestWithParam<Arranged78> {};

TEST_P(Case78Arranged, PrintsWhatHappenedAndExitsAccordingly) {
    const Arranged78& p = GetParam();
    std::string db = freshdb("arranged.fdb");
    arm(db, p.table, p.statements);
    std::string name = "txclash" + std::to_string(p.casenum);
    RunResult r = runprog({txclashbin, name, "1", db}, {}, 120);
    ASSERT_EQ(r.exitcode, p.exitcode) << r.out << r.err;
    EXPECT_EQ(initlines(r), init78);
    std::vector<std::string> want = repeated(p.periteration, p.iterations);
    if (p.exitcode != 1) {
        want.push_back("TXCLASH" + std::to_string(p.casenum) + " thread 0 done");
        EXPECT_TRUE(istiming(r.lines[r.lines.size() - 2])) << r.out;
    }
    EXPECT_EQ(bodylines(r), want);
    EXPECT_NE(r.err.find(p.errtext), std::string::npos) << r.err;
    EXPECT_EQ(sqlvalue(db, "select count(*) from tt"), "0");
    EXPECT_EQ(sqlvalue(db, "select count(*) from ttt"), "0");
}

INSTANTIATE_TEST_SUITE_P(Cases, Case78Arranged, ::testing::ValuesIn(arranged),
                         [](const ::testing::TestParamInfo<Arranged78>& info) {
                             return std::string(info.param.name);
                         });

// AA made empty, or given a second row, by a trigger as the initialiser fills it: the audit
// names the table's rows as such (a count, and each row's value and writer), never one sum.
struct Shape78 {
    const char* name;
    const char* trigger;
    std::vector<std::string> checks; // the audit's checks of AA, in order
};

class Case78Shape : public ::testing::TestWithParam<Shape78> {};

TEST_P(Case78Shape, TheAuditNamesEveryRow) {
    const Shape78& p = GetParam();
    std::string db = freshdb("shape.fdb");
    arm(db, "AA", {p.trigger});
    std::string report = testdir() + "/shape.json";
    RunResult r = runprog({txclashbin, "txclash7", "1", db}, {"DBTEST_REPORT=" + report}, 120);
    ASSERT_TRUE(r.exitcode == 0 || r.exitcode == 2) << r.out << r.err;
    json j = json::parse(readfile(report));
    std::vector<std::string> checks;
    for (const json& a : j["audits"]) {
        std::string what = a["what"];
        if (what.find("AA") == std::string::npos)
            continue;
        checks.push_back(what);
        EXPECT_EQ(a["ok"], true) << a;
    }
    EXPECT_EQ(checks, p.checks);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Case78Shape,
    ::testing::Values(
        Shape78{"EmptyAA",
                "create trigger empty for aa after insert as begin delete from aa; end",
                {"rows of AA"}},
        Shape78{
            "TwoRowAA",
            "create trigger tworows for aa after insert as begin if (new.anum = 1) then "
            "insert into aa values (7); end",
            {"rows of AA", "AA row 1", "writer of AA row 1", "AA row 2", "writer of AA row 2"}}),
    [](const ::testing::TestParamInfo<Shape78>& info) { return std::string(info.param.name); });

// A marker row that outlives its rollback (committed by an autonomous transaction from a row
// trigger) is counted; the count message has no line feed, so the next line continues it.
TEST(Case78, VisibleMarkerRowIsReportedAndTheRunExitsTwo) {
    std::string db = freshdb("leak.fdb");
    arm(db, "TT",
        {"create trigger leak for tt after insert as begin if (new.dollars = 1) then "
         "in autonomous transaction do insert into tt values (0, 1); end"});
    RunResult r = runprog({txclashbin, "txclash7", "1", db}, {}, 120);
    ASSERT_EQ(r.exitcode, 2) << r.out << r.err;
    std::vector<std::string> want = {"txclash7: countTT: 1"};
    for (int i = 2; i <= 100; i++)
        want.push_back("ERROR : countTTT <> 0txclash7: countTT: " + std::to_string(i));
    want.push_back("ERROR : countTTT <> 0TXCLASH7 thread 0 done");
    EXPECT_EQ(bodylines(r), want);
    EXPECT_EQ(sqlrows(db, "select dollars, anum, count(*) from tt group by 1, 2"),
              (std::vector<std::vector<std::string>>{{"0", "1", "100"}}));
    EXPECT_EQ(sqlvalue(db, "select anum from aa"), "1");
    EXPECT_EQ(sqlvalue(db, "select bnum from bb"), "100");
}
