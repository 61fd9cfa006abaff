// The run report (DBTEST_REPORT) and the isolation setting (DBTEST_ISOLATION), checked against
// the database each run leaves.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using nlohmann::json;

static json readreport(const std::string& path) {
    std::ifstream in(path);
    json j = json::parse(in, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << ": " << readfile(path);
    return j;
}

static long long num(const std::string& db, const std::string& sql) {
    return std::stoll(sqlvalue(db, sql));
}

// Every refusal kind counted, all of them zero.
static void expectnorefusals(const json& tally) {
    for (const char* kind : {"update_conflict_or_deadlock", "lock_conflict", "lock_timeout",
                             "unique_key", "reservation", "cancelled", "other"})
        EXPECT_EQ(tally["refusals"][kind], 0) << kind << " " << tally.dump();
    EXPECT_EQ(tally["refusals"]["other_codes"], json::object());
}

// Case 9 commits one transaction of 100 inserts per iteration and fetches one generator value
// per insert: the counts must be the rows test_blob holds.
static void case9counts(bool server) {
    std::string db = freshdb("c9.fdb", server);
    std::string path = testdir() + "/c9.json";
    RunResult r = runprog({txclashbin, "txclash9", "3", db}, {"DBTEST_REPORT=" + path});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    json j = readreport(path);
    long long rows = num(db, "select count(*) from test_blob");
    ASSERT_EQ(rows, 30000);
    EXPECT_EQ(j["program"], "txclash");
    EXPECT_EQ(j["database"], db);
    EXPECT_EQ(j["settings"]["isolation"], "snapshot");
    EXPECT_EQ(j["settings"]["threads"], 3);
    EXPECT_EQ(j["settings"]["iterations_per_thread"], 100);
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["fatal"], nullptr);
    EXPECT_EQ(j["interrupted"], nullptr);
    EXPECT_EQ(j["exit_code"], 0);
    ASSERT_EQ(j["cases"].size(), 1u);
    const json& c = j["cases"][0];
    EXPECT_EQ(c["name"], "txclash9");
    EXPECT_EQ(c["threads"], 3);
    EXPECT_EQ(c["iterations"], 300);
    EXPECT_EQ(c["committed"].get<long long>() * 100, rows);
    EXPECT_EQ(c["rows"], rows);
    EXPECT_EQ(c["rolled_back"], 0);
    EXPECT_EQ(c["broken"], 0);
    expectnorefusals(c);
    EXPECT_LE(c["elapsed_seconds"].get<double>(), j["elapsed_seconds"].get<double>());
    EXPECT_EQ(j["totals"]["committed"], c["committed"]);
    // Nothing of the attach settings is written down.
    std::string text = readfile(path);
    EXPECT_EQ(text.find("sysdba"), std::string::npos);
    if (getenv("DBTEST_PASSWORD")) {
        EXPECT_EQ(text.find(getenv("DBTEST_PASSWORD")), std::string::npos);
    }
}

TEST(Report, Case9CountsAreTheRowsOfTestBlob) {
    case9counts(false);
}

TEST(Report, Case9CountsOverTheLoopbackServer) {
    case9counts(true);
}

// Two case-1 and two case-2 threads update the same rows: each iteration ends in one commit or
// one rollback, and every rollback follows a refused update.
TEST(Report, ConflictsAreCountedPerCase) {
    std::string db = freshdb("c12.fdb");
    std::string path = testdir() + "/c12.json";
    RunResult r =
        runprog({txclashbin, "txclash2", "2", "txclash1", "2", db}, {"DBTEST_REPORT=" + path});
    // The engine's own lost update (a committed update that changed no row) may break the run;
    // nothing else may, and the counts below hold either way.
    ASSERT_TRUE(r.exitcode == 0 || r.exitcode == 2) << r.out << r.err;
    json j = readreport(path);
    if (r.exitcode == 2) {
        for (const json& f : j["findings"]) {
            if (f["promised"] == true) {
                EXPECT_EQ(f["kind"], "rows_affected") << f.dump();
            }
        }
        enginefinding(false, "committed updates that changed no row: " + j["findings"].dump());
    }
    ASSERT_EQ(j["cases"].size(), 2u);
    long long refused = 0;
    for (int k = 0; k < 2; k++) {
        const json& c = j["cases"][k];
        EXPECT_EQ(c["name"], k == 0 ? "txclash1" : "txclash2");
        EXPECT_EQ(c["iterations"], 200);
        EXPECT_EQ(c["committed"].get<long long>() + c["rolled_back"].get<long long>(), 200)
            << c.dump();
        EXPECT_EQ(c["refusals"]["update_conflict_or_deadlock"], c["rolled_back"]) << c.dump();
        refused += c["rolled_back"].get<long long>();
    }
    EXPECT_EQ(j["totals"]["refusals"]["update_conflict_or_deadlock"], refused);
}

