// anomalies as a process: the whole table against the embedded engine and the loopback server,
// waiting and not, required to give the measured expectations of the version, mode and setting
// that answered; its transcript, its limits, its refusals, its stops and its progress lines; and
// a run under CPU load, which may find a cell unreliable but never a wrong one.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char* anomaliesbin = ANOMALIES_BIN;
const char* settle = "0.1"; // every test's settle time: short, the judge checks the order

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

// The tests of the table, in its order, as --help lists them.
std::vector<std::string> tablenames() {
    RunResult r = runprog({anomaliesbin, "--help"});
    EXPECT_EQ(r.exitcode, 0) << r.out;
    for (const std::string& l : r.lines)
        if (l.rfind("Tests: ", 0) == 0) {
            std::vector<std::string> names;
            std::stringstream ss(l.substr(7));
            std::string n;
            while (std::getline(ss, n, ','))
                names.push_back(n.substr(n.find_first_not_of(' ')));
            return names;
        }
    ADD_FAILURE() << "no Tests: line in " << r.out;
    return {};
}

// An expectations file read here independently of the program: its levels, its tests in order
// and its cells.
struct Expected {
    std::string path;
    std::vector<std::string> levels;
    std::vector<std::string> tests;
    std::map<std::pair<std::string, std::string>, std::string> cell;
};

Expected readexpected(const std::string& path) {
    Expected e;
    e.path = path;
    std::ifstream f(path);
    EXPECT_TRUE(f) << path;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] != '|')
            continue;
        std::vector<std::string> cells = cellsof(line);
        if (e.levels.empty()) {
            e.levels.assign(cells.begin() + 1, cells.end());
            continue;
        }
        if (cells[0].rfind("---", 0) == 0)
            continue;
        e.tests.push_back(cells[0]);
        for (size_t l = 1; l < cells.size() && l <= e.levels.size(); l++)
            e.cell[{cells[0], e.levels[l - 1]}] = cells[l];
    }
    return e;
}

// The run's first line: "Firebird 4.0.5, waiting transactions, settle time 0.1 s, ReadConsistency
// 1"; returns the expectations it names.
Expected expectedof(const RunResult& r, const std::string& mode, std::string* version) {
    static const std::regex head("Firebird (([0-9]+)\\.([0-9]+)\\.[0-9.]+), (waiting|no-wait) "
                                 "transactions, settle time [0-9.]+ s(, ReadConsistency ([01]))?");
    std::smatch m;
    if (r.lines.empty() || !std::regex_match(r.lines[0], m, head)) {
        ADD_FAILURE() << "no heading: " << r.out << r.err;
        return {};
    }
    EXPECT_EQ(m[4].str(), mode);
    *version = m[1].str();
    std::string file = "expected-" + m[2].str() + "." + m[3].str() + "-" +
                       (mode == "waiting" ? "wait" : "nowait") +
                       (m[6].matched ? "-readconsistency-" + m[6].str() : "") + ".md";
    return readexpected(std::string(TXCLASH_SOURCE_DIR) + "/doc/anomalies/" + file);
}

// The printed table's cells by (test, level).
std::map<std::pair<std::string, std::string>, std::string> printedcells(const RunResult& r,
                                                                        const Expected& e) {
    std::map<std::pair<std::string, std::string>, std::string> cells;
    size_t at = 0;
    while (at < r.lines.size() && r.lines[at].rfind("| test |", 0) != 0)
        at++;
    if (at + 2 + e.tests.size() > r.lines.size()) {
        ADD_FAILURE() << "no table: " << r.out;
        return cells;
    }
    std::vector<std::string> header = {"test"};
    header.insert(header.end(), e.levels.begin(), e.levels.end());
    EXPECT_EQ(cellsof(r.lines[at]), header);
    for (size_t t = 0; t < e.tests.size(); t++) {
        std::vector<std::string> row = cellsof(r.lines[at + 2 + t]);
        EXPECT_EQ(row.size(), e.levels.size() + 1) << r.lines[at + 2 + t];
        for (size_t l = 0; l + 1 < row.size() && l < e.levels.size(); l++)
            cells[{row[0], e.levels[l]}] = row[l + 1];
    }
    return cells;
}

