// The programs when the world misbehaves: a server killed mid-run and started again, and
// databases that cannot be reached, opened or written. Each must end with its fatal report.
#include "testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static const std::string fbserverscript = std::string(TXCLASH_SOURCE_DIR) + "/scripts/fbserver";

// How long a program may take to give up after its server died; measured runs take well under
// a second, so this bound only catches a hang.
static const double killexitbound = 15.0;

// A server of the test's own, so that killing it disturbs no other test.
struct OwnServer {
    std::string dir;
    std::string prefix; // "127.0.0.1/port:"
    std::string password;
    pid_t pid = 0;
};

static bool readserverfiles(OwnServer* s) {
    std::string env = readfile(s->dir + "/env");
    std::smatch m;
    if (!std::regex_search(env, m, std::regex("FBTEST_SERVER=(\\S+)")))
        return false;
    s->prefix = m[1].str() + ":";
    if (!std::regex_search(env, m, std::regex("DBTEST_PASSWORD=(\\S+)")))
        return false;
    s->password = m[1].str();
    s->pid = atoi(readfile(s->dir + "/pid").c_str());
    return s->pid > 0;
}

static bool serverscript(OwnServer* s, const char* mode) {
    std::string cmd = fbserverscript + " " + mode + " '" + s->dir + "' >>'" + s->dir + ".log' 2>&1";
    return system(cmd.c_str()) == 0 && readserverfiles(s);
}

