// Every case family in one run, on a database prepared for cases 17 and 18, embedded and through
// the loopback server. The families share table names, so the later initialisers decide TT, AA,
// BB and TTT and the cases see each other's rows: a broken-expectation line may appear (exit 2);
// the exit code, the report and the output must agree, and a complete run has every done line.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>

static void runallfamilies(bool server) {
    SKIP_WITHOUT_SERVER_IF(server);
    std::string db = freshdb("all.fdb", server);
    RunResult prep = runprog({prep17or18bin, db});
    ASSERT_EQ(prep.exitcode, 0) << prep.out << prep.err;

    // Every case txclash lists, one thread each; cases 1 and 2 two each.
    RunResult list = runprog({txclashbin, "--list", "--json"});
    ASSERT_EQ(list.exitcode, 0) << list.err;
    std::vector<std::string> args;
    std::vector<int> counts(23);
    int threads = 0;
    nlohmann::json listed = nlohmann::json::parse(list.out);
    for (const nlohmann::json& f : listed["families"]) {
        for (const nlohmann::json& name : f["cases"]) {
            std::string c = name;
            int n = std::stoi(c.substr(std::string("txclash").size()));
            ASSERT_LT(n, (int)counts.size()) << c;
            counts[n] = n <= 2 ? 2 : 1;
            threads += counts[n];
            args.push_back(c);
            args.push_back(std::to_string(counts[n]));
        }
    }
    args.push_back(db);
    Contended all = runcontended(args, server ? std::vector<std::string>{} : quickdeadlocks(), 400);
    const RunResult& r = all.run;

    std::vector<std::string> want = txclashsummary(counts);
    want.push_back(std::to_string(threads) + " threads initialized");
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + want.size()), want);
    // The initialisers' banners, in their fixed order.
    std::vector<std::string> banners = {
        "initializing tables for txclash1/2",   "Initial values for tables AA/BB",
        "initializing tables for txclash5/6",   "initializing tables for txclash7/8",
        "initializing tables for txclash9",     "initializing tables for txclash11/12",
        "initializing tables for txclash13/14", "initializing tables for txclash15/16",
        "initializing tables for txclash19",    "initializing tables for txclash21/22"};
    size_t at = 0;
    for (const std::string& b : banners) {
        bool found = false;
        for (; at < r.lines.size() && !found; at++)
            found = r.lines[at].find(b) != std::string::npos;
        EXPECT_TRUE(found) << b << " missing or out of order";
    }
    if (!all.complete)
        return;
    // Cases 15 and 16 own TT after the last initialiser: their 200 rows are all there.
    enginefinding(r.out.find("expected 200 rows") == std::string::npos, "rows of TT were lost");
    enginefinding(sqlvalue(db, "select count(*) from fsk_alert") == "204",
                  "fsk_alert does not hold one row per iteration");
}

TEST(AllFamilies, CompleteTogetherEmbedded) {
    runallfamilies(false);
}
TEST(AllFamilies, CompleteTogetherOverTheLoopbackServer) {
    runallfamilies(true);
}