// Whether the printed cell is one of the expected alternatives (" or " between them) by its
// result and what it names first; the cycles a cell names "also" the program compares by the
// level's model, and says so in the report.
bool oneof(const std::string& cell, const std::string& want) {
    static const std::regex sep(
        " or (?=(anomaly|prevented|unreliable|untested|stuck|error)( \\(|$| or ))");
    auto first = [](const std::string& c) {
        size_t also = c.find("; also ");
        return also == std::string::npos ? c : c.substr(0, also) + ")";
    };
    for (std::sregex_token_iterator it(want.begin(), want.end(), sep, -1), end; it != end; ++it)
        if (first(*it) == first(cell))
            return true;
    return false;
}

// Checks a complete run of the whole table: every cell as measured, exit 0, the report and one
// table per cell left for the next run. A cell whose three attempts all ran out of the order its
// question needs is unreliable (exit 3): timing, not a verdict; a few are let through.
const int maxunreliable = 3;
void checkrun(const RunResult& r, const std::string& db, const std::string& mode,
              const std::string& reportpath) {
    std::string version;
    Expected e = expectedof(r, mode, &version);
    ASSERT_FALSE(e.levels.empty()) << r.out;
    EXPECT_EQ(e.tests, tablenames()) << e.path << " holds a row for every test, in order";
    auto cells = printedcells(r, e);
    int unreliable = 0;
    for (const auto& [key, want] : e.cell) {
        if (cells[key].rfind("unreliable (", 0) == 0) {
            unreliable++;
            continue;
        }
        EXPECT_TRUE(oneof(cells[key], want))
            << key.first << " at " << key.second << ": " << cells[key] << "\n  expected " << want;
    }
    EXPECT_LE(unreliable, maxunreliable) << r.out;
    size_t ncells = e.tests.size() * e.levels.size();
    if (unreliable == 0) {
        EXPECT_EQ(r.lines.back(), "Every cell matches " + e.path + ".") << r.out;
        EXPECT_EQ(r.exitcode, 0) << r.err;
    } else {
        std::cout << "[ measured ] " << unreliable << " cells unreliable\n";
        EXPECT_EQ(r.exitcode, 3) << r.err;
    }

    nlohmann::json j = nlohmann::json::parse(readfile(reportpath));
    EXPECT_EQ(j["program"], "anomalies");
    EXPECT_EQ(j["engine_version"], version);
    EXPECT_EQ(j["exit_code"], r.exitcode);
    EXPECT_EQ(j["verdict"], "pass");
    EXPECT_EQ(r.verdict, "verdict: pass (every cell matches " + e.path + ")");
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["interrupted"], nullptr);
    ASSERT_EQ(j["results"].size(), ncells);
    for (const auto& res : j["results"]) {
        std::pair<std::string, std::string> key(res["test"], res["level"]);
        std::string how = res["how"];
        std::string result = res["result"];
        EXPECT_EQ(cells[key], how.empty() ? result : result + " (" + how + ")");
        std::string ehow = res["expected_how"];
        std::string eresult = res["expected"];
        EXPECT_EQ(ehow.empty() ? eresult : eresult + " (" + ehow + ")", e.cell[key]);
        EXPECT_TRUE(res["matches"] == true || res["result"] == "unreliable")
            << key.first << " at " << key.second;
        ASSERT_FALSE(res["attempts"].empty());
        const auto& last = res["attempts"].back();
        EXPECT_FALSE(last["transactions"].empty()) << key.first;
        for (const auto& st : last["steps"])
            EXPECT_TRUE(st.contains("label")) << key.first;
        EXPECT_TRUE(last.contains("end_state"));
    }
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relations where rdb$relation_name "
                           "starting with 'ANOMALIES_TEST_'"),
              std::to_string(ncells));
}

