// DBTEST_API: solotab and rangeshare through the ISC calls and through the object-oriented
// interfaces must be the same program to anyone reading their output, reports and databases.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

using nlohmann::json;
typedef std::vector<std::vector<std::string>> Rows;

static json readjson(const std::string& path) {
    std::ifstream in(path);
    json j = json::parse(in, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << ": " << readfile(path);
    return j;
}

// The timing lines' seconds as "S", so that two runs compare line by line.
static std::vector<std::string> untimed(const std::vector<std::string>& lines) {
    static const std::regex seconds(" in [0-9]+\\.[0-9]{6} seconds\\.$");
    std::vector<std::string> v;
    for (const std::string& l : lines)
        v.push_back(std::regex_replace(l, seconds, " in S seconds."));
    return v;
}

// The report without what timing decides and without the path's own name.
static json comparable(json j) {
    j.erase("elapsed_seconds");
    j["settings"].erase("api");
    for (json& c : j["cases"])
        c.erase("elapsed_seconds");
    return j;
}

struct PathRow {
    const char* name;
    const char* const* bin;
    std::vector<std::string> args; // "@DB" is the database
    bool server;
    const char* rows; // the query whose rows both runs must leave
};

static std::vector<std::string> argv(const PathRow& p, const std::string& db) {
    std::vector<std::string> v = {*p.bin};
    for (const std::string& a : p.args)
        v.push_back(a == "@DB" ? db : a);
    return v;
}

class BothPaths : public ::testing::TestWithParam<PathRow> {};

TEST_P(BothPaths, GiveTheSameOutputRowsAndReport) {
    const PathRow& p = GetParam();
    SKIP_WITHOUT_SERVER_IF(p.server);
    std::string db = freshdb("paths.fdb", p.server);
    std::string dir = testdir();
    RunResult runs[2];
    json reports[2];
    Rows rows[2];
    const char* apis[2] = {"isc", "oo"};
    for (int i = 0; i < 2; i++) {
        std::string report = dir + "/" + apis[i] + ".json";
        runs[i] =
            runprog(argv(p, db), {std::string("DBTEST_API=") + apis[i], "DBTEST_REPORT=" + report});
        ASSERT_EQ(runs[i].exitcode, 0) << apis[i] << "\n" << runs[i].out << runs[i].err;
        EXPECT_EQ(runs[i].err, "") << apis[i];
        reports[i] = readjson(report);
        EXPECT_EQ(reports[i]["settings"]["api"], apis[i]);
        rows[i] = sqlrows(db, p.rows);
    }
    EXPECT_EQ(untimed(runs[1].lines), untimed(runs[0].lines));
    EXPECT_EQ(comparable(reports[1]), comparable(reports[0]));
    EXPECT_GT(reports[1]["totals"]["rows"].get<long long>(), 0);
    EXPECT_EQ(rows[1], rows[0]);
    EXPECT_FALSE(rows[0].empty());
}

static const char solorows[] = "select intcol, dblcol, charcol, vcharcol from x0 order by intcol";

INSTANTIATE_TEST_SUITE_P(
    Programs, BothPaths,
    ::testing::Values(PathRow{"solotab", &solotabbin, {"@DB"}, false, solorows},
                      PathRow{"solotabserver", &solotabbin, {"@DB"}, true, solorows},
                      PathRow{"rangeshare", &rangesharebin, {"@DB", "8"}, false, solorows},
                      PathRow{"rangeshareserver", &rangesharebin, {"@DB", "8"}, true, solorows}),
    [](const ::testing::TestParamInfo<PathRow>& info) { return std::string(info.param.name); });

enum Refusal { MissingFile, WrongPassword, NoServer };

struct RefusalRow {
    const char* name;
    Refusal refusal;
    const char* describes; // a text of the client library's description, as a pattern
};

class BothPathsRefuse : public ::testing::TestWithParam<RefusalRow> {};

// The same fatal report, the same description and the same exit code, from either path.
TEST_P(BothPathsRefuse, WithTheSameReportAndExitCode) {
    const RefusalRow& r = GetParam();
    std::string dir = testdir();
    std::string db;
    std::vector<std::string> env;
    switch (r.refusal) {
    case MissingFile:
        db = dir + "/nosuchdir/x.fdb";
        break;
    case WrongPassword:
        SKIP_WITHOUT_SERVER_IF(true);
        db = freshdb("wrongpw.fdb", true);
        env.push_back("DBTEST_PASSWORD=not-the-password");
        break;
    case NoServer:
        // Port 1 on loopback: nothing listens there.
        db = "127.0.0.1/1:" + dir + "/x.fdb";
        break;
    }
    const PathRow programs[] = {{"solotab", &solotabbin, {"@DB"}, false, ""},
                                {"rangeshare", &rangesharebin, {"@DB", "4"}, false, ""}};
    for (const PathRow& p : programs) {
        SCOPED_TRACE(p.name);
        RunResult runs[2];
        const char* apis[2] = {"isc", "oo"};
        for (int i = 0; i < 2; i++) {
            std::vector<std::string> e = env;
            e.push_back(std::string("DBTEST_API=") + apis[i]);
            runs[i] = runprog(argv(p, db), e, 60);
            EXPECT_EQ(runs[i].exitcode, 1) << apis[i] << "\n" << runs[i].out << runs[i].err;
            EXPECT_EQ(
                countlines(runs[i].lines,
                           "ERROR: rc = 1 during \"" +
                               std::string(*p.bin == solotabbin ? "threadfn connect" : "connect") +
                               "\" on table x0 thread 0."),
                1)
                << runs[i].out;
        }
        EXPECT_EQ(runs[1].out, runs[0].out);
        EXPECT_EQ(runs[1].err, runs[0].err);
        if (*p.bin == rangesharebin) {
            EXPECT_TRUE(std::regex_search(runs[1].err, std::regex(r.describes))) << runs[1].err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, BothPathsRefuse,
    ::testing::Values(RefusalRow{"missingfile", MissingFile, "No such file or directory"},
                      RefusalRow{"wrongpassword", WrongPassword,
                                 "user name and password are not defined"},
                      RefusalRow{"noserver", NoServer, "Failed to establish a connection"}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

// An unknown path is refused before any attach: nothing but the line, and a report of the
// refusal in place of the earlier one.
TEST(ApiSetting, AnUnknownValueIsRefusedBeforeTheFirstAttach) {
    std::string dir = testdir();
    std::string report = dir + "/r.json";
    std::ofstream(report) << "left by an earlier run";
    const std::vector<std::vector<std::string>> runs = {{solotabbin, dir + "/none/x.fdb"},
                                                        {rangesharebin, dir + "/none/x.fdb", "2"}};
    for (const char* value : {"odbc", "OO", "isc "}) {
        for (const std::vector<std::string>& a : runs) {
            SCOPED_TRACE(a[0] + " " + value);
            RunResult r =
                runprog(a, {std::string("DBTEST_API=") + value, "DBTEST_REPORT=" + report});
            EXPECT_EQ(r.exitcode, 1);
            EXPECT_EQ(r.lines,
                      (std::vector<std::string>{"Error:\tDBTEST_API is \"" + std::string(value) +
                                                "\"; valid values are isc, oo."}));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(readjson(report)["refused"], r.lines.empty() ? "" : r.lines[0]);
            EXPECT_EQ(readjson(report)["complete"], false);
        }
    }
}

// An empty value is the default; txclash always makes the ISC calls and says so in its report.
TEST(ApiSetting, EmptyIsTheIscPathAndTxclashReadsNoSetting) {
    std::string db = freshdb("api.fdb");
    std::string report = testdir() + "/r.json";
    RunResult r = runprog({rangesharebin, db, "1"}, {"DBTEST_API=", "DBTEST_REPORT=" + report});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(readjson(report)["settings"]["api"], "isc");
    r = runprog({txclashbin, "txclash1", "1", db}, {"DBTEST_API=odbc", "DBTEST_REPORT=" + report});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(readjson(report)["settings"]["api"], "isc");
}
