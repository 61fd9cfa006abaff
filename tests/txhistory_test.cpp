// txhistory run as a process: the checker's exit codes, lines and report on history files, and
// real runs at every level, embedded and through the loopback server, whose verdict is the
// level's and whose final reads are what the database holds.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

using json = nlohmann::json;

namespace {

const char* txhistorybin = TXHISTORY_BIN;

std::string writehistory(const std::string& name, const std::string& text) {
    std::string path = testdir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Write skew: allowed by snapshot isolation and read committed, prohibited by serializability,
// which consistency is checked against.
const char* writeskew =
    R"({"id": 10, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1], ["append", 2, 1]]}
{"id": 11, "process": 0, "start": 0.3, "end": 0.6, "status": "committed", "ops": [["read", 1, [1], 10], ["append", 2, 2]]}
{"id": 12, "process": 1, "start": 0.3, "end": 0.6, "status": "committed", "ops": [["read", 2, [1], 10], ["append", 1, 3]]}
{"id": 13, "process": 0, "start": 0.7, "end": 0.8, "status": "committed", "final": true, "ops": [["read", 1, [1, 3], 12], ["read", 2, [1, 2], 11]]}
)";

const std::string cycleline =
    "  G2-item cycle of 2 transactions: T11 < T12 because T11 read [1] from key 1 and T12 "
    "appended 3, the next value; T12 < T11 because T12 read [1] from key 2 and T11 appended 2, "
    "the next value";

json finding(const json& report, const std::string& kind) {
    for (const json& f : report["findings"])
        if (f["kind"] == kind)
            return f;
    return json();
}

TEST(TxhistoryCheck, VerdictByLevelInLinesExitCodeAndReport) {
    std::string file = writehistory("skew.jsonl", writeskew);
    std::string report = testdir() + "/report.json";
    RunResult r = runprog({txhistorybin, "--check", file}, {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "History: 1 file, 4 transactions: 3 committed, 0 aborted, 0 unknown (0 "
                           "seen to commit), 1 final; 8 operations.",
                           "G2-item: 1 (allowed by strong-snapshot-isolation)", cycleline,
                           "Verdict at snapshot (strong-snapshot-isolation): pass."}));
    json j = json::parse(readfile(report));
    EXPECT_EQ(j["verdict"], "pass");
    EXPECT_EQ(j["exit_code"], 0);
    // Only the kinds found are listed.
    EXPECT_EQ(j["findings"].size(), 1u);
    EXPECT_EQ(finding(j, "G2-item"), (json{{"kind", "G2-item"},
                                           {"count", 1},
                                           {"promised", false},
                                           {"lines", {cycleline.substr(2)}}}));