struct WholeRow {
    const char* name;
    bool server;
    bool nowait;
};

const WholeRow wholerows[] = {
    {"Embedded", false, false},
    {"ThroughTheServer", true, false},
    {"EmbeddedWithoutWaiting", false, true},
    {"ThroughTheServerWithoutWaiting", true, true},
};

class WholeTable : public testing::TestWithParam<WholeRow> {};

TEST_P(WholeTable, GivesTheMeasuredCells) {
    const WholeRow& row = GetParam();
    SKIP_WITHOUT_SERVER_IF(row.server);
    std::string db = freshdb("anomalies.fdb", row.server);
    std::string report = testdir() + "/report.json";
    std::vector<std::string> argv = {anomaliesbin, "--settle", settle, db};
    if (row.nowait)
        argv.insert(argv.begin() + 1, "--nowait");
    RunResult r = runprog(argv, {"DBTEST_REPORT=" + report}, 600);
    checkrun(r, db, row.nowait ? "no-wait" : "waiting", report);
}

INSTANTIATE_TEST_SUITE_P(Anomalies, WholeTable, testing::ValuesIn(wholerows),
                         [](const testing::TestParamInfo<WholeRow>& i) { return i.param.name; });

// The lines of one test's transcript, from its heading to its result.
std::vector<std::string> transcript(const RunResult& r, const std::string& heading) {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& l : r.lines) {
        if (l == heading)
            in = true;
        else if (in && l.empty())
            break;
        else if (in)
            out.push_back(l);
    }
    return out;
}

// The transcript prints the steps in the order they started, with the transactions' numbers:
// T2 reserves the table, so T1's read waits for T2's commit and T1's write starts after it.
TEST(Anomalies, TranscriptInTheOrderTheStepsRan) {
    std::string db = freshdb("anomalies.fdb");
    RunResult r = runprog({anomaliesbin, "--transcript", "--settle", settle, "--levels",
                           "consistency", "--tests", "G2-item-reserving", db});
    EXPECT_EQ(r.exitcode, 0) << r.out << r.err;
    std::vector<std::string> lines = transcript(r, "G2-item-reserving at consistency, attempt 1:");
    ASSERT_EQ(lines.size(), 10u) << r.out;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(lines[0], m, std::regex("  transactions: T1 = ([0-9]+) T2 = ([0-9]+)")))
        << lines[0];
    EXPECT_LT(std::stoll(m[2]), std::stoll(m[1])) << "T2 started first";
    const char* order[] = {"T2 begins",  "T1 reads",    "T2 reads",  "T2 writes y",
                           "T2 commits", "T1 writes x", "T1 commits"};
    long long last = -1;
    for (int i = 0; i < 7; i++) {
        ASSERT_TRUE(
            std::regex_match(lines[1 + i], m, std::regex("  ([0-9]+)-([0-9]+) ms ([^:]+): .*")))
            << lines[1 + i];
        EXPECT_EQ(m[3].str(), order[i]);
        EXPECT_GE(std::stoll(m[1]), last);
        last = std::stoll(m[1]);
    }
    EXPECT_NE(lines[2].find(": blocked, then (1, 10 by T0) (2, 20 by T0)"), std::string::npos)
        << lines[2];
    EXPECT_EQ(lines[8], "  end state: (1, 11 by T1) (2, 21 by T2)");
    EXPECT_EQ(lines[9], "  result: anomaly (G2-item: T2 overwrote id 2 after T1 read it; T1 "
                        "overwrote id 1 after T2 read it)");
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
    std::string version;
    Expected e = expectedof(r, "waiting", &version);
    EXPECT_EQ(countlines(r.lines, "Differs: G2-item at consistency: expected " +
                                      e.cell[{"G2-item", "consistency"}] + ", measured stuck"),
              1)
        << r.out;
    nlohmann::json j = nlohmann::json::parse(readfile(report));
    EXPECT_EQ(j["results"][0]["result"], "stuck");
    EXPECT_EQ(j["exit_code"], 1);
    EXPECT_EQ(j["verdict"], "fatal");
    EXPECT_EQ(r.verdict, "verdict: fatal (a test was stuck or failed)");
    EXPECT_LT(r.seconds, 30) << "the limit did not hold";
}