static bool alive(pid_t pid) {
    if (kill(pid, 0) != 0)
        return false;
    // A killed server that nobody reaped yet is gone all the same.
    std::string stat = readfile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Kills exactly the server process the test started and waits until it is gone.
static void killserver(OwnServer* s) {
    ASSERT_GT(s->pid, 0);
    ASSERT_EQ(kill(s->pid, SIGKILL), 0);
    for (int i = 0; i < 1000 && alive(s->pid); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(alive(s->pid)) << "server " << s->pid << " outlived SIGKILL";
}

struct ServerGuard {
    OwnServer s;
    ~ServerGuard() {
        if (!s.dir.empty())
            serverscript(&s, "stop");
    }
};

static bool startswith(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}

static int countprefix(const std::vector<std::string>& lines, const std::string& p) {
    int n = 0;
    for (const std::string& l : lines)
        n += startswith(l, p);
    return n;
}

// gfix's full validation of db; empty when it finds no error (warnings such as orphan back
// versions after a crash are normal and allowed).
static std::string validationerrors(const std::string& db, const std::string& password) {
    RunResult r = runprog({"/usr/bin/gfix", "-v", "-full", db},
                          {"ISC_USER=SYSDBA", "ISC_PASSWORD=" + password}, 300);
    std::string text = r.out + r.err;
    if (r.exitcode != 0)
        return "gfix exited " + std::to_string(r.exitcode) + ": " + text;
    std::smatch m;
    if (std::regex_search(text, m, std::regex("Number of [a-z ]*errors\\s*:\\s*[1-9]")))
        return text;
    return "";
}

// One program put under load and its server killed; args hold "@DB" where the database goes.
struct KillRow {
    const char* name;
    const char* const* bin;
    std::vector<std::string> load;  // the run the server is killed under
    std::vector<std::string> again; // the run after the restart
    const char* startline;          // the line (a pattern) printed once the workers are started
    const char* fatalprefix;        // the fatal report's line
    const char* api;                // DBTEST_API for both runs, or null
};

static std::vector<std::string> withdb(const char* bin, const std::vector<std::string>& args,
                                       const std::string& db) {
    std::vector<std::string> v = {bin};
    for (const std::string& a : args)
        v.push_back(a == "@DB" ? db : a);
    return v;
}

class ServerKilled : public ::testing::TestWithParam<KillRow> {};

// Killed mid-run: the fatal report, exit 1, quickly, no signal. Restarted: the same database
// runs to completion and validates.
TEST_P(ServerKilled, EndsWithTheFatalReportAndTheDatabaseStaysSound) {
    SKIP_WITHOUT_SERVER_IF(true);
    const KillRow& row = GetParam();
    ServerGuard g;
    g.s.dir = testdir() + "/server";
    ASSERT_TRUE(serverscript(&g.s, "start")) << readfile(g.s.dir + ".log");
    std::vector<std::string> env = {"DBTEST_PASSWORD=" + g.s.password};
    if (row.api)
        env.push_back(std::string("DBTEST_API=") + row.api);
    std::string db = g.s.prefix + testdir() + "/killed.fdb";
    RunResult made = runprog({mkdbbin, db}, env);
    ASSERT_EQ(made.exitcode, 0) << made.out << made.err;

    Child c = startprog(withdb(*row.bin, row.load, db), env);
    bool started = waitforline(c, std::regex(row.startline), 120);
    if (started)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool running = !ended(c);
    killserver(&g.s);
    RunResult r = waitprog(c, 120);
    if (!started || !running)
        FAIL() << "the run ended before the server was killed:\n" << r.out << r.err;
    std::cout << "[ measure  ] " << row.name << ": exit " << r.seconds
              << " s after the server was killed\n";
    RecordProperty("secondsafterkill", std::to_string(r.seconds));
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitcode, 1) << r.out;
    EXPECT_LT(r.seconds, killexitbound);
    EXPECT_GE(countprefix(r.lines, row.fatalprefix), 1) << r.out;
    for (const std::string& l : r.lines) {
        EXPECT_FALSE(istiming(l)) << "a run that lost its server claimed to complete";
        EXPECT_EQ(l.find("rows inserted and"), std::string::npos) << l;
        EXPECT_EQ(l.find("rows selected from each"), std::string::npos) << l;
    }
    EXPECT_EQ((r.out + r.err).find(g.s.password), std::string::npos);

    ASSERT_TRUE(serverscript(&g.s, "restart")) << readfile(g.s.dir + ".log");
    RunResult again = runprog(withdb(*row.bin, row.again, db), env, 300);
    EXPECT_EQ(again.signal, 0);
    if (*row.bin == txclashbin)
        EXPECT_TRUE(again.exitcode == 0 || again.exitcode == 2) << again.out << again.err;
    else
        EXPECT_EQ(again.exitcode, 0) << again.out << again.err;
    EXPECT_EQ(countprefix(again.lines, "ERROR: rc ="), 0) << again.out << again.err;
    EXPECT_EQ(validationerrors(db, g.s.password), "");
}

static const char txclashfatal[] = "ERROR: rc = 1 during \"";
static const char tablefatal[] = "ERROR: rc = 1 during \"";

static KillRow txrow(const char* name, std::vector<std::string> load,
                     std::vector<std::string> again) {
    load.push_back("@DB");
    again.push_back("@DB");
    return KillRow{name, &txclashbin, load, again, "Started .*", txclashfatal, nullptr};
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ServerKilled,
    ::testing::Values(
        txrow("cases1and2", {"txclash1", "20", "txclash2", "20"},
              {"txclash1", "1", "txclash2", "1"}),
        txrow("cases3and4", {"txclash3", "20", "txclash4", "20"},
              {"txclash3", "1", "txclash4", "1"}),
        txrow("cases5and6", {"txclash5", "20", "txclash6", "20"},
              {"txclash5", "1", "txclash6", "1"}),
        txrow("cases7and8", {"txclash7", "20", "txclash8", "20"},
              {"txclash7", "1", "txclash8", "1"}),
        txrow("case9", {"txclash9", "40"}, {"txclash9", "1"}),
        txrow("cases11and12", {"txclash11", "20", "txclash12", "20"},
              {"txclash11", "1", "txclash12", "1"}),
        txrow("cases13and14", {"txclash13", "20", "txclash14", "20"},
              {"txclash13", "1", "txclash14", "1"}),
        txrow("cases15and16", {"txclash15", "20", "txclash16", "20"},
              {"txclash15", "1", "txclash16", "1"}),
        txrow("case19", {"txclash19", "40"}, {"txclash19", "1"}),
        txrow("cases21and22", {"txclash21", "20", "txclash22", "20"},
              {"txclash21", "1", "txclash22", "1"}),
        KillRow{
            "solotab", &solotabbin, {"@DB"}, {"@DB"}, "Started 16 threads.*", tablefatal, nullptr},
        KillRow{"rangeshare64",
                &rangesharebin,
                {"@DB", "64"},
                {"@DB", "8"},
                "Starting 64 threads.*",
                tablefatal,
                nullptr},
        // The object-oriented client path loses its server the same way.
        KillRow{
            "solotab_oo", &solotabbin, {"@DB"}, {"@DB"}, "Started 16 threads.*", tablefatal, "oo"},
        KillRow{"rangeshare64_oo",
                &rangesharebin,
                {"@DB", "64"},
                {"@DB", "8"},
                "Starting 64 threads.*",
                tablefatal,
                "oo"}),
    [](const ::testing::TestParamInfo<KillRow>& info) { return std::string(info.param.name); });

// A loopback port that nothing listens on (bound, read and released).
static int freeport() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return 1;
    }
    close(s);
    return ntohs(a.sin_port);
}