struct ProgramRun {
    const char* name;
    std::vector<std::string> args; // after the database
    int threads;
    long long iterations, committed, rows;
    const char* table; // holds the rows the program leaves
    long long tablerows;
};

class ReportOfProgram : public ::testing::TestWithParam<ProgramRun> {};

TEST_P(ReportOfProgram, CountsWhatTheWorkersDid) {
    const ProgramRun& p = GetParam();
    std::string db = freshdb("p.fdb");
    std::string path = testdir() + "/p.json";
    std::vector<std::string> argv = {p.name == std::string("solotab") ? solotabbin : rangesharebin,
                                     db};
    argv.insert(argv.end(), p.args.begin(), p.args.end());
    RunResult r = runprog(argv, {"DBTEST_REPORT=" + path});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    json j = readreport(path);
    EXPECT_EQ(j["program"], p.name);
    EXPECT_EQ(j["settings"]["isolation"], "read_committed");
    EXPECT_EQ(j["settings"]["threads"], p.threads);
    EXPECT_EQ(j["exit_code"], 0);
    ASSERT_EQ(j["cases"].size(), 1u);
    const json& c = j["cases"][0];
    EXPECT_EQ(c["name"], p.name);
    EXPECT_EQ(c["threads"], p.threads);
    EXPECT_EQ(c["iterations"], p.iterations);
    EXPECT_EQ(c["committed"], p.committed);
    EXPECT_EQ(c["rows"], p.rows);
    EXPECT_EQ(c["rolled_back"], 0);
    expectnorefusals(c);
    EXPECT_EQ(num(db, std::string("select count(*) from ") + p.table), p.tablerows);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportOfProgram,
    ::testing::Values(
        // 16 threads, 100 passes each, every pass one transaction fetching the 1000-row join
        ProgramRun{"solotab", {}, 16, 1600, 1600, 1600000, "x0", 1000},
        // each worker commits its block, then reads its 500 kept keys in a second transaction
        ProgramRun{"rangeshare", {"5"}, 5, 5, 10, 2500, "x0", 2500}),
    [](const ::testing::TestParamInfo<ProgramRun>& i) { return std::string(i.param.name); });

// A run that cannot attach ends in the initialiser's fatal report; the report says so and names
// the label, with nothing counted.
TEST(Report, FatalEndIsReportedIncomplete) {
    std::string path = testdir() + "/fatal.json";
    std::string db = testdir() + "/missing.fdb";
    RunResult r = runprog({txclashbin, "txclash9", "2", db}, {"DBTEST_REPORT=" + path});
    ASSERT_EQ(r.exitcode, 1) << r.out << r.err;
    json j = readreport(path);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["fatal"], (json{{"label", "connect"}}));
    EXPECT_EQ(j["exit_code"], 1);
    EXPECT_EQ(j["elapsed_seconds"], nullptr);
    ASSERT_EQ(j["cases"].size(), 1u);
    EXPECT_EQ(j["cases"][0]["iterations"], 0);
    EXPECT_EQ(j["cases"][0]["elapsed_seconds"], nullptr);
}

// A report that cannot be written is refused before anything runs, not after a long run.
TEST(Report, UnwritableFileIsRefusedBeforeTheRun) {
    std::string db = freshdb("u.fdb");
    std::string path = testdir() + "/no/such/dir/r.json";
    for (const char* bin : {txclashbin, solotabbin, rangesharebin}) {
        std::vector<std::string> argv = {bin, db};
        if (bin == txclashbin)
            argv = {bin, "txclash9", "1", db};
        if (bin == rangesharebin)
            argv.push_back("2");
        RunResult r = runprog(argv, {"DBTEST_REPORT=" + path});
        EXPECT_EQ(r.exitcode, 1) << bin << r.out;
        ASSERT_FALSE(r.lines.empty()) << bin;
        EXPECT_EQ(r.lines.back(), "Error:\tDBTEST_REPORT names a file that cannot be written: " +
                                      path + ": No such file or directory")
            << bin;
    }
    // Nothing ran: the database has no tables of its own.
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relations where rdb$system_flag = 0"), "0");
}