// Table stability is not serializable: write skew when T2's first read waits for T1's table
// lock, none when both reserve the table at their start; the G1c cell names the write skew its
// record holds. An expectation that leaves out a cycle the level's model prohibits differs; one
// the model allows is shown and not compared.
TEST(Anomalies, TableStabilityWriteSkewIsNamedAndCompared) {
    std::string db = freshdb("anomalies.fdb");
    RunResult r = runprog({anomaliesbin, "--settle", settle, "--levels", "snapshot,consistency",
                           "--tests", "G1c,G2-item-wait,G2-item-reserve-both", db});
    EXPECT_EQ(r.exitcode, 0) << r.out << r.err;
    const std::string skew = "G2-item: T2 overwrote id 2 after T1 read it; T1 overwrote id 1 "
                             "after T2 read it";
    const std::string g1c = "prevented (no G1c cycle; also G2-item cycle of 2 transactions: T1 < "
                            "T2 because T2 overwrote id 2 after T1 read it; T2 < T1 because T1 "
                            "overwrote id 1 after T2 read it)";
    EXPECT_EQ(countlines(r.lines, "| G1c | " + g1c + " | " + g1c + " |"), 1) << r.out;
    EXPECT_EQ(
        countlines(r.lines, "| G2-item-wait | anomaly (" + skew + ") | anomaly (" + skew + ") |"),
        1)
        << r.out;
    const std::string serial =
        "prevented (no cycle: T2 overwrote id 2 after T1 read it; T2 read T1's id 1)";
    EXPECT_EQ(countlines(r.lines, "| G2-item-reserve-both | " + serial + " | " + serial + " |"), 1)
        << r.out;

    std::string file = testdir() + "/expected.md";
    {
        std::ofstream f(file);
        f << "| test | snapshot | consistency |\n|---|---|---|\n"
          << "| G1c | prevented (no G1c cycle) | prevented (no G1c cycle) |\n";
    }
    r = runprog({anomaliesbin, "--settle", settle, "--levels", "snapshot,consistency", "--tests",
                 "G1c", "--expected", file, db});
    EXPECT_EQ(r.exitcode, 2) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, "Differs: G1c at consistency: expected prevented (no G1c "
                                  "cycle), measured " +
                                      g1c),
              1)
        << r.out;
    EXPECT_EQ(r.out.find("Differs: G1c at snapshot"), std::string::npos) << r.out;
}

TEST(Anomalies, HelpListsTheOptionsAndTheTests) {
    RunResult r = runprog({anomaliesbin, "--help"});
    EXPECT_EQ(r.exitcode, 0);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], std::string("Usage:\t") + anomaliesbin + " [options] <database>");
    std::vector<std::string> names = tablenames();
    Expected e =
        readexpected(std::string(TXCLASH_SOURCE_DIR) + "/doc/anomalies/expected-3.0-wait.md");
    EXPECT_EQ(names, e.tests);
}

