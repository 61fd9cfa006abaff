// Hostile command lines and attach settings for every program: each gets a message and exit
// code 1, or a complete run; never a crash, a hang or a leaked password.
#include "testutil.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

static std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// "@DB" in args stands for a fresh embedded database, "@NODB" for a path that must never be
// attached (the test fails if a file appears there).
struct Hostile {
    const char* name;
    const char* const* bin;
    std::vector<std::string> args;
    int exitcode;
    std::string expect; // a pattern that some output line must match in full; "=" first: the
                        // exact line (std::regex recurses per character and overflows on long ones)
    bool alone = false; // the exact line is all the run prints: refused before anything else
};

static bool matches(const std::string& line, const std::string& expect) {
    if (!expect.empty() && expect[0] == '=')
        return line == expect.substr(1);
    return line.size() < 10000 && std::regex_match(line, std::regex(expect));
}

class HostileCommandLine : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileCommandLine, GetsItsAnswer) {
    const Hostile& h = GetParam();
    std::string db, nodb = testdir() + "/never.fdb";
    std::vector<std::string> argv = {*h.bin};
    for (const std::string& a : h.args) {
        if (a == "@DB") {
            if (db.empty())
                db = freshdb("db.fdb");
            argv.push_back(db);
        } else if (a.rfind("@DB:", 0) == 0) {
            argv.push_back(freshdb(a.substr(4)));
        } else if (a == "@NODB") {
            argv.push_back(nodb);
        } else {
            argv.push_back(a);
        }
    }
    RunResult r = runprog(argv, {}, 120);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitcode, h.exitcode) << r.out.substr(0, 4000) << r.err.substr(0, 4000);
    bool found = false;
    for (const std::string& l : r.lines)
        found = found || matches(l, h.expect);
    EXPECT_TRUE(found) << "no line matches " << h.expect << " in\n"
                       << r.out.substr(0, 4000) << r.err.substr(0, 4000);
    if (h.alone) {
        EXPECT_EQ(r.lines, std::vector<std::string>{h.expect.substr(1)}) << r.out.substr(0, 4000);
        EXPECT_EQ(r.err, "");
    }
    struct stat st;
    EXPECT_NE(stat(nodb.c_str(), &st), 0) << "a refused command line created a database";
}

static const std::string range = "=Valid range for test cases is between 1 and 22.";
static const std::string toomany = "=ERROR: No more than 500 threads total may be specified.";
static const std::string timing = "The tests took [0-9.]+ seconds to complete\\.";
static const std::string path70000 = "/tmp/" + std::string(70000 - 5, 'p');
static const std::string pathlimit = "ERROR: rc = 1 during \"connect\"";

static std::vector<std::string> casemany(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) {
        v.push_back("txclash1");
        v.push_back("1");
    }
    v.push_back("@DB");
    return v;
}

// The exact refusals of an argument in a case-name or a count place.
static std::string notname(const std::string& shown) {
    return "=Error:\t\"" + shown +
           "\" is not a case name: expected txclash followed by a case number, txclash1 to "
           "txclash22.";
}
static std::string notcount(const std::string& shown, const std::string& name = "txclash1") {
    return "=Error:\t\"" + shown + "\" is not a thread count for " + name +
           ": expected a whole number in decimal digits.";
}

// A command line refused before anything else is printed, with line as all its output.
static Hostile refusedalone(const char* name, const std::vector<std::string>& args,
                            const std::string& line) {
    return Hostile{name, &txclashbin, args, 1, line, true};
}
static Hostile refusedname(const char* name, const std::string& arg, const std::string& shown) {
    return refusedalone(name, {arg, "1", "@NODB"}, notname(shown));
}
static Hostile refusedcount(const char* name, const std::string& arg, const std::string& shown) {
    return refusedalone(name, {"txclash1", arg, "@NODB"}, notcount(shown));
}