// A refused run leaves a report of its own in place of the good run's before it: not complete,
// exit code 1, the refusal's line. "@DB" stands for a fresh database, "@BARE" for one that
// lacks what cases 17/18 need.
struct Refused {
    const char* name;
    const char* const* bin;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string refusal; // the line printed and kept in "refused"
};

class RefusedRun : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedRun, ReplacesTheEarlierReport) {
    const Refused& c = GetParam();
    std::string db = freshdb("good.fdb");
    std::string path = testdir() + "/stale.json";
    RunResult good = runprog({txclashbin, "txclash1", "1", db}, {"DBTEST_REPORT=" + path}, 60);
    ASSERT_EQ(good.exitcode, 0) << good.out << good.err;
    ASSERT_EQ(readreport(path)["complete"], true);

    std::vector<std::string> argv = {*c.bin};
    for (const std::string& a : c.args)
        argv.push_back(a == "@DB" ? db : a == "@BARE" ? freshdb("bare.fdb") : a);
    std::vector<std::string> env = c.env;
    env.push_back("DBTEST_REPORT=" + path);
    RunResult r = runprog(argv, env, 60);
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, c.refusal), 1) << r.out;
    json j = readreport(path);
    EXPECT_EQ(j["complete"], false) << j.dump();
    EXPECT_EQ(j["exit_code"], 1);
    EXPECT_EQ(j["refused"], c.refusal);
    EXPECT_EQ(j["fatal"], nullptr);
    EXPECT_EQ(j["server_fault"], false);
    EXPECT_EQ(j["elapsed_seconds"], nullptr);
    EXPECT_EQ(j["totals"]["iterations"], 0);
    EXPECT_EQ(j["program"], std::string(*c.bin).substr(std::string(*c.bin).rfind('/') + 1));
}

static const std::string isolationline = "Error:\tDBTEST_ISOLATION is \"bogus\"; valid values are "
                                         "snapshot, read_committed, read_committed_no_rec_version, "
                                         "consistency, read_committed_read_consistency.";
