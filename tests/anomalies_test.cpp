// anomalies as a process: the whole table against the embedded engine and the loopback server,
// checked against the expectations file of the version that answered, and bad input.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

const char* anomaliesbin = ANOMALIES_BIN;

const std::vector<std::string> levels3 = {"snapshot", "read_committed",
                                          "read_committed_no_rec_version", "consistency"};
const std::vector<std::string> testnames = {"G0",
                                            "G1a",
                                            "G1b",
                                            "G1c",
                                            "OTV",
                                            "PMP",
                                            "PMP-write",
                                            "P4",
                                            "G-single",
                                            "G-single-predicate",
                                            "G-single-write",
                                            "G2-item",
                                            "G2",
                                            "G2-two-edges"};

std::vector<std::string> cellsof(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream ss(line.substr(1));
    std::string c;
    while (std::getline(ss, c, '|')) {
        size_t a = c.find_first_not_of(' ');
        size_t b = c.find_last_not_of(' ');
        cells.push_back(a == std::string::npos ? "" : c.substr(a, b - a + 1));
    }
    return cells;
}

std::string firstword(const std::string& cell) {
    return cell.substr(0, cell.find(' '));
}

// The expectations file's cells by (test, level), read here independently of the program.
std::map<std::pair<std::string, std::string>, std::string> readexpected(const std::string& path) {
    std::ifstream f(path);
    EXPECT_TRUE(f) << path;
    std::map<std::pair<std::string, std::string>, std::string> m;
    std::vector<std::string> header;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] != '|')
            continue;
        std::vector<std::string> cells = cellsof(line);
        if (header.empty()) {
            header = cells;
            continue;
        }
        if (cells[0].rfind("---", 0) == 0)
            continue;
        for (size_t l = 1; l < cells.size() && l < header.size(); l++)
            m[{cells[0], header[l]}] = firstword(cells[l]);
    }
    return m;
}

// Checks a complete run: its table, its differences from the expectations, its exit status, the
// report and that no table of the run is left.
void checkrun(const RunResult& r, const std::string& db, const std::vector<std::string>& baselevels,
              const std::string& mode, const std::string& reportpath) {
    ASSERT_FALSE(r.lines.empty()) << r.err;
    std::smatch m;
    static const std::regex head("Firebird ([0-9]+)\\.([0-9]+)\\.[0-9.]+, (waiting|no-wait) "
                                 "transactions, settle time 0\\.3 s");
    ASSERT_TRUE(std::regex_match(r.lines[0], m, head)) << r.lines[0];
    std::string version = r.lines[0].substr(9, r.lines[0].find(',') - 9);
    EXPECT_EQ(m[3].str(), mode);
    std::string expectedpath = std::string(TXCLASH_SOURCE_DIR) + "/doc/anomalies/expected-" +
                               m[1].str() + "." + m[2].str() + ".md";
    auto expected = readexpected(expectedpath);
    // Read consistency is a level of its own from Firebird 4.0 on.
    std::vector<std::string> levels = baselevels;
    if (std::stoi(m[1].str()) >= 4)
        levels.push_back("read_committed_read_consistency");

    size_t at = 0;
    while (at < r.lines.size() && r.lines[at].rfind("| test |", 0) != 0)
        at++;
    ASSERT_LT(at + 2 + testnames.size(), r.lines.size()) << r.out;
    std::vector<std::string> header = {"test"};
    header.insert(header.end(), levels.begin(), levels.end());
    EXPECT_EQ(cellsof(r.lines[at]), header);
    static const std::regex cellre("anomaly|prevented \\(.+\\)");
    std::set<std::string> differs;
    std::map<std::pair<std::string, std::string>, std::string> cells;
    for (size_t t = 0; t < testnames.size(); t++) {
        std::vector<std::string> row = cellsof(r.lines[at + 2 + t]);
        ASSERT_EQ(row.size(), levels.size() + 1) << r.lines[at + 2 + t];
        EXPECT_EQ(row[0], testnames[t]);
        for (size_t l = 0; l < levels.size(); l++) {
            const std::string& cell = row[l + 1];
            EXPECT_TRUE(std::regex_match(cell, cellre)) << testnames[t] << " at " << levels[l];
            cells[{testnames[t], levels[l]}] = cell;
            std::string want = expected[{testnames[t], levels[l]}];
            if (want != firstword(cell))
                differs.insert("Differs: " + testnames[t] + " at " + levels[l] + ": expected " +
                               want + ", measured " + firstword(cell));
        }
    }
    std::set<std::string> printed;
    for (const std::string& l : r.lines)
        if (l.rfind("Differs: ", 0) == 0)
            printed.insert(l);
    EXPECT_EQ(printed, differs);
    size_t ncells = testnames.size() * levels.size();
    std::string last = differs.empty()
                           ? "Every cell matches " + expectedpath + "."
                           : std::to_string(differs.size()) + " of " + std::to_string(ncells) +
                                 " cells differ from " + expectedpath + ".";
    EXPECT_EQ(r.lines.back(), last);
    EXPECT_EQ(r.exitcode, differs.empty() ? 0 : 2) << r.err;

    nlohmann::json j = nlohmann::json::parse(readfile(reportpath));
    EXPECT_EQ(j["program"], "anomalies");
    EXPECT_EQ(j["engine_version"], version);
    EXPECT_EQ(j["exit_code"], r.exitcode);
    EXPECT_EQ(j["complete"], true);
    ASSERT_EQ(j["results"].size(), ncells);
    for (const auto& res : j["results"]) {
        std::pair<std::string, std::string> key(res["test"], res["level"]);
        std::string how = res["how"];
        std::string result = res["result"];
        EXPECT_EQ(cells[key], how.empty() ? result : result + " (" + how + ")");
        EXPECT_EQ(res["expected"], expected[key]);
        EXPECT_FALSE(res["steps"].empty());
        EXPECT_TRUE(res.contains("end_state"));
    }
    // One table per test and level, left for the next run to recreate.
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relations where rdb$relation_name "
                           "starting with 'ANOMALIES_TEST_'"),
              std::to_string(ncells));
}

} // namespace

