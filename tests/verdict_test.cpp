// The verdict a run ends with, against the real engine: findings judged against the level that
// ran, families that share tables, and runs that tested nothing. (A stray row under snapshot,
// broken with exit 2: Case56.PhantomRowIsCountedAsBroken.)
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fstream>

struct VerdictRow {
    const char* name;
    std::vector<std::string> sql;  // run on the fresh database first
    std::vector<std::string> args; // the database is added last
    std::vector<std::string> env;
    const char* verdict;
    int exitcode;
};

class Verdicts : public ::testing::TestWithParam<VerdictRow> {};

// The line a run ends with, as its report has the verdict and the findings: "verdict: pass
// (phantom: 67, allowed at read_committed)"; detail when there is no finding.
static std::string verdictline(const nlohmann::json& report, const std::string& detail) {
    std::string found;
    for (const nlohmann::json& f : report["findings"]) {
        found += found.empty() ? "" : "; ";
        found += std::string(f["kind"]) + ": " + std::to_string(f["count"].get<long long>());
        if (!f["promised"].get<bool>())
            found += ", allowed at " + std::string(report["settings"]["isolation"]);
    }
    if (!detail.empty())
        found = found.empty() ? detail : detail + "; " + found;
    return "verdict: " + std::string(report["verdict"]) + (found.empty() ? "" : " (" + found + ")");
}

TEST_P(Verdicts, FollowWhatTheLevelPromises) {
    const VerdictRow& row = GetParam();
    std::vector<std::string> args = row.args;
    std::string db = freshdb(std::string(row.name) + ".fdb");
    if (!row.sql.empty())
        sqlexec(db, row.sql);
    args.push_back(db);
    std::vector<std::string> env = quickdeadlocks();
    env.insert(env.end(), row.env.begin(), row.env.end());
    Contended c = runcontended(args, env);
    ASSERT_TRUE(c.complete) << c.run.out.substr(0, 2000);
    EXPECT_EQ(c.report["verdict"], row.verdict) << c.report["findings"].dump();
    EXPECT_EQ(c.run.exitcode, row.exitcode);
    // The verdict in words ends the output, naming what the level allows as allowed.
    EXPECT_EQ(c.run.verdict, verdictline(c.report, row.exitcode == 3 ? "it tested nothing" : ""));
    if (std::string(row.name) == "rcphantoms" && !c.report["findings"].empty()) {
        EXPECT_NE(c.run.verdict.find("allowed at read_committed"), std::string::npos);
    }
    // Whatever the engine let happen, nothing the level allows is held against it.
    EXPECT_EQ(c.promised, 0) << c.report["findings"].dump();
    for (const nlohmann::json& f : c.report["findings"])
        EXPECT_EQ(f["promised"], false) << f.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Verdicts,
    ::testing::Values(
        // A CHECK constraint refuses every update of case 1: nothing was tested.
        VerdictRow{"checktt",
                   {"create table tt (dollars numeric(4) check (dollars <= 500), anum numeric(4))"},
                   {"txclash1", "1"},
                   {},
                   "untested",
                   3},
        // Phantoms are allowed at read committed: printed, listed with promised false, a pass.
        VerdictRow{"rcphantoms",
                   {},
                   {"txclash5", "1", "txclash6", "4"},
                   {"DBTEST_ISOLATION=read_committed"},
                   "pass",
                   0},
        // Case 11 changes AA under case 6's walks: their blocks of five are not judged.
        VerdictRow{"sixeleven", {}, {"txclash6", "1", "txclash11", "1"}, {}, "pass", 0},
        // Every count 0: the tables are prepared, nothing is tested.
        VerdictRow{"nothreads", {}, {"txclash1", "0", "txclash2", "0"}, {}, "untested", 3}),
    [](const ::testing::TestParamInfo<VerdictRow>& info) { return info.param.name; });

TEST(Verdicts, SharedTablesAreListedAsSkipped) {
    std::string db = freshdb("shared.fdb");
    Contended c = runcontended({"txclash6", "1", "txclash11", "1", db}, quickdeadlocks());
    ASSERT_TRUE(c.complete);
    bool listed = false;
    for (const nlohmann::json& s : c.report["audits_skipped"])
        listed = listed ||
                 (s["family"] == "5/6" && s["what"] == "case 6's walks of AA in blocks of five" &&
                  s["why"] == "also written by cases 11/12");
    EXPECT_TRUE(listed) << c.report["audits_skipped"].dump();
    EXPECT_NE(c.run.out.find("audit: cases 5/6: case 6's walks of AA in blocks of five skipped: "
                             "also written by cases 11/12\n"),
              std::string::npos);
}

TEST(Verdicts, ListNamesEveryFamilyOnce) {
    RunResult r = runprog({txclashbin, "--list", "--json"});
    ASSERT_EQ(r.exitcode, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    std::vector<std::string> families;
    for (const nlohmann::json& f : j["families"])
        families.push_back(f["family"]);
    EXPECT_EQ(families, (std::vector<std::string>{"1/2", "3/4", "5/6", "7/8", "9", "11/12", "13/14",
                                                  "15/16", "17/18", "19", "21/22"}));
    // Read committed does not promise against phantoms; snapshot does, on both versions.
    for (const nlohmann::json& p : j["promises"]) {
        if (p["kind"] != "phantom")
            continue;
        for (const char* v : {"3", "4"})
            EXPECT_EQ(p["levels"][v], (nlohmann::json{"snapshot", "consistency"}));
    }
    RunResult text = runprog({txclashbin, "--list"});
    EXPECT_EQ(text.exitcode, 0);
    EXPECT_EQ(text.lines.at(2), "5/6: cases txclash5 txclash6; writes AA; provokes "
                                "update_conflict_or_deadlock lock_conflict lock_timeout; tests "
                                "phantom rows_affected end_state rollback_failed");
}