TEST(Anomalies, BadInputIsRefusedWithExitOneAndAReport) {
    std::string db = freshdb("anomalies.fdb");
    std::string version = sqlvalue(db, "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from "
                                       "rdb$database");
    std::string missing = testdir() + "/missing/none.fdb";
    std::string report = testdir() + "/report.json";
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string first; // the first line of standard output, the report's refusal
    };
    std::vector<Row> rows = {
        {{}, {}, std::string("Usage:\t") + anomaliesbin + " [options] <database>"},
        {{"--settle", "0", db},
         {},
         "Error:\t--settle takes a number of seconds from 0.01 to 10, not \"0\"."},
        {{"--settle", "0.3s", db},
         {},
         "Error:\t--settle takes a number of seconds from 0.01 to 10, not \"0.3s\"."},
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
        {{"--tests", "G3", db}, {}, "Error:\tunknown test \"G3\"; --help lists the tests."},
        {{"--serializable", db},
         {},
         "Error:\tunknown option \"--serializable\"; " + std::string(anomaliesbin) +
             " --help shows the usage."},
        {{db, db}, {}, "Error:\tonly one database may be given."},
        {{missing}, {}, "Error:\tcould not attach " + missing},
        {{"--expected", testdir() + "/none.md", db},
         {},
         "Error:\tno expectations for Firebird " + version + ": cannot read " + testdir() +
             "/none.md: No such file or directory"},
        {{"--tests", "G0", db},
         {"DBTEST_PROGRESS=soon"},
         "Error:\tDBTEST_PROGRESS is \"soon\"; it must be a number of seconds from 0.001 to 86400, "
         "or 0 for none."},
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
        std::vector<std::string> env = row.env;
        env.push_back("DBTEST_REPORT=" + report);
        RunResult r = runprog(argv, env, 60);
        EXPECT_EQ(r.exitcode, 1) << row.first << "\n" << r.out << r.err;
        ASSERT_FALSE(r.lines.empty()) << row.first;
        EXPECT_EQ(r.lines[0], row.first);
        nlohmann::json j = nlohmann::json::parse(readfile(report), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << row.first << ": " << readfile(report);
        EXPECT_EQ(j["refused"], row.first);
        EXPECT_EQ(j["exit_code"], 1);
        EXPECT_EQ(j["verdict"], "refused");
        EXPECT_EQ(j["complete"], false);
        EXPECT_TRUE(j["results"].empty());
    }
    // A report that cannot be written refuses the run before anything else.
    RunResult r = runprog({anomaliesbin, db}, {"DBTEST_REPORT=" + testdir() + "/no/report.json"});
    EXPECT_EQ(r.exitcode, 1);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "Error:\tDBTEST_REPORT names a file that cannot be written: " +
                              testdir() + "/no/report.json: No such file or directory");
    // The refused runs left no table behind.
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relations where rdb$relation_name "
                           "starting with 'ANOMALIES_TEST'"),
              "0");
}

// Waits until the file holds a line matching re, or timeout seconds pass.
bool waitforline(const std::string& path, const std::regex& re, double timeout) {
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < timeout) {
        std::stringstream ss(readfile(path));
        std::string l;
        while (std::getline(ss, l))
            if (std::regex_match(l, re))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Stops : public testing::TestWithParam<int> {};

// A signal in the middle of the table ends the run with 128 + the signal, a closing line and a
// report marked interrupted that holds the cells done before it; the progress lines ran until.
TEST_P(Stops, EndTheRunWithAnInterruptedReport) {
    int sig = GetParam();
    const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    std::string db = freshdb("anomalies.fdb");
    std::string report = testdir() + "/report.json";
    Child c = startprog({anomaliesbin, "--transcript", db},
                        {"DBTEST_REPORT=" + report, "DBTEST_PROGRESS=0.2"});
    ASSERT_TRUE(waitforline(c.outpath, std::regex("G1a at .*, attempt 1:"), 60))
        << readfile(c.outpath);
    ASSERT_FALSE(ended(c));
    kill(c.pid, sig);
    RunResult r = waitprog(c, 30);
    EXPECT_EQ(r.exitcode, 128 + sig) << r.out << r.err;
    EXPECT_LT(r.seconds, 10);
    ASSERT_FALSE(r.lines.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.lines.back(), m,
                                 std::regex(std::string("Interrupted by ") + name +
                                            " after [0-9]+\\.[0-9] s: ([0-9]+) of ([0-9]+) cells "
                                            "done\\.")))
        << r.out;
    EXPECT_NE(r.err.find("progress: "), std::string::npos) << r.err;
    nlohmann::json j = nlohmann::json::parse(readfile(report));
    EXPECT_EQ(j["interrupted"], name);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["exit_code"], 128 + sig);
    EXPECT_EQ(j["verdict"], "interrupted");
    EXPECT_EQ(r.verdict, "verdict: interrupted (" + std::string(name) + ")");
    EXPECT_EQ(std::to_string(j["results"].size()), m[1].str());
    EXPECT_GT(j["results"].size(), 0u);
    for (const auto& res : j["results"])
        EXPECT_NE(res["result"], "error") << res.dump();
}