    r = runprog({txhistorybin, "--check", "--level", "consistency", file},
                {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, 2) << r.out;
    EXPECT_EQ(r.lines.back(), "Verdict at consistency (strict-serializable): broken.");
    EXPECT_EQ(r.lines[1], "G2-item: 1 (PROHIBITED by strict-serializable)");
    // Another model, asked for: the level stays what ran.
    r = runprog(
        {txhistorybin, "--check", "--level", "consistency", "--model", "snapshot-isolation", file},
        {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, 0) << r.out;
    EXPECT_EQ(r.lines.back(), "Verdict at consistency (snapshot-isolation): pass.");
    EXPECT_EQ(json::parse(readfile(report))["history"]["model"], "snapshot-isolation");

    // A read skew (one rw edge): allowed at read committed, prohibited at snapshot.
    std::string single = writehistory(
        "single.jsonl",
        R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 1, null, null], ["read", 2, [2], 2]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 1], ["append", 2, 2]]}
)");
    r = runprog({txhistorybin, "--check", "--level", "read_committed", single},
                {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, 0) << r.out;
    EXPECT_EQ(r.lines[1], "G-single: 1 (allowed by read-committed)");
    r = runprog({txhistorybin, "--check", "--level", "snapshot", single},
                {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, 2) << r.out;
    EXPECT_EQ(r.lines.back(), "Verdict at snapshot (strong-snapshot-isolation): broken.");
    EXPECT_EQ(r.lines[1], "G-single: 1 (PROHIBITED by strong-snapshot-isolation)");
    j = json::parse(readfile(report));
    EXPECT_EQ(j["verdict"], "broken");
    EXPECT_EQ(finding(j, "G-single")["promised"], true);
}

// Two files, one transaction each: only together do they make a cycle.
TEST(TxhistoryCheck, FilesMerge) {
    std::string a = writehistory(
        "a.jsonl",
        R"({"id": 10, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1], ["read", 2, null, null]]}
)");
    std::string b = writehistory(
        "b.jsonl",
        R"({"id": 11, "process": 0, "start": 0.5, "end": 0.6, "status": "committed", "ops": [["append", 2, 2], ["read", 1, null, null]]}
)");
    RunResult r = runprog({txhistorybin, "--check", "--level", "consistency", a, b});
    EXPECT_EQ(r.exitcode, 2) << r.out;
    ASSERT_GE(r.lines.size(), 2u) << r.out;
    EXPECT_EQ(r.lines[1], "G2-item: 1 (PROHIBITED by strict-serializable)");
    EXPECT_EQ(r.lines[0], "History: 2 files, 2 transactions: 2 committed, 0 aborted, 0 unknown (0 "
                          "seen to commit), 0 final; 4 operations.");
    r = runprog({txhistorybin, "--check", "--level", "consistency", a});
    EXPECT_EQ(r.exitcode, 3) << r.out;
    EXPECT_EQ(r.lines.back(),
              "Verdict at consistency (strict-serializable): untested (fewer than two "
              "transactions committed).");
}

// A file's first line says how it was made: without --level it is judged by its own level, and
// files of different levels are judged together only at a level or model given.
TEST(TxhistoryCheck, TheFileSaysItsLevel) {
    const std::string single =
        R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 1, null, null], ["read", 2, [2], 2]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 1], ["append", 2, 2]]}
)";
    std::string rc = writehistory(
        "rc.jsonl",
        R"({"history": 1, "level": "read_committed", "model": "read-committed", "engine": "3.0.11", "nowait": true, "seed": 1}
)" + single);
    std::string report = testdir() + "/said.json";
    RunResult r = runprog({txhistorybin, "--check", rc}, {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, 0) << r.out;
    ASSERT_GE(r.lines.size(), 2u) << r.out;
    EXPECT_EQ(r.lines[1], "G-single: 1 (allowed by read-committed)");
    EXPECT_EQ(r.lines.back(), "Verdict at read_committed (read-committed): pass.");
    EXPECT_EQ(json::parse(readfile(report))["settings"]["isolation"], "read_committed");
    // The level given wins over the file's.
    r = runprog({txhistorybin, "--check", "--level", "snapshot", rc});
    EXPECT_EQ(r.exitcode, 2) << r.out;
    EXPECT_EQ(r.lines.back(), "Verdict at snapshot (strong-snapshot-isolation): broken.");

    std::string other = writehistory(
        "snap.jsonl",
        R"({"history": 1, "level": "snapshot", "model": "snapshot-isolation", "engine": "3.0.11", "nowait": true, "seed": 2}
{"id": 7, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 9, 1]]}
)");
    std::string bare = writehistory(
        "bare.jsonl",
        R"({"id": 8, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 9, 2]]}
)");
    r = runprog({txhistorybin, "--check", rc, other}, {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, 1) << r.out;
    EXPECT_EQ(r.lines, std::vector<std::string>{
                           "Error:\tthe files were made at different levels (" + rc +
                           ": read_committed, " + other + ": snapshot); give --level or --model."});
    EXPECT_EQ(json::parse(readfile(report))["verdict"], "refused");
    r = runprog({txhistorybin, "--check", rc, bare});
    EXPECT_EQ(r.exitcode, 1) << r.out;
    EXPECT_EQ(r.lines, std::vector<std::string>{
                           "Error:\tthe files were made at different levels (" + rc +
                           ": read_committed, " + bare + ": not said); give --level or --model."});
    r = runprog({txhistorybin, "--check", "--model", "read-committed", rc, other});
    EXPECT_EQ(r.exitcode, 0) << r.out;
    EXPECT_EQ(r.lines.back(), "Verdict at read-committed: pass.");
    r = runprog({txhistorybin, "--check", "--level", "read_committed", rc, other});
    EXPECT_EQ(r.exitcode, 0) << r.out;
    EXPECT_EQ(r.lines.back(), "Verdict at read_committed (read-committed): pass.");
    // A file without the line is read as made at snapshot, as before.
    r = runprog({txhistorybin, "--check", bare});
    EXPECT_EQ(r.lines.back(),
              "Verdict at snapshot (strong-snapshot-isolation): untested (fewer than two "
              "transactions committed).");
}