INSTANTIATE_TEST_SUITE_P(
    Txclash, HostileCommandLine,
    ::testing::Values(
        Hostile{"oneempty",
                &txclashbin,
                {""},
                1,
                "Usage:\t.* txclash\\[1-22\\] #threads \\.\\.\\. <db\\.fdb>"},
        refusedalone("twoempty", {"", ""}, notname("")),
        refusedalone("twowords", {"a", "b"}, notname("a")),
        refusedalone("wordanddb", {"foo", "@NODB"}, notname("foo")),
        refusedname("typo", "txclsh1", "txclsh1"), refusedname("prefixonly", "txclash", "txclash"),
        refusedname("negativecase", "txclash-1", "txclash-1"),
        refusedname("signedcase", "txclash+1", "txclash+1"),
        refusedname("spacedcase", "txclash 2", "txclash 2"),
        refusedname("suffixedcase", "txclash1x", "txclash1x"),
        refusedname("nonasciicase", "txclash\xff\xfe", "txclash\xff\xfe"),
        refusedname("nonasciiname", "\xc3\xa9txclash1", "\xc3\xa9txclash1"),
        refusedname("longname", std::string(100000, 'x'), std::string(64, 'x') + "..."),
        refusedalone(
            "uppercase", {"TXCLASH1", "1", "@NODB"},
            "=Error:\t\"TXCLASH1\" is not a case name: case names are lower case (txclash1)."),
        refusedalone("leadingzero", {"txclash01", "1", "@NODB"},
                     "=Error:\t\"txclash01\" is not a case name: case numbers have no leading "
                     "zeros (txclash1)."),
        refusedalone("zeropaddedcase", {"txclash" + std::string(100000, '0') + "1", "1", "@NODB"},
                     "=Error:\t\"txclash" + std::string(57, '0') +
                         "...\" is not a case name: case numbers have no leading zeros "
                         "(txclash1)."),
        // A count in a case-name place: the pairs are out of step.
        refusedalone("outofstep", {"txclash1", "1", "2", "@NODB"}, notname("2")),
        refusedalone("hugecase", {"txclash99999999999999999999", "1", "@NODB"}, range),
        refusedalone("wrappingcase", {"txclash4294967297", "1", "@NODB"}, range),
        refusedalone("zerocase", {"txclash0", "1", "@NODB"}, range),
        refusedalone("pastlastcase", {"txclash23", "1", "@NODB"}, range),
        refusedalone("secondzerocase", {"txclash1", "1", "txclash0", "1", "@NODB"}, range),
        refusedalone("longdigitcase", {"txclash1" + std::string(100000, '0'), "1", "@NODB"}, range),
        // Huge counts are counts: refused as more than 500 threads, before the summary.
        Hostile{
            "hugecount", &txclashbin, {"txclash1", "99999999999999999999", "@NODB"}, 1, toomany},
        Hostile{"wrappingcount", &txclashbin, {"txclash1", "4294967297", "@NODB"}, 1, toomany},
        Hostile{"everycaseatmax",
                &txclashbin,
                {"txclash1", "2147483647", "txclash2", "2147483647", "txclash3", "2147483647",
                 "txclash4", "2147483647", "@NODB"},
                1,
                toomany},
        refusedcount("wordcount", "two", "two"), refusedcount("emptycount", "", ""),
        refusedcount("trailingjunkcount", "1x", "1x"), refusedcount("spacedcount", " 1", " 1"),
        refusedcount("signedcount", "+1", "+1"), refusedcount("negativecount", "-1", "-1"),
        refusedcount("negativetwo", "-2", "-2"), refusedcount("negativezero", "-0", "-0"),
        refusedcount("hugenegativecount", "-99999999999999999999", "-99999999999999999999"),
        refusedcount("longcount", std::string(100000, 'z'), std::string(64, 'z') + "..."),
        refusedalone("secondcount", {"txclash1", "1", "txclash2", "one", "@NODB"},
                     notcount("one", "txclash2")),
        refusedalone("countforgotten", {"txclash15", "@NODB"},
                     "=Error:\tNo thread count follows txclash15."),
        refusedalone("countlast", {"txclash1", "1", "txclash2"},
                     "=Error:\tNo thread count follows txclash2."),
        refusedalone("lastoutofrange", {"txclash1", "1", "txclash99"}, range),
        // The database forgotten: the last argument is a count.
        refusedalone("databaseforgotten", {"txclash1", "1"},
                     "=Error:\tNo database path follows the thread count 1 of txclash1: the last "
                     "argument is the database."),
        refusedalone("databaseforgottenlater", {"txclash1", "1", "txclash2", "4"},
                     "=Error:\tNo database path follows the thread count 4 of txclash2: the last "
                     "argument is the database."),
        // Database names that begin like a case name are database names.
        Hostile{"dbnamedtxclash",
                &txclashbin,
                {"txclash1", "1", "txclash2", "1", "@DB:txclash.fdb"},
                0,
                "=TXCLASH2 thread 1 done"},
        Hostile{"dbnamedlikeacase",
                &txclashbin,
                {"txclash1", "1", "@DB:txclash1.fdb"},
                0,
                "=TXCLASH1 thread 0 done"},
        // No thread ran: untested.
        Hostile{"zerocount", &txclashbin, {"txclash1", "0", "@DB"}, 3, "=0 threads initialized"},
        Hostile{"repeatedcase", &txclashbin, casemany(300), 0, "1 threads initialized"},
        Hostile{"emptypath", &txclashbin, {"txclash1", "1", ""}, 1, pathlimit},
        Hostile{"path70000", &txclashbin, {"txclash1", "1", path70000}, 1, pathlimit},
        Hostile{"path65535",
                &txclashbin,
                {"txclash1", "1", "/tmp/" + std::string(65530, 'p')},
                1,
                pathlimit}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// A refused command line prints its one line and nothing else, before anything is prepared.
TEST(StrictCommandLine, RefusalPrintsOnlyItsLine) {
    std::string db = freshdb("untouched.fdb");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"txclsh1", "1", db},
                                                 {"TXCLASH1", "1", db},
                                                 {"txclash1", "two", db},
                                                 {"txclash15", db},
                                                 {"txclash1", "1", "txclash15", "1x", db}}) {
        std::vector<std::string> argv = {txclashbin};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = runprog(argv, {}, 60);
        EXPECT_EQ(r.exitcode, 1) << r.out;
        EXPECT_EQ(r.lines.size(), 1u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relations where rdb$system_flag = 0"), "0");
}

// Counts that are all zero prepare the tables, as asked, and say that no worker will run: the
// run tested nothing (exit 3).
TEST(StrictCommandLine, AllZeroCountsSayNoWorkerRuns) {
    std::string db = freshdb("zero.fdb");
    RunResult r = runprog({txclashbin, "txclash1", "0", "txclash2", "0", db}, {}, 60);
    EXPECT_EQ(r.exitcode, 3) << r.out << r.err;
    EXPECT_EQ(r.err, "Warning:\tevery thread count is 0: the tables are prepared, no worker will "
                     "run.\n");
    EXPECT_EQ(countlines(r.lines, "Started 0 threads ..."), 1) << r.out;
    EXPECT_EQ(sqlvalue(db, "select count(*) from tt"), "50");
}

static const std::string solofatal =
    "ERROR: rc = 1 during \"threadfn connect\" on table x0 thread 0\\.";

INSTANTIATE_TEST_SUITE_P(
    Solotab, HostileCommandLine,
    ::testing::Values(
        Hostile{"noargument", &solotabbin, {}, 1, "Usage:\t.* <full-path-to-database-file\\.ext>"},
        Hostile{"emptypath", &solotabbin, {""}, 1, solofatal},
        Hostile{"nonasciipath", &solotabbin, {"\xff\xfe/x.fdb"}, 1, solofatal},
        Hostile{"path70000", &solotabbin, {path70000}, 1, solofatal},
        Hostile{"extraarguments",
                &solotabbin,
                {"@DB", "", std::string(100000, 'x')},
                0,
                "100000 rows selected from each of 16 tables in [0-9.]+ seconds\\."}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

static const std::string rangefatal = "ERROR: rc = 1 during \"connect\" on table x0 thread 0\\.";

static Hostile badcount(const char* name, const std::string& count) {
    return Hostile{name,
                   &rangesharebin,
                   {"@NODB", count},
                   1,
                   "=Error:\tInvalid number of threads specified " + count};
}

INSTANTIATE_TEST_SUITE_P(
    Rangeshare, HostileCommandLine,
    ::testing::Values(
        Hostile{"pathonly",
                &rangesharebin,
                {"@NODB"},
                1,
                "Usage:\t.* <full-path-to-database-file\\.ext> <num threads>"},
        badcount("emptycount", ""), badcount("zero", "0"), badcount("sixtyfive", "65"),
        badcount("negative", "-1"), badcount("word", "many"), badcount("nonascii", "\xff"),
        badcount("huge", "99999999999999999999"), badcount("wrapping", "4294967297"),
        badcount("wrappingnegative", "-4294967295"), badcount("long", std::string(100000, '9')),
        Hostile{"emptypath", &rangesharebin, {"", "1"}, 1, rangefatal},
        Hostile{"path70000", &rangesharebin, {path70000, "1"}, 1, rangefatal},
        Hostile{"leadingzero",
                &rangesharebin,
                {"@DB", "02"},
                0,
                "1000 rows inserted and 2 threads each selected 500 rows in [0-9.]+ seconds\\."}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// A path longer than the attach call's 16-bit length is refused, not cut: cut to its first
// bytes this one would name another, existing database.
TEST(LongPath, IsRefusedRatherThanCutToAnotherDatabase) {
    std::string real = freshdb("real.fdb");
    std::string dir = real.substr(0, real.rfind('/'));
    // Slashes pad the path to the length that wraps round; the rest never reaches the client.
    std::string cut = dir + std::string(200 - dir.size() - 9, '/') + "/real.fdb";
    ASSERT_EQ(cut.size(), 200u);
    std::string path = cut + std::string(65536, '/');
    RunResult r = runprog({txclashbin, "txclash1", "1", path}, {}, 60);
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, "ERROR: rc = 1 during \"connect\""), 1) << r.out;
    EXPECT_NE(r.err.find("the database path is longer than 65535 bytes"), std::string::npos)
        << r.err;
    EXPECT_TRUE(sqlrows(real, "select rdb$relation_name from rdb$relations where "
                              "rdb$relation_name = 'TT'")
                    .empty())
        << "the run wrote into " << real;
}

struct BadSetting {
    const char* name;
    std::vector<std::string> env;
    bool server;      // the database goes through the loopback server
    std::string line; // the line the programs print (txclash's form for attach failures)
};

static std::string progressline(const std::string& v) {
    return "Error:\tDBTEST_PROGRESS is \"" + v +
           "\"; it must be a number of seconds from 0.001 to 86400, or 0 for none.";
}

class HostileSettings : public ::testing::TestWithParam<BadSetting> {};

// Each program gives its answer, exit 1, and no output carries the password.
TEST_P(HostileSettings, AreRefusedWithoutShowingThePassword) {
    const BadSetting& s = GetParam();
    SKIP_WITHOUT_SERVER_IF(s.server);
    std::string db = freshdb("settings.fdb", s.server);
    std::vector<std::string> secrets;
    for (const std::string& kv : s.env)
        if (kv.rfind("DBTEST_PASSWORD=", 0) == 0 && kv.size() > 16)
            secrets.push_back(kv.substr(16));
    if (getenv("DBTEST_PASSWORD") && *getenv("DBTEST_PASSWORD"))
        secrets.push_back(getenv("DBTEST_PASSWORD"));
    struct Prog {
        const char* bin;
        std::vector<std::string> args;
        std::string attachline;
    };
    std::vector<Prog> progs = {
        {txclashbin, {"txclash1", "1", db}, "ERROR: rc = 1 during \"connect\""},
        {solotabbin, {db}, "ERROR: rc = 1 during \"threadfn connect\" on table x0 thread 0."},
        {rangesharebin, {db, "2"}, "ERROR: rc = 1 during \"connect\" on table x0 thread 0."},
    };
    for (const Prog& p : progs) {
        SCOPED_TRACE(p.bin);
        std::vector<std::string> argv = {p.bin};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        RunResult r = runprog(argv, s.env, 60);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
        std::string want = s.line.empty() ? p.attachline : s.line;
        EXPECT_EQ(countlines(r.lines, want), 1) << r.out << r.err;
        for (const std::string& secret : secrets) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << "password in standard output";
            EXPECT_EQ(r.err.find(secret), std::string::npos) << "password in standard error";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileSettings,
    ::testing::Values(
        BadSetting{"longuser",
                   {"DBTEST_USER=" + std::string(256, 'u')},
                   false,
                   "Error:\tDBTEST_USER is 256 bytes long; at most 255 fit the attach block."},
        BadSetting{"longpassword",
                   {"DBTEST_PASSWORD=" + repeat("s3cr3t-", 40)},
                   false,
                   "Error:\tDBTEST_PASSWORD is too long; with DBTEST_USER at most 239 bytes fit "
                   "the attach block."},
        BadSetting{
            "togethertoolong",
            {"DBTEST_USER=" + std::string(100, 'u'), "DBTEST_PASSWORD=" + repeat("hush-", 40)},
            false,
            "Error:\tDBTEST_PASSWORD is too long; with DBTEST_USER at most 145 bytes fit "
            "the attach block."},
        BadSetting{"emptyuser", {"DBTEST_USER="}, true, ""},
        BadSetting{"nonasciiuser", {"DBTEST_USER=\xc3\xa9\xff"}, true, ""},
        BadSetting{"emptypassword", {"DBTEST_PASSWORD="}, true, ""},
        BadSetting{"nonasciipassword", {"DBTEST_PASSWORD=p\xc3\xa9\xff-secret"}, true, ""},
        // The progress interval is a positive number of seconds or 0 (none), nothing else.
        BadSetting{"negativeprogress", {"DBTEST_PROGRESS=-1"}, false, progressline("-1")},
        BadSetting{"wordprogress", {"DBTEST_PROGRESS=often"}, false, progressline("often")},
        BadSetting{"junkprogress", {"DBTEST_PROGRESS=1s"}, false, progressline("1s")},
        BadSetting{"nanprogress", {"DBTEST_PROGRESS=nan"}, false, progressline("nan")},
        BadSetting{"infiniteprogress", {"DBTEST_PROGRESS=inf"}, false, progressline("inf")},
        BadSetting{"tinyprogress", {"DBTEST_PROGRESS=0.0001"}, false, progressline("0.0001")}),
    [](const ::testing::TestParamInfo<BadSetting>& info) { return std::string(info.param.name); });
