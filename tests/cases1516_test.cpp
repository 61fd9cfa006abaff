// Cases 15 and 16: sequential key assignment, run against real databases.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

typedef std::vector<std::vector<std::string>> Rows;

// The lines after the start line: every done line once, the timing line, the empty line, then
// whatever the final check printed.
static void expecttail(const RunResult& r, const std::vector<std::string>& done,
                       const std::vector<std::string>& check) {
    size_t start = 0;
    while (start < r.lines.size() && r.lines[start].rfind("Started ", 0) != 0)
        start++;
    ASSERT_LT(start, r.lines.size()) << r.out;
    std::vector<std::string> tail(r.lines.begin() + start + 1, r.lines.end());
    ASSERT_EQ(tail.size(), done.size() + 2 + check.size()) << r.out;
    std::vector<std::string> gotdone(tail.begin(), tail.begin() + done.size());
    std::sort(gotdone.begin(), gotdone.end());
    std::vector<std::string> wantdone = done;
    std::sort(wantdone.begin(), wantdone.end());
    EXPECT_EQ(gotdone, wantdone);
    EXPECT_TRUE(istiming(tail[done.size()])) << tail[done.size()];
    EXPECT_EQ(tail[done.size() + 1], "");
    EXPECT_EQ(std::vector<std::string>(tail.begin() + done.size() + 2, tail.end()), check);
}

static void onethreadeach(const std::string& db) {
    RunResult r = runprog({txclashbin, "txclash15", "1", "txclash16", "1", db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(initlines(r), (std::vector<std::string>{"initializing tables for txclash15/16", ""}));
    expecttail(r, {"TXCLASH15 thread 0 done", "TXCLASH16 thread 1 done"}, {});
    EXPECT_EQ(sqlrows(db, "select dollars, count(*) from tt group by dollars order by dollars"),
              (Rows{{"9", "100"}, {"999", "100"}}));
}

TEST(Case1516, OneThreadEachLeavesTwoHundredRowsAndNoCheckLine) {
    onethreadeach(freshdb("c1516.fdb"));
}

// A DDL trigger gives every new TT a row trigger that refuses ANUM 50. A lone case-15 thread
// inserts 1 to 49, then every later iteration reads 49 and is refused and rolled back: the server
// kept every promise (the refusals are reported as such), so the final count is checked against
// the 49 committed inserts, not the 100 iterations, and no line calls it lost.
TEST(Case15, RefusedInsertsAreNotReportedAsLostRows) {
    std::string db = freshdb("lost.fdb");
    sqlexec(db, {"create exception refused 'refused'",
                 "create trigger addrefusal after create table as begin "
                 "if (rdb$get_context('DDL_TRIGGER', 'OBJECT_NAME') = 'TT') then "
                 "execute statement 'create trigger ttrefuse for tt before insert as begin "
                 "if (new.anum = 50) then exception refused; end'; end"});
    std::string report = testdir() + "/lost.json";
    RunResult r = runprog({txclashbin, "txclash15", "1", db}, {"DBTEST_REPORT=" + report});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    expecttail(r, {"TXCLASH15 thread 0 done"}, {});
    EXPECT_EQ(r.audit, std::vector<std::string>{auditclean(3)});
    // One status per refused insert, each rolled back.
    size_t refusals = 0;
    for (size_t at = 0; (at = r.err.find("TTREFUSE", at)) != std::string::npos; at++)
        refusals++;
    EXPECT_EQ(refusals, 51u) << r.err;
    EXPECT_EQ(r.out.find("ROLLBACK"), std::string::npos);
    EXPECT_EQ(sqlvalue(db, "select count(*) from tt"), "49");
    EXPECT_EQ(sqlvalue(db, "select max(anum) from tt"), "49");
    // The report counts the same: 49 commits, 51 refusals by the exception's code, each rolled
    // back, and the audit's count of TT agreeing with the commits.
    nlohmann::json j = nlohmann::json::parse(readfile(report));
    EXPECT_EQ(j["exit_code"], 0);
    const nlohmann::json& c = j["cases"][0];
    EXPECT_EQ(c["committed"], 49);
    EXPECT_EQ(c["rolled_back"], 51);
    EXPECT_EQ(c["refusals"]["other"], 51);
    EXPECT_EQ(c["refusals"]["other_codes"], (nlohmann::json{{"335544517", 51}}));
    EXPECT_EQ(c["broken"], 0);
    EXPECT_EQ(c["rows_affected"], (nlohmann::json{{"checked", 49}, {"failed", 0}}));
    ASSERT_EQ(j["audits"].size(), 3u);
    EXPECT_EQ(j["audits"][0], (nlohmann::json{{"family", "15/16"},
                                              {"what", "rows of TT"},
                                              {"expected", "49"},
                                              {"found", "49"},
                                              {"ok", true}}));
}

// Several threads of each case: overlapping transactions may pick the same key, but every
// insert commits, so the check (500 expected) stays silent.
static void severalthreads(const std::string& db) {
    Contended c = runcontended({"txclash16", "2", "txclash15", "3", db});
    const RunResult& r = c.run;
    if (!c.complete || c.broken > 0)
        return;
    EXPECT_EQ(r.err, "");
    expecttail(r, c.done, {});
    enginefinding(sqlrows(db, "select dollars, count(*) from tt group by dollars order by "
                              "dollars") == Rows{{"9", "300"}, {"999", "200"}},
                  "TT does not hold 300 rows of case 15 and 200 of case 16");
    EXPECT_EQ(sqlvalue(db, "select min(anum) from tt"), "1");
}

TEST(Case1516, SeveralThreadsLoseNoRow) {
    severalthreads(freshdb("many.fdb"));
}

TEST(Case1516, OverTheLoopbackServer) {
    SKIP_WITHOUT_SERVER_IF(true);
    onethreadeach(freshdb("srv.fdb", true));
    severalthreads(freshdb("srvmany.fdb", true));
}
