// SIGINT, SIGTERM and SIGHUP stop every program within its bound, with an honest partial report:
// exit 128 + the signal, the interrupted line, no broken expectation, "complete": false; and the
// progress lines of DBTEST_PROGRESS, and their default where a person watches.
#include "testutil.h"

#include <gtest/gtest.h>
#include <ibase.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

using json = nlohmann::json;

namespace {

// Whether the process blocks SIGINT already (its stop thread is in place), from /proc. Before
// main runs, a library's start-up blocks every signal for a moment (seen with Firebird 4.0's
// client on Debian 13: a mask of all signals, then none again); the program's own mask leaves
// SIGUSR1 open, so a mask that holds it too is not yet the program's.
bool signalsblocked(int pid, double timeout) {
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < timeout) {
        std::string status = readfile("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("SigBlk:\t");
        if (at != std::string::npos) {
            unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
            if ((mask & (1ull << (SIGINT - 1))) && !(mask & (1ull << (SIGUSR1 - 1))))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

enum Moment { InLockWait, WhileRunning, DuringInit };

struct SignalRow {
    const char* name;
    const char* const* bin;
    std::vector<std::string> args; // "@DB" stands for the database
    bool server;
    int sig;
    Moment moment;
    std::vector<std::string> setup; // committed before the run (tables the holder needs)
    std::vector<std::string> held;  // kept uncommitted by the holder for the whole run
    std::string ready; // the stdout line (a pattern) after which the signal goes; empty: as soon
                       // as the program blocks the signals
    const char* api = nullptr; // DBTEST_API, when the row runs through another client path
};

const char* signame(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// Three case-3 and three case-4 threads all wait on the held AA and BB rows.
const std::vector<std::string> holdaabb = {"update aa set anum = anum",
                                           "update bb set bnum = bnum"};
const std::vector<std::string> makeaabb = {
    "create table aa (ANUM integer)", "create table bb (BNUM integer)", "insert into aa values (1)",
    "insert into bb values (100)"};
// The initialiser of 13/14 inserts (1,'A') into TTT, whose unique key waits for the held (1,'X').
const std::vector<std::string> maketttunique = {
    "CREATE TABLE TTT (ANUM integer NOT NULL UNIQUE, AUTHOR CHAR(1))"};
const std::vector<std::string> holdttt = {"insert into ttt values (1, 'X')"};

const std::vector<SignalRow> signalrows = {
    {"TxclashLockWaitTerm",
     &txclashbin,
     {"txclash3", "3", "txclash4", "3", "@DB"},
     true,
     SIGTERM,
     InLockWait,
     makeaabb,
     holdaabb,
     "Started 6 threads ..."},
    {"TxclashLockWaitInt",
     &txclashbin,
     {"txclash3", "3", "txclash4", "3", "@DB"},
     true,
     SIGINT,
     InLockWait,
     makeaabb,
     holdaabb,
     "Started 6 threads ..."},
    {"TxclashLockWaitHup",
     &txclashbin,
     {"txclash3", "3", "txclash4", "3", "@DB"},
     true,
     SIGHUP,
     InLockWait,
     makeaabb,
     holdaabb,
     "Started 6 threads ..."},
    {"TxclashInitLockWaitTerm",
     &txclashbin,
     {"txclash13", "2", "txclash14", "2", "@DB"},
     true,
     SIGTERM,
     DuringInit,
     maketttunique,
     holdttt,
     "initializing tables for txclash13/14"},
    {"TxclashRunningServerInt",
     &txclashbin,
     {"txclash9", "3", "@DB"},
     true,
     SIGINT,
     WhileRunning,
     {},
     {},
     "Started 3 threads ..."},
    {"TxclashRunningEmbeddedTerm",
     &txclashbin,
     {"txclash9", "3", "@DB"},
     false,
     SIGTERM,
     WhileRunning,
     {},
     {},
     "Started 3 threads ..."},
    {"TxclashDeadlocksEmbeddedInt",
     &txclashbin,
     {"txclash7", "3", "txclash8", "3", "@DB"},
     false,
     SIGINT,
     WhileRunning,
     {},
     {},
     "Started 6 threads ..."},
    {"TxclashInitEmbeddedHup",
     &txclashbin,
     {"txclash5", "1", "txclash6", "1", "@DB"},
     false,
     SIGHUP,
     DuringInit,
     {},
     {},
     ""},
    {"SolotabRunningEmbeddedTerm",
     &solotabbin,
     {"@DB"},
     false,
     SIGTERM,
     WhileRunning,
     {},
     {},
     "Started 16 threads ..."},
    {"SolotabRunningServerHup",
     &solotabbin,
     {"@DB"},
     true,
     SIGHUP,
     WhileRunning,
     {},
     {},
     "Started 16 threads ..."},
    {"SolotabInitEmbeddedInt", &solotabbin, {"@DB"}, false, SIGINT, DuringInit, {}, {}, ""},
    {"RangeshareRunningEmbeddedInt",
     &rangesharebin,
     {"@DB", "64"},
     false,
     SIGINT,
     WhileRunning,
     {},
     {},
     "Starting 64 threads to update table"},
    {"RangeshareRunningServerTerm",
     &rangesharebin,
     {"@DB", "64"},
     true,
     SIGTERM,
     WhileRunning,
     {},
     {},
     "Starting 64 threads to update table"},
    // The object-oriented client path cancels through its own attachment objects.
    {"SolotabRunningServerOoInt",
     &solotabbin,
     {"@DB"},
     true,
     SIGINT,
     WhileRunning,
     {},
     {},
     "Started 16 threads ...",
     "oo"},
    {"RangeshareRunningEmbeddedOoTerm",
     &rangesharebin,
     {"@DB", "64"},
     false,
     SIGTERM,
     WhileRunning,
     {},
     {},
     "Starting 64 threads to update table",
     "oo"},
};

class SignalStop : public ::testing::TestWithParam<SignalRow> {};

} // namespace

TEST_P(SignalStop, EndsInterruptedWithinTheBound) {
    const SignalRow& row = GetParam();
    SKIP_WITHOUT_SERVER_IF(row.server);
    std::string db = freshdb("sig.fdb", row.server);
    if (!row.setup.empty())
        sqlexec(db, row.setup);
    Holder holder;
    if (!row.held.empty()) {
        ASSERT_TRUE(holder.hold(db, row.held)) << "cannot hold the rows";
    }
    std::string report = testdir() + "/report.json";
    std::vector<std::string> argv = {*row.bin};
    for (const std::string& a : row.args)
        argv.push_back(a == "@DB" ? db : a);
    std::vector<std::string> env = {"DBTEST_REPORT=" + report, "DBTEST_PROGRESS=0.2"};
    if (row.api)
        env.push_back(std::string("DBTEST_API=") + row.api);
    if (!row.server)
        for (const std::string& e : quickdeadlocks())
            env.push_back(e);
    Child c = startprog(argv, env);

    if (row.ready.empty()) {
        ASSERT_TRUE(signalsblocked(c.pid, 30));
    } else {
        ASSERT_TRUE(waitforline(c, std::regex(row.ready), 60))
            << readfile(c.outpath) << readfile(c.errpath);
    }
    if (row.moment == InLockWait) {
        // Every thread inside a client call for half a second: they wait on the held rows.
        ASSERT_TRUE(waitforline(
            c, std::regex("progress: .*; 6 in a client call, longest ([1-9]|0\\.[5-9]).*"), 30,
            true))
            << readfile(c.errpath);
    } else if (row.moment == DuringInit && !row.held.empty()) {
        // The initialiser waits on the held row: nothing else can finish meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else if (row.moment == WhileRunning) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_FALSE(ended(c)) << "the run ended before the signal: " << readfile(c.outpath);
    kill(c.pid, row.sig);
    RunResult r = waitprog(c, 30);
    std::cout << "[ measured ] " << row.name << " ended " << r.seconds << " s after the signal\n";

    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.exitcode, 128 + row.sig) << r.out << r.err;
    EXPECT_LT(r.seconds, 3.0) << "the stop is bounded by 2 s";
    std::string form = std::string("Interrupted by ") + signame(row.sig) +
                       " after [0-9]+\\.[0-9] s: [0-9]+ of [0-9]+ iterations done\\.";
    int interrupted = 0;
    for (const std::string& l : r.lines) {
        interrupted += std::regex_match(l, std::regex(form));
        EXPECT_EQ(l.find("BAD"), std::string::npos) << l;
        EXPECT_EQ(l.find("bad."), std::string::npos) << l;
        EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
    }
    EXPECT_EQ(interrupted, 1) << r.out;
    // Held rows keep the initialiser waiting; otherwise the workers may have started already.
    if (row.moment == DuringInit && !row.held.empty()) {
        EXPECT_NE(r.out.find(" 0 of "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" after 0.0 s"), std::string::npos) << r.out;
    }

    json j = json::parse(readfile(report), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << readfile(report);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["interrupted"], signame(row.sig));
    EXPECT_EQ(j["fatal"], nullptr);
    EXPECT_EQ(j["exit_code"], 128 + row.sig);
    EXPECT_EQ(j["totals"]["broken"], 0);
    if (row.moment == InLockWait) {
        EXPECT_GE(j["totals"]["refusals"]["cancelled"], 1) << j.dump();
    }
    // Waits broken by the stop are cancellations, never conflicts.
    if (!row.held.empty()) {
        EXPECT_EQ(j["totals"]["refusals"]["update_conflict_or_deadlock"], 0) << j.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SignalStop, ::testing::ValuesIn(signalrows),
                         [](const ::testing::TestParamInfo<SignalRow>& i) {
                             return std::string(i.param.name);
                         });

// A second signal during the stop ends the process at once with the first one's status. The
// initialiser's drop of TTT waits at its commit for the held row's transaction, a wait that takes
// no cancel, so the first stop lasts its full grace, which would end with the interrupted line:
// its absence, not the time taken, shows that the second signal ended the run.
TEST(SignalStop, SecondSignalEndsAtOnce) {
    // Whether the first signal meets the wait that takes no cancel is the engine's timing: when it
    // met a cancellable step instead and the run ended, the setting is tried again.
    const int attempts = 5;
    for (int attempt = 1; attempt <= attempts; attempt++) {
        SKIP_WITHOUT_SERVER_IF(true);
        std::string db = freshdb("sig2-" + std::to_string(attempt) + ".fdb", true);
        sqlexec(db, maketttunique);
        Holder holder;
        ASSERT_TRUE(holder.hold(db, holdttt));
        Child c = startprog({txclashbin, "txclash13", "1", "txclash14", "1", db});
        ASSERT_TRUE(waitforline(c, std::regex("initializing tables for txclash13/14"), 60));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(c.pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (ended(c)) {
            RunResult first = waitprog(c, 30);
            EXPECT_EQ(first.exitcode, 128 + SIGTERM) << first.out << first.err;
            ASSERT_LT(attempt, attempts)
                << "the first stop ended the run every time: " << first.out;
            continue;
        }
        kill(c.pid, SIGINT);
        RunResult r = waitprog(c, 30);
        std::cout << "[ measured ] the second signal ended the run in " << r.seconds << " s\n";
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.exitcode, 128 + SIGTERM) << r.out << r.err;
        EXPECT_EQ(r.out.find("Interrupted by"), std::string::npos) << "the grace ended it\n"
                                                                   << r.out;
        // Only a hang: at once is a few milliseconds, and the grace would have ended it anyway.
        EXPECT_LT(r.seconds, 5.0);
        return;
    }
}

namespace {
struct ProgressRow {
    const char* name;
    const char* const* bin;
    std::vector<std::string> args;
    bool server;
};
// Runs of a few seconds each, so that a one-second interval prints.
const std::vector<ProgressRow> progressrows = {
    {"Txclash", &txclashbin, {"txclash9", "1", "@DB"}, true},
    {"Solotab", &solotabbin, {"@DB"}, false},
    {"Rangeshare", &rangesharebin, {"@DB", "64"}, false},
};
class Progress : public ::testing::TestWithParam<ProgressRow> {};

// The run's standard output with the figures of its timing line blanked.
std::vector<std::string> untimed(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        out.push_back(std::regex_replace(l, std::regex("[0-9]+\\.[0-9]+ seconds"), "S seconds"));
    return out;
}
} // namespace

TEST_P(Progress, LinesOnStandardErrorOnly) {
    const ProgressRow& row = GetParam();
    std::vector<std::string> lines[2];
    for (int withprogress = 0; withprogress < 2; withprogress++) {
        SKIP_WITHOUT_SERVER_IF(row.server);
        std::string db = freshdb(withprogress ? "p1.fdb" : "p0.fdb", row.server);
        std::vector<std::string> argv = {*row.bin};
        for (const std::string& a : row.args)
            argv.push_back(a == "@DB" ? db : a);
        RunResult r = runprog(argv, {withprogress ? "DBTEST_PROGRESS=1" : "DBTEST_PROGRESS"});
        ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
        lines[withprogress] = untimed(r.lines);
        if (!withprogress) {
            EXPECT_EQ(r.err.find("progress:"), std::string::npos);
            continue;
        }
        static const std::regex form(
            "progress: [0-9]+\\.[0-9] s, [0-9]+ of [0-9]+ iterations, [0-9]+ committed, refusals: "
            "update_conflict_or_deadlock [0-9]+, lock_conflict [0-9]+, lock_timeout [0-9]+, "
            "unique_key [0-9]+, reservation [0-9]+, cancelled [0-9]+, other [0-9]+; [0-9]+ in a "
            "client call, longest [0-9]+\\.[0-9] s");
        int n = 0;
        size_t start = 0;
        while (start < r.err.size()) {
            size_t nl = r.err.find('\n', start);
            std::string l = r.err.substr(start, nl - start);
            if (l.rfind("progress:", 0) == 0) {
                EXPECT_TRUE(std::regex_match(l, form)) << l;
                n++;
            }
            start = nl == std::string::npos ? r.err.size() : nl + 1;
        }
        EXPECT_GE(n, 1) << r.err;
    }
    // Single-thread txclash output is deterministic; the others print only fixed lines.
    EXPECT_EQ(lines[0], lines[1]);
}

INSTANTIATE_TEST_SUITE_P(Programs, Progress, ::testing::ValuesIn(progressrows),
                         [](const ::testing::TestParamInfo<ProgressRow>& i) {
                             return std::string(i.param.name);
                         });

// Progress by default where a person watches: with DBTEST_PROGRESS unset, a line every 10 s when
// standard error is a terminal; none on a file, none on a terminal with DBTEST_PROGRESS=0, and
// standard output the same in all three. They run side by side, every worker waiting on the held
// rows until the test stops them.
TEST(ProgressByDefault, OnATerminalOnlyEveryTenSeconds) {
    struct Run {
        const char* name;
        bool terminal;
        std::string progress; // the environment entry: "DBTEST_PROGRESS" alone unsets it
        bool lines;
        Holder holder;
        Child c;
    };
    Run runs[3] = {{"terminal, default", true, "DBTEST_PROGRESS", true, {}, {}},
                   {"file, default", false, "DBTEST_PROGRESS", false, {}, {}},
                   {"terminal, 0", true, "DBTEST_PROGRESS=0", false, {}, {}}};
    for (int k = 0; k < 3; k++) {
        Run& r = runs[k];
        SKIP_WITHOUT_SERVER_IF(true);
        std::string db = freshdb("p" + std::to_string(k) + ".fdb", true);
        sqlexec(db, makeaabb);
        ASSERT_TRUE(r.holder.hold(db, holdaabb)) << "cannot hold the rows of " << db;
        std::vector<std::string> argv = {txclashbin, "txclash3", "3", "txclash4", "3", db};
        r.c = r.terminal ? startonterminal(argv, {r.progress}) : startprog(argv, {r.progress});
        ASSERT_GT(r.c.pid, 0);
    }
    for (Run& r : runs)
        ASSERT_TRUE(waitforline(r.c, std::regex("Started 6 threads \\.\\.\\."), 60))
            << r.name << ": " << readfile(r.c.outpath) << readfile(r.c.errpath);

    // The first line comes at 10 s of the workers' time, all six waiting since their start.
    static const std::regex first("progress: (1[0-9]\\.[0-9]) s, [0-9]+ of 600 iterations, .*; 6 "
                                  "in a client call, longest ([0-9]+\\.[0-9]) s");
    EXPECT_TRUE(waitforline(runs[0].c, first, 30, true)) << readfile(runs[0].c.errpath);
    // The others have run as long by now.
    for (Run& r : runs) {
        EXPECT_FALSE(ended(r.c)) << r.name << ": " << readfile(r.c.outpath);
        kill(r.c.pid, SIGTERM);
    }
    std::string out[3];
    for (int k = 0; k < 3; k++) {
        Run& r = runs[k];
        SCOPED_TRACE(r.name);
        RunResult res = waitprog(r.c, 30);
        endterminal(r.c);
        std::string err = readfile(r.c.errpath);
        EXPECT_EQ(res.exitcode, 128 + SIGTERM) << res.out << err;
        EXPECT_EQ(res.out.find("progress:"), std::string::npos) << res.out;
        int lines = 0;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("progress:", 0) != 0)
                continue;
            std::smatch m;
            if (++lines == 1) {
                EXPECT_TRUE(std::regex_match(l, m, first)) << l;
                EXPECT_GE(m.size() > 2 ? std::stod(m[2]) : 0, 9.0) << l;
            }
        }
        EXPECT_EQ(lines > 0, r.lines) << err;
        out[k] = std::regex_replace(res.out, std::regex("[0-9]+(\\.[0-9]+)?"), "N");
    }
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[0], out[2]);
}