// Clears the immutable attribute again, or the test directory could never be removed.
struct ImmutableGuard {
    std::string path;
    ~ImmutableGuard() {
        if (!path.empty() && system(("chattr -i '" + path + "' 2>/dev/null").c_str()) != 0)
            std::cerr << "cannot clear the immutable attribute of " << path << "\n";
    }
};

enum Target {
    NotListening,
    WrongPassword,
    MissingFile,
    NotADatabase,
    ADirectory,
    ImmutableFile,
    ReadOnlyMode,
};

struct BadTarget {
    const char* name;
    Target target;
    const char* describes; // a text of the client library's description, as a pattern
};

// What each program's fatal line names for a database it cannot attach to or write.
struct ProgramRow {
    const char* const* bin;
    std::vector<std::string> args;
    std::string attachline; // the fatal line when the attach fails
    std::string writeline;  // the fatal line when the first write fails
    bool describes;         // a description of the error follows the line
};

static const ProgramRow programrows[] = {
    {&txclashbin,
     {"txclash1", "2", "txclash2", "2", "@DB"},
     "ERROR: rc = 1 during \"connect\"",
     "ERROR: rc = 1 during \"insert into tt\"",
     true},
    {&solotabbin,
     {"@DB"},
     "ERROR: rc = 1 during \"threadfn connect\" on table x0 thread 0.",
     "ERROR: rc = 1 during \"create table x#\" on table x0 thread 0.",
     false},
    {&rangesharebin,
     {"@DB", "4"},
     "ERROR: rc = 1 during \"connect\" on table x0 thread 0.",
     "ERROR: rc = 1 during \"create table x#\" on table x0 thread 0.",
     true},
};

class UnusableDatabase : public ::testing::TestWithParam<BadTarget> {};