INSTANTIATE_TEST_SUITE_P(Anomalies, Stops, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::string(i.param == SIGINT    ? "Interrupt"
                                                : i.param == SIGTERM ? "Terminate"
                                                                     : "Hangup");
                         });

TEST(Anomalies, ProgressLinesCountTheCells) {
    std::string db = freshdb("anomalies.fdb");
    RunResult r = runprog({anomaliesbin, "--tests", "G0,G2-item", db}, {"DBTEST_PROGRESS=0.2"});
    EXPECT_EQ(r.exitcode, 0) << r.out << r.err;
    std::string version;
    Expected e = expectedof(r, "waiting", &version);
    // Tests done of those planned and steps run, then the test at work.
    std::regex line("progress: [0-9.]+ s, [0-9]+ of " + std::to_string(2 * e.levels.size()) +
                    " tests done, [0-9]+ steps run; now (G0|G2-item) at [a-z_]+, attempt [1-3]");
    int n = 0;
    std::stringstream ss(r.err);
    for (std::string l; std::getline(ss, l);)
        n += std::regex_match(l, line);
    EXPECT_GT(n, 0) << r.err;
    EXPECT_EQ(r.out.find("progress:"), std::string::npos) << "standard output is unchanged";
}

// The core the calling thread may run on first.
int firstcore() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            return c;
    return 0;
}

// With CPU hogs on the program's own core and a settle time far too short, the schedule falls
// apart; a cell may then be unreliable, but never an anomaly or a prevention the record does
// not show: every other cell is the measured one.
TEST(Anomalies, UnderCpuLoadNoWrongCell) {
    std::string db = freshdb("anomalies.fdb");
    std::string report = testdir() + "/report.json";
    std::string core = std::to_string(firstcore());
    std::vector<int> hogs;
    for (int k = 0; k < 3; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/bin/taskset", "taskset", "-c", core.c_str(), "sh", "-c",
                  "while :; do :; done", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        hogs.push_back(pid);
    }
    RunResult r =
        runprog({"/usr/bin/taskset", "-c", core, anomaliesbin, "--settle", "0.02", "--tests",
                 "PMP,P4,G-single,G-single-predicate,G-single-write,G2-item,G2-two-"
                 "edges,OTV",
                 db},
                {"DBTEST_REPORT=" + report}, 600);
    for (int pid : hogs) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(r.exitcode == 0 || r.exitcode == 3) << r.out << r.err;
    std::string version;
    Expected e = expectedof(r, "waiting", &version);
    nlohmann::json j = nlohmann::json::parse(readfile(report));
    int unreliable = 0;
    for (const auto& res : j["results"]) {
        std::string how = res["how"];
        std::string cell = std::string(res["result"]) + (how.empty() ? "" : " (" + how + ")");
        if (res["result"] == "unreliable") {
            unreliable++;
            EXPECT_EQ(res["attempts"].size(), 3u);
            continue;
        }
        std::pair<std::string, std::string> key(res["test"], res["level"]);
        EXPECT_EQ(res["matches"], true) << key.first << " at " << key.second << ": " << cell;
        EXPECT_TRUE(oneof(cell, e.cell[key])) << key.first << " at " << key.second << ": " << cell;
    }
    std::cout << "[ measured ] " << unreliable << " of " << j["results"].size()
              << " cells unreliable under load\n";
}

} // namespace
