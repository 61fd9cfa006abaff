// One thread of one case and nobody to conflict with, for every family: the whole standard output
// against a file of expected lines (tests/expected/alone/NAME.out; a line "~ REGEX" matches by
// pattern, as the timing line does), nothing on standard error, exit 0, and the tables as the
// case leaves them. TXCLASH_WRITE_EXPECTED=1 writes the files from the runs instead, for review.
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::vector<std::vector<std::string>> Rows;

struct AloneRow {
    const char* name;     // the row, and its file of expected lines
    const char* casename; // the case that runs with one thread
    bool server;
    std::vector<std::string> prepare;                 // run on the fresh database first
    std::vector<std::pair<std::string, Rows>> checks; // queries and their rows after the run
};

void PrintTo(const AloneRow& row, std::ostream* os) {
    *os << row.name;
}

Rows column(std::initializer_list<const char*> values) {
    Rows r;
    for (const char* v : values)
        r.push_back({v});
    return r;
}

Rows numbers(int from, int to, const char* before = nullptr) {
    Rows r;
    for (int k = from; k <= to; k++) {
        if (before)
            r.push_back({before, std::to_string(k)});
        else
            r.push_back({std::to_string(k)});
    }
    return r;
}

// Tables of another shape, with rows, that the initialisers replace.
const std::vector<std::string> otheraabb = {
    "create table aa (anum varchar(5), x integer)", "insert into aa values ('1', 1)",
    "insert into aa values ('6', 6)", "create table bb (bnum integer, y integer)",
    "insert into bb values (1, 1)"};
const std::vector<std::string> otherttt = {"create table TTT (NAME varchar(10), ANUM integer)",
                                           "insert into TTT values ('x', 3)",
                                           "insert into TTT values ('y', 3)"};
const std::vector<std::string> othertt = {
    "create table tt (dollars numeric(4), anum numeric(4), note char(4))",
    "insert into tt values (7, 500, 'old')"};

// After cases 11 and 12: the 1 and the 6 back, one row each, in AA and BB as the initialiser
// made them.
const std::vector<std::pair<std::string, Rows>> checks1112 = {
    {"select anum from aa union all select bnum from bb order by 1", column({"1", "6"})},
    {"select count(*) from rdb$relation_fields where rdb$relation_name in ('AA', 'BB')",
     column({"2"})}};

// After cases 13 and 14: TTT as init13or14 made it, its five rows unchanged.
const std::vector<std::pair<std::string, Rows>> checks1314 = {
    {"select anum, author from ttt order by anum, author",
     {{"1", "A"}, {"2", "A"}, {"3", "A"}, {"4", "A"}, {"5", "A"}}},
    {"select trim(rf.rdb$field_name), f.rdb$field_type, coalesce(f.rdb$field_precision, 0), "
     "coalesce(rf.rdb$null_flag, 0), f.rdb$character_length from rdb$relation_fields rf join "
     "rdb$fields f on f.rdb$field_name = rf.rdb$field_source where rf.rdb$relation_name = 'TTT' "
     "order by rf.rdb$field_position",
     {{"ANUM", "7", "4", "1", "NULL"}, {"AUTHOR", "14", "0", "0", "1"}}},
    {"select count(*) from rdb$relation_constraints where rdb$relation_name = 'TTT' and "
     "rdb$constraint_type = 'UNIQUE'",
     column({"1"})}};

// After cases 7 and 8: AA and BB hold their initial rows, no marker row is left.
const std::vector<std::pair<std::string, Rows>> checks78 = {
    {"select anum from aa", column({"1"})},
    {"select bnum from bb", column({"100"})},
    {"select count(*) from tt", column({"0"})},
    {"select count(*) from ttt", column({"0"})}};