struct Refused {
    std::vector<std::string> args;
    std::string line;
};

TEST(TxhistoryCheck, BadInputIsRefused) {
    std::string bad = writehistory("bad.jsonl", "{\"id\": 1, \"status\": \"committed\"}\n");
    std::string missing = testdir() + "/missing.jsonl";
    const Refused cases[] = {
        {{"--check"}, "Error:\t--check needs at least one history file."},
        {{"--check", "--level", "serializable", bad},
         "Error:\t--level is \"serializable\"; valid values are snapshot, read_committed, "
         "read_committed_no_rec_version, consistency, read_committed_read_consistency."},
        {{"--check", bad}, "Error:\t" + bad + ":1:33: no \"ops\""},
        {{"--check", missing}, "Error:\t" + missing + ": No such file or directory"},
        {{"--check", "--model", "linearizable", bad},
         "Error:\t--model is \"linearizable\"; valid values are read-committed, "
         "snapshot-isolation, strong-snapshot-isolation, serializable, strict-serializable."},
        {{"-t", "501", "db"}, "Error:\t-t is \"501\"; it must be a whole number from 1 to 500."},
        {{"-n", "5", "-d", "5", "db"}, "Error:\t--transactions and --duration exclude each other."},
        {{"--bogus", "db"},
         "Error:\tunknown option --bogus; " + std::string(txhistorybin) + " --help lists them."},
    };
    for (const Refused& c : cases) {
        std::vector<std::string> argv = {txhistorybin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string report = testdir() + "/refused.json";
        RunResult r = runprog(argv, {"DBTEST_REPORT=" + report});
        EXPECT_EQ(r.exitcode, 1) << c.line;
        ASSERT_FALSE(r.lines.empty()) << c.line;
        EXPECT_EQ(r.lines[0], c.line);
        EXPECT_EQ(json::parse(readfile(report))["verdict"], "refused") << c.line;
    }
}

// The last line of a history file: the final reads.
json finalreads(const std::string& path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return json::parse(last);
}

// A real run at level: its verdict is the level's (pass on a server that keeps its promises,
// broken exactly when a prohibited kind was found), the history file checks the same, and the
// final reads hold what the table holds.
void realrun(const std::string& db, const std::string& level, int threads) {
    SCOPED_TRACE(level + " on " + db);
    std::string dir = testdir();
    std::string history = dir + "/" + level + ".jsonl", report = dir + "/" + level + ".json";
    RunResult r = runprog({txhistorybin, "-t", std::to_string(threads), "-n", "120", "--nowait",
                           "--level", level, "--seed", "7", "--history", history, "--edn",
                           dir + "/" + level + ".edn", db},
                          {"DBTEST_REPORT=" + report}, 120);
    // A prohibited anomaly is the engine's (the kept rollback shows up as G1a now and then):
    // printed as an engine finding; what is asserted is that the verdict follows the findings.
    ASSERT_TRUE(r.exitcode == 0 || r.exitcode == 2) << r.out << r.err;
    json j = json::parse(readfile(report));
    long long prohibited = 0;
    for (const json& f : j["findings"]) {
        if (f["promised"] == true && f["count"] != 0) {
            prohibited += f["count"].get<long long>();
            std::cout << "ENGINE FINDING at " << level << ": " << f.dump() << "\n";
        }
    }
    EXPECT_EQ(j["verdict"], prohibited ? "broken" : "pass");
    EXPECT_EQ(r.exitcode, prohibited ? 2 : 0);
    EXPECT_EQ(r.lines.back().rfind("Verdict at " + level + " (", 0), 0u) << r.lines.back();
    EXPECT_EQ(r.lines.back().substr(r.lines.back().find("): ")),
              std::string("): ") + (prohibited ? "broken." : "pass."));
    EXPECT_EQ(j["settings"]["isolation"], level);
    EXPECT_EQ(j["history"]["transactions"], 121);
    EXPECT_GE(j["history"]["committed"].get<int>(), 2);

    // The file's first line says how it was made, and a check of it alone is the run's own.
    std::string first;
    std::getline(std::ifstream(history) >> std::ws, first);
    json head = json::parse(first);
    EXPECT_EQ(head["history"], 1);
    EXPECT_EQ(head["level"], level);
    EXPECT_EQ(head["model"], level == "snapshot"      ? "strong-snapshot-isolation"
                             : level == "consistency" ? "strict-serializable"
                                                      : "read-committed");
    EXPECT_EQ(head["engine"].get<std::string>().rfind(std::to_string(enginemajor(db)) + ".", 0), 0u)
        << first;
    EXPECT_EQ(head["nowait"], true);
    EXPECT_EQ(head["seed"], 7);
    for (bool given : {true, false}) {
        std::vector<std::string> argv = {txhistorybin, "--check", history};
        if (given)
            argv = {txhistorybin, "--check", "--level", level, history};
        RunResult again = runprog(argv);
        EXPECT_EQ(again.exitcode, r.exitcode) << again.out;
        // The lines of the findings and the verdict are the same as the run's own.
        std::vector<std::string> tail(r.lines.end() - again.lines.size(), r.lines.end());
        EXPECT_EQ(tail, again.lines);
    }

    json fin = finalreads(history);
    EXPECT_EQ(fin["final"], true);
    std::map<long long, std::string> rows;
    for (auto& row : sqlrows(db, "select k, v from txh"))
        rows[std::stoll(row[0])] = row[1];
    size_t present = 0;
    for (const json& op : fin["ops"]) {
        long long k = op[1];
        if (op[2].is_null()) {
            EXPECT_EQ(rows.count(k), 0u) << k;
            continue;
        }
        present++;
        std::string list;
        for (const json& v : op[2])
            list += (list.empty() ? "" : ",") + std::to_string(v.get<long long>());
        EXPECT_EQ(rows[k], list) << k;
    }
    EXPECT_EQ(present, rows.size());
    std::string edn = readfile(dir + "/" + level + ".edn");
    EXPECT_EQ(edn.rfind("{:type :invoke, :f :txn, :value [", 0), 0u) << edn.substr(0, 200);
}

std::vector<std::string> levelsof(const std::string& db) {
    std::vector<std::string> l = {"snapshot", "read_committed", "read_committed_no_rec_version",
                                  "consistency"};
    if (enginemajor(db) >= 4)
        l.push_back("read_committed_read_consistency");
    return l;
}

TEST(TxhistoryRun, EveryLevelEmbedded) {
    std::string db = freshdb("hist.fdb");
    for (const std::string& level : levelsof(db))
        realrun(db, level, 4);
}

// A level the engine does not have ends the run at the first start, with the client's reason.
TEST(TxhistoryRun, ALevelTheEngineLacksIsFatal) {
    std::string db = freshdb("old.fdb");
    if (enginemajor(db) >= 4)
        GTEST_SKIP() << "the engine has read_committed_read_consistency";
    RunResult r = runprog(
        {txhistorybin, "-t", "1", "-n", "5", "--level", "read_committed_read_consistency", db});
    EXPECT_EQ(r.exitcode, 1);
    EXPECT_EQ(r.lines.back(), "ERROR: rc = 1 during \"start transaction\"");
    EXPECT_NE(r.err.find("transaction parameter block"), std::string::npos) << r.err;
}

TEST(TxhistoryRun, EveryLevelThroughTheServer) {
    std::string db = freshdb("hist.fdb", true);
    for (const std::string& level : levelsof(db))
        realrun(db, level, 4);
}

// An 8-thread run's EDN, where ends and next starts tie to the microsecond: for every process,
// each invocation is followed by its own completion before the process's next invocation.
TEST(TxhistoryRun, EdnOfEightThreadsPairsEveryProcess) {
    std::string db = freshdb("edn.fdb");
    std::string edn = testdir() + "/eight.edn";
    RunResult r =
        runprog({txhistorybin, "-t", "8", "-n", "400", "--nowait", "--edn", edn, db}, {}, 120);
    ASSERT_TRUE(r.exitcode == 0 || r.exitcode == 2) << r.out << r.err;
    std::ifstream in(edn);
    std::string line;
    std::map<int, std::string> open; // process: its invocation's value, reads' lists left out
    const std::regex event(
        R"(^\{:type (:\w+), :f :txn, :value (.*), :process (\d+), :time (\d+), :index (\d+)\}$)");
    const std::regex list(R"(\[:r (\d+) (\[[^\]]*\]|nil)\])");
    long long events = 0, lasttime = -1;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, event)) << line;
        std::string type = m[1], value = std::regex_replace(std::string(m[2]), list, "[:r $1 nil]");
        int process = std::stoi(m[3]);
        long long time = std::stoll(m[4]);
        EXPECT_GE(time, lasttime) << line;
        lasttime = time;
        EXPECT_EQ(std::stoll(m[5]), events) << line;
        events++;
        if (type == ":invoke") {
            EXPECT_EQ(open.count(process), 0u)
                << "process " << process << " invoked again: " << line;
            open[process] = value;
            continue;
        }
        ASSERT_EQ(open.count(process), 1u) << "a completion without its invocation: " << line;
        EXPECT_EQ(open[process], value) << line;
        open.erase(process);
    }
    EXPECT_TRUE(open.empty());
    EXPECT_EQ(events, 2 * 401);
}

// A signal stops a run as it stops the other programs: the stop's lines, its exit status and
// an interrupted report, without a verdict on a history cut short.
TEST(TxhistoryRun, SigtermStopsTheRun) {
    std::string db = freshdb("stop.fdb");
    std::string report = testdir() + "/stop.json";
    Child c = startprog({txhistorybin, "-t", "4", "-d", "60", "--nowait", db},
                        {"DBTEST_REPORT=" + report});
    for (int i = 0; i < 300 && readfile(c.outpath).find("Started 4 threads") == std::string::npos;
         i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(ended(c)) << readfile(c.outpath);
    kill(c.pid, SIGTERM);
    RunResult r = waitprog(c, 30);
    EXPECT_EQ(r.exitcode, 128 + SIGTERM) << r.out << r.err;
    EXPECT_EQ(r.out.find("Verdict"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Interrupted by SIGTERM after "), std::string::npos) << r.out;
    json j = json::parse(readfile(report));
    EXPECT_EQ(j["verdict"], "interrupted");
    EXPECT_EQ(j["interrupted"], "SIGTERM");
    EXPECT_EQ(j["exit_code"], 128 + SIGTERM);
    EXPECT_GT(j["totals"]["committed"].get<long long>(), 0);
}

} // namespace