TEST(Anomalies, WholeTableEmbedded) {
    std::string db = freshdb("anomalies.fdb");
    std::string report = testdir() + "/report.json";
    RunResult r = runprog({anomaliesbin, db}, {"DBTEST_REPORT=" + report}, 300);
    checkrun(r, db, levels3, "waiting", report);
}

TEST(Anomalies, WholeTableThroughTheServer) {
    std::string db = freshdb("anomalies.fdb", true);
    std::string report = testdir() + "/report.json";
    RunResult r = runprog({anomaliesbin, db}, {"DBTEST_REPORT=" + report}, 300);
    checkrun(r, db, levels3, "waiting", report);
}

TEST(Anomalies, WholeTableWithoutWaiting) {
    std::string db = freshdb("anomalies.fdb");
    std::string report = testdir() + "/report.json";
    RunResult r = runprog({anomaliesbin, "--nowait", db}, {"DBTEST_REPORT=" + report}, 300);
    checkrun(r, db, levels3, "no-wait", report);
    // A second run recreates the first one's tables and, with nothing left to timing, gives the
    // same table.
    RunResult again = runprog({anomaliesbin, "--nowait", db}, {"DBTEST_REPORT=" + report}, 300);
    checkrun(again, db, levels3, "no-wait", report);
    EXPECT_EQ(again.lines, r.lines);
}

// Snapshot isolation's first-committer-wins, step by step: the second writer waits, gets an
// update conflict once the first commits, and its transaction is given up whole.
TEST(Anomalies, TranscriptOfAWriteCycle) {
    std::string db = freshdb("anomalies.fdb");
    RunResult r =
        runprog({anomaliesbin, "--transcript", "--levels", "snapshot", "--tests", "G0", db});
    EXPECT_EQ(r.exitcode, 0) << r.out << r.err;
    std::vector<std::string> want = {
        "",
        "G0 at snapshot:",
        "  T1: update test set \"value\" = 11 where id = 1: 1 row",
        "  T2: update test set \"value\" = 12 where id = 1: blocked, then update conflict",
        "  T1: update test set \"value\" = 21 where id = 2: 1 row",
        "  T1: commit: ok",
        "  T2: update test set \"value\" = 22 where id = 2: skipped (the transaction was rolled "
        "back)",
        "  T2: commit: skipped (the transaction was rolled back)",
        "  end state: (1, 11) (2, 21)",
        "  result: prevented (blocked, then update conflict)",
        "",
        "| test | snapshot |",
        "|---|---|",
        "| G0 | prevented (blocked, then update conflict) |",
        "",
    };
    ASSERT_GE(r.lines.size(), want.size() + 2);
    EXPECT_EQ(std::vector<std::string>(r.lines.begin() + 1, r.lines.begin() + 1 + want.size()),
              want);
}