const AloneRow alonerows[] = {
    {"txclash1",
     "txclash1",
     false,
     {},
     {{"select dollars from tt where anum = 1", column({"500"})},
      {"select count(*) from tt", column({"50"})},
      {"select count(*) from tt where dollars = 500", column({"50"})}}},
    {"txclash3",
     "txclash3",
     false,
     {},
     {{"select anum from aa", column({"15001"})}, {"select bnum from bb", column({"2100"})}}},
    {"txclash4",
     "txclash4",
     false,
     {},
     {{"select anum from aa", column({"-1999"})}, {"select bnum from bb", column({"-14900"})}}},
    {"txclash5", "txclash5", false, {}, {{"select anum from aa order by anum", numbers(1, 25)}}},
    {"txclash6", "txclash6", false, {}, {{"select anum from aa order by anum", numbers(1, 25)}}},
    {"txclash7", "txclash7", false, {}, checks78},
    {"txclash8", "txclash8", false, {}, checks78},
    {"txclash7server", "txclash7", true, {}, checks78},
    {"txclash8server", "txclash8", true, {}, checks78},
    {"txclash11", "txclash11", false, {}, checks1112},
    {"txclash12", "txclash12", false, {}, checks1112},
    {"txclash11othertables", "txclash11", false, otheraabb, checks1112},
    {"txclash12othertables", "txclash12", false, otheraabb, checks1112},
    {"txclash13", "txclash13", false, {}, checks1314},
    {"txclash14", "txclash14", false, {}, checks1314},
    {"txclash14otherttt", "txclash14", false, otherttt, checks1314},
    {"txclash13otherttt", "txclash13", true, otherttt, checks1314},
    // A TT of another shape, with rows, goes: the run starts from an empty TT.
    {"txclash15othertt",
     "txclash15",
     false,
     othertt,
     {{"select dollars, anum from tt order by anum", numbers(1, 100, "9")}}},
    {"txclash19",
     "txclash19",
     false,
     {},
     {{"select count(*) from table19", column({"100"})},
      {"select count(*) from table19 where i1 between 1 and 99 and i2 = 1 and c = 'text' || i1",
       column({"99"})},
      {"select i1, i2, trim(c) from table19 where i1 = 100", {{"100", "1", "r99"}}}}},
    {"txclash21",
     "txclash21",
     false,
     {},
     {{"select col1, count(*) from test_lock group by col1", {{"2", "100"}}}}},
    {"txclash22",
     "txclash22",
     false,
     {},
     {{"select col1, count(*) from test_lock group by col1", {{"1", "100"}}}}},
};

std::string expectedpath(const AloneRow& row) {
    return std::string(TXCLASH_SOURCE_DIR) + "/tests/expected/alone/" + row.name + ".out";
}

const std::regex timing("The tests took [0-9]+\\.[0-9]{6} seconds to complete\\.");

class Alone : public ::testing::TestWithParam<AloneRow> {};

TEST_P(Alone, PrintsTheExpectedLinesAndLeavesTheTables) {
    const AloneRow& row = GetParam();
    SKIP_WITHOUT_SERVER_IF(row.server);
    std::string db = freshdb(std::string(row.name) + ".fdb", row.server);
    if (!row.prepare.empty())
        sqlexec(db, row.prepare);
    RunResult r = runprog({txclashbin, row.casename, "1", db}, {}, 120);
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = splitlines(r.out);
    if (getenv("TXCLASH_WRITE_EXPECTED")) {
        std::ofstream f(expectedpath(row));
        for (const std::string& l : got)
            f << (std::regex_match(l, timing)
                      ? "~ " + std::string("The tests took [0-9]+\\.[0-9]{6} "
                                           "seconds to complete\\.")
                      : l)
              << "\n";
    }
    std::vector<std::string> want = splitlines(readfile(expectedpath(row)));
    ASSERT_FALSE(want.empty()) << expectedpath(row);
    EXPECT_EQ(got.size(), want.size()) << r.out;
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
        if (want[i].compare(0, 2, "~ ") == 0)
            EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i].substr(2))))
                << "line " << i + 1 << ": " << got[i];
        else
            EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    }
    for (const auto& [sql, rows] : row.checks)
        EXPECT_EQ(sqlrows(db, sql), rows) << sql;
}

INSTANTIATE_TEST_SUITE_P(Cases, Alone, ::testing::ValuesIn(alonerows),
                         [](const ::testing::TestParamInfo<AloneRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