// Every program refuses the target with its fatal report, the client library's words and exit
// code 1, quickly, without showing the password.
TEST_P(UnusableDatabase, GivesTheFatalReportAndExitOne) {
    const BadTarget& t = GetParam();
    std::string dir = testdir();
    std::string password = getenv("DBTEST_PASSWORD") ? getenv("DBTEST_PASSWORD") : "";
    std::vector<std::string> env;
    std::string db;
    ImmutableGuard immutable;
    switch (t.target) {
    case NotListening:
        db = "127.0.0.1/" + std::to_string(freeport()) + ":" + dir + "/x.fdb";
        break;
    case WrongPassword:
        SKIP_WITHOUT_SERVER_IF(true);
        db = freshdb("wrongpw.fdb", true);
        password = "not-" + password + "-but-wrong";
        env.push_back("DBTEST_PASSWORD=" + password);
        break;
    case MissingFile:
        db = dir + "/nosuchdir/x.fdb";
        break;
    case NotADatabase: {
        db = dir + "/text.fdb";
        std::ofstream(db) << std::string(40000, 'x');
        break;
    }
    case ADirectory:
        db = dir;
        break;
    case ImmutableFile:
        db = freshdb("immutable.fdb");
        if (system(("chattr +i '" + db + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "this file system cannot make a file immutable";
        immutable.path = db;
        break;
    case ReadOnlyMode: {
        db = freshdb("readonly.fdb");
        // What gfix -mode read_only asks of the engine, by the engine under test (a wheel's
        // runtime has no gfix, and the host's would be another version's).
        {
            Holder h;
            ASSERT_TRUE(h.attach(db, {char(isc_dpb_set_db_readonly), 1, 1}));
        }
        ASSERT_EQ(sqlvalue(db, "select mon$read_only from mon$database"), "1");
        break;
    }
    }
    for (const ProgramRow& p : programrows) {
        RunResult r = runprog(withdb(*p.bin, p.args, db), env, 60);
        SCOPED_TRACE(*p.bin);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
        EXPECT_LT(r.seconds, 20.0);
        const std::string& line = t.target == ReadOnlyMode ? p.writeline : p.attachline;
        EXPECT_EQ(countlines(r.lines, line), 1) << r.out << r.err;
        // txclash ignores its failed create, so its first write names the missing table.
        if (p.describes) {
            EXPECT_TRUE(std::regex_search(r.err, std::regex(t.describes))) << r.err;
        }
        if (!password.empty()) {
            EXPECT_EQ(r.out.find(password), std::string::npos);
            EXPECT_EQ(r.err.find(password), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, UnusableDatabase,
    ::testing::Values(
        BadTarget{"notlistening", NotListening, "Failed to establish a connection"},
        BadTarget{"wrongpassword", WrongPassword, "user name and password are not defined"},
        BadTarget{"missingfile", MissingFile, "No such file or directory"},
        BadTarget{"notadatabase", NotADatabase, "not a valid database|File size is less"},
        BadTarget{"directory", ADirectory, "Is a directory"},
        BadTarget{"immutablefile", ImmutableFile, "no permission for read-write access"},
        BadTarget{"readonlymode", ReadOnlyMode, "read-only database|Table unknown"}),
    [](const ::testing::TestParamInfo<BadTarget>& info) { return std::string(info.param.name); });

// A database whose page the engine finds of the wrong type: the engine's own failure, not a
// refusal. The fatal report says so in a line of its own, the exit code is 2 (the server broke
// its promise), the client library's description goes to standard error and the report carries
// "server_fault": true.
TEST(ServerFault, CorruptPageIsNamedAsAServerFault) {
    std::string db = freshdb("corrupt.fdb");
    RunResult first = runprog({txclashbin, "txclash1", "1", db}, {}, 60);
    ASSERT_EQ(first.exitcode, 0) << first.out << first.err;
    long pagesize = std::stol(sqlvalue(db, "select mon$page_size from mon$database"));
    // TT's pointer page, which the next insert into TT reads.
    long page = std::stol(sqlvalue(
        db, "select rdb$page_number from rdb$pages where rdb$page_type = 4 and rdb$relation_id = "
            "(select rdb$relation_id from rdb$relations where rdb$relation_name = 'TT')"));
    {
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(page * pagesize);
        const char type = 7; // an index page where a pointer page belongs
        f.write(&type, 1);
        ASSERT_TRUE(f.good());
    }
    std::string path = testdir() + "/fault.json";
    RunResult r = runprog({txclashbin, "txclash1", "1", db}, {"DBTEST_REPORT=" + path}, 60);
    EXPECT_EQ(r.exitcode, 2) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, "SERVER FAULT: the engine reported a failure of its own (an "
                                  "internal consistency check or a corrupt database), not a "
                                  "refusal."),
              1)
        << r.out;
    EXPECT_NE(r.err.find("database file appears corrupt"), std::string::npos) << r.err;
    std::string report = readfile(path);
    EXPECT_NE(report.find("\"server_fault\": true"), std::string::npos) << report;
    EXPECT_NE(report.find("\"exit_code\": 2"), std::string::npos) << report;
    EXPECT_NE(report.find("\"complete\": false"), std::string::npos) << report;
}