// Under table stability the two writers wait for each other's table lock until the lock
// time-out; a per-test limit below it makes the test stuck, which is an error, not a prevention.
TEST(Anomalies, ATestPastItsLimitIsStuck) {
    std::string db = freshdb("anomalies.fdb");
    std::string report = testdir() + "/report.json";
    RunResult r =
        runprog({anomaliesbin, "--levels", "consistency", "--tests", "G2-item", "--limit", "1", db},
                {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, "| G2-item | stuck |"), 1) << r.out;
    EXPECT_EQ(countlines(r.lines, "Differs: G2-item at consistency: expected prevented, "
                                  "measured stuck"),
              1);
    nlohmann::json j = nlohmann::json::parse(readfile(report));
    EXPECT_EQ(j["results"][0]["result"], "stuck");
    EXPECT_EQ(j["exit_code"], 1);
    EXPECT_LT(r.seconds, 30) << "the limit did not hold";
}

TEST(Anomalies, BadInputIsRefusedWithExitOne) {
    std::string db = freshdb("anomalies.fdb");
    std::string version = sqlvalue(db, "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from "
                                       "rdb$database");
    std::string missing = testdir() + "/missing/none.fdb";
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string first; // the first line of standard output
    };
    std::vector<Row> rows = {
        {{}, {}, std::string("Usage:\t") + anomaliesbin + " [options] <database>"},
        {{"--settle", "0", db},
         {},
         "Error:\t--settle takes a number of seconds from 0.01 to 10, not \"0\"."},
        {{"--settle", "0.3s", db},
         {},
         "Error:\t--settle takes a number of seconds from 0.01 to 10, not \"0.3s\"."},
        {{"--settle", "11", db},
         {},
         "Error:\t--settle takes a number of seconds from 0.01 to 10, not \"11\"."},
        {{db, "--settle"},
         {},
         "Error:\t--settle takes a number of seconds from 0.01 to 10, not \"\"."},
        {{"--limit", "-1", db},
         {},
         "Error:\t--limit takes a number of seconds from 0.1 to 3600, not \"-1\"."},
        {{"--levels", "serializable", db},
         {},
         "Error:\tunknown level \"serializable\"; valid levels are snapshot, read_committed, "
         "read_committed_no_rec_version, consistency, read_committed_read_consistency (the last "
         "from Firebird 4.0 on)."},
        {{"--levels", ",", db}, {}, "Error:\t--levels names no level."},
        {{"--tests", "G3", db},
         {},
         "Error:\tunknown test \"G3\"; the tests are G0, G1a, G1b, G1c, OTV, PMP, PMP-write, P4, "
         "G-single, G-single-predicate, G-single-write, G2-item, G2, G2-two-edges."},
        {{"--serializable", db}, {}, "Error:\tunknown option \"--serializable\"."},
        {{db, db}, {}, "Error:\tonly one database may be given."},
        {{missing}, {}, "Error:\tcould not attach " + missing},
        {{"--expected", testdir() + "/none.md", db},
         {},
         "Error:\tno expectations for Firebird " + version + ": cannot read " + testdir() +
             "/none.md: No such file or directory"},
        {{db},
         {"DBTEST_REPORT=" + testdir() + "/no/report.json"},
         "Error:\tDBTEST_REPORT names a file that cannot be written: " + testdir() +
             "/no/report.json: No such file or directory"},
    };
    if (version.rfind("3.", 0) == 0)
        rows.push_back({{"--levels", "snapshot,read_committed_read_consistency", db},
                        {},
                        "Error:\tread_committed_read_consistency needs Firebird 4.0 or later; "
                        "this engine is " +
                            version + "."});
    for (const Row& row : rows) {
        std::vector<std::string> argv = {anomaliesbin};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        RunResult r = runprog(argv, row.env, 60);
        EXPECT_EQ(r.exitcode, 1) << row.first << "\n" << r.out << r.err;
        ASSERT_FALSE(r.lines.empty()) << row.first;
        EXPECT_EQ(r.lines[0], row.first);
    }
    // The refused runs left no table behind.
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relations where rdb$relation_name "
                           "starting with 'ANOMALIES_TEST'"),
              "0");
}