static const std::string userline =
    "Error:\tDBTEST_USER is 300 bytes long; at most 255 fit the attach block.";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRun,
    ::testing::Values(
        Refused{"isolation",
                &txclashbin,
                {"txclash1", "1", "@DB"},
                {"DBTEST_ISOLATION=bogus"},
                isolationline},
        Refused{"range",
                &txclashbin,
                {"txclash99", "1", "@DB"},
                {},
                "Valid range for test cases is between 1 and 22."},
        Refused{"noarguments",
                &txclashbin,
                {},
                {},
                std::string("Usage:\t") + txclashbin + " txclash[1-22] #threads ... <db.fdb>"},
        Refused{"longuser",
                &txclashbin,
                {"txclash1", "1", "@DB"},
                {"DBTEST_USER=" + std::string(300, 'u')},
                userline},
        Refused{"casename",
                &txclashbin,
                {"TXCLASH1", "1", "@DB"},
                {},
                "Error:\t\"TXCLASH1\" is not a case name: case names are lower case (txclash1)."},
        Refused{"count",
                &txclashbin,
                {"txclash1", "1x", "@DB"},
                {},
                "Error:\t\"1x\" is not a thread count for txclash1: expected a whole number in "
                "decimal digits."},
        Refused{"nocount",
                &txclashbin,
                {"txclash15", "@DB"},
                {},
                "Error:\tNo thread count follows txclash15."},
        Refused{"toomany",
                &txclashbin,
                {"txclash1", "501", "@DB"},
                {},
                "ERROR: No more than 500 threads total may be specified."},
        Refused{"unprepared",
                &txclashbin,
                {"txclash17", "1", "@BARE"},
                {},
                "Error:\ttxclash17/18 need the table fsk_alert, which the database lacks; "
                "prepare the database with prep17or18 first."},
        Refused{"solotabusage",
                &solotabbin,
                {},
                {},
                std::string("Usage:\t") + solotabbin + " <full-path-to-database-file.ext>"},
        Refused{"solotabuser",
                &solotabbin,
                {"@DB"},
                {"DBTEST_USER=" + std::string(300, 'u')},
                userline},
        Refused{"rangeshareusage",
                &rangesharebin,
                {"@DB"},
                {},
                std::string("Usage:\t") + rangesharebin +
                    " <full-path-to-database-file.ext> <num threads>"},
        Refused{"rangesharecount",
                &rangesharebin,
                {"@DB", "4x"},
                {},
                "Error:\tInvalid number of threads specified 4x"},
        Refused{"rangeshareuser",
                &rangesharebin,
                {"@DB", "2"},
                {"DBTEST_USER=" + std::string(300, 'u')},
                userline}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST(Isolation, UnknownLevelIsRefusedWithTheValidOnes) {
    for (const char* value : {"serializable", "SNAPSHOT", "snapshot ", "read committed"}) {
        RunResult r = runprog({txclashbin, "txclash9", "1", testdir() + "/none.fdb"},
                              {std::string("DBTEST_ISOLATION=") + value});
        EXPECT_EQ(r.exitcode, 1) << value;
        EXPECT_EQ(r.lines,
                  (std::vector<std::string>{std::string("Error:\tDBTEST_ISOLATION is \"") + value +
                                            "\"; valid values are snapshot, read_committed, "
                                            "read_committed_no_rec_version, consistency, "
                                            "read_committed_read_consistency."}))
            << r.out;
    }
}

// Every case-9 insert logs the isolation mode of the transaction that made it, as the server
// sees it: a DDL trigger gives each new TEST_BLOB a row trigger writing to ISOLOG.
struct Level {
    const char* setting; // null: not set
    const char* reported;
    int mode; // MON$ISOLATION_MODE
};

class IsolationLevel : public ::testing::TestWithParam<Level> {};

TEST_P(IsolationLevel, RunsEveryCaseTransactionInTheChosenMode) {
    const Level& l = GetParam();
    std::string db = freshdb("iso.fdb");
    sqlexec(db, {"create table isolog (mode integer)",
                 "create trigger addlog after create table as begin "
                 "if (rdb$get_context('DDL_TRIGGER', 'OBJECT_NAME') = 'TEST_BLOB') then "
                 "execute statement 'create trigger blobmode for test_blob before insert as "
                 "begin insert into isolog select mon$isolation_mode from mon$transactions "
                 "where mon$transaction_id = current_transaction; end'; end"});
    std::string path = testdir() + "/iso.json";
    std::vector<std::string> env = {"DBTEST_REPORT=" + path};
    env.push_back(l.setting ? std::string("DBTEST_ISOLATION=") + l.setting : "DBTEST_ISOLATION");
    RunResult r = runprog({txclashbin, "txclash9", "2", db}, env);
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    // Firebird 4.0 runs every read-committed transaction with read consistency (mode 4) under
    // its default ReadConsistency = 1, whichever version flag the block asks for; 3.0 keeps 2/3.
    int mode = l.mode;
    if ((mode == 2 || mode == 3) && enginemajor(db) >= 4)
        mode = 4;
    EXPECT_EQ(sqlrows(db, "select mode, count(*) from isolog group by mode"),
              (std::vector<std::vector<std::string>>{{std::to_string(mode), "20000"}}));
    EXPECT_EQ(readreport(path)["settings"]["isolation"], l.reported);
}

INSTANTIATE_TEST_SUITE_P(Table, IsolationLevel,
                         ::testing::Values(Level{nullptr, "snapshot", 1}, Level{"", "snapshot", 1},
                                           Level{"snapshot", "snapshot", 1},
                                           Level{"read_committed", "read_committed", 2},
                                           Level{"read_committed_no_rec_version",
                                                 "read_committed_no_rec_version", 3},
                                           Level{"consistency", "consistency", 0}),
                         [](const ::testing::TestParamInfo<Level>& i) {
                             return i.param.setting
                                        ? (*i.param.setting ? std::string(i.param.setting)
                                                            : std::string("empty"))
                                        : std::string("unset");
                         });
