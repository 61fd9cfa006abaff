// skipqueue: refused on engines without SKIP LOCKED; on 5.0 and later one worker tests nothing
// (exit 3), and a contended run's verdict agrees with its exit status and with the table.
#include "testutil.h"

#include <gtest/gtest.h>

#include <regex>

static const char* skipqueuebin = SKIPQUEUE_BIN;

TEST(Skipqueue, RefusedBeforeFiveAndUntestedWithOneWorker) {
    std::string db = freshdb("queue.fdb");
    int major = enginemajor(db);
    RunResult r =
        runprog({skipqueuebin, "--workers", "1", "--jobs", "20", db}, quickdeadlocks(), 60);
    if (major < 5) {
        EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
        ASSERT_EQ(r.lines.size(), 1u) << r.out;
        EXPECT_TRUE(std::regex_match(r.lines[0],
                                     std::regex("Error:\tSKIP LOCKED needs Firebird 5.0 or later; "
                                                "this engine is [34][.][0-9.]+[.]")))
            << r.lines[0];
        EXPECT_EQ(sqlvalue(db, "select count(*) from rdb$relations where rdb$relation_name = "
                               "'SQ_JOBS'"),
                  "0");
        return;
    }
    EXPECT_EQ(r.exitcode, 3) << r.out << r.err;
    EXPECT_EQ(r.lines.back(), "skipqueue: UNTESTED: no two workers held jobs at once, so no take "
                              "had a lock to skip; exit 3");
    EXPECT_EQ(sqlvalue(db, "select count(*) from sq_jobs where taken_by = 1"), "20");
}

// Under contention the engine decides whether a promise breaks; the verdict must say what the
// exit status says, and a pass must match the table: every job taken once, by a worker that ran.
TEST(Skipqueue, VerdictAgreesWithTheExitAndTheTable) {
    std::string db = freshdb("contended.fdb");
    if (enginemajor(db) < 5)
        GTEST_SKIP() << "SKIP LOCKED needs Firebird 5.0";
    for (const char* form : {"cursor", "select", "update"}) {
        SCOPED_TRACE(form);
        RunResult r = runprog({skipqueuebin, "--workers", "6", "--jobs", "120", "--form", form, db},
                              quickdeadlocks(), 120);
        ASSERT_FALSE(r.lines.empty()) << r.err;
        const std::string& last = r.lines.back();
        if (r.exitcode == 0) {
            EXPECT_EQ(last, "skipqueue: PASS: every one of 120 jobs taken exactly once, none lost, "
                            "none skipped while unlocked; exit 0");
            EXPECT_EQ(sqlvalue(db, "select count(*) from sq_jobs where taken_by between 1 and 6 "
                                   "and taken_tx is not null"),
                      "120");
        } else {
            EXPECT_EQ(r.exitcode, 2) << r.out << r.err;
            EXPECT_TRUE(std::regex_match(
                last, std::regex("skipqueue: BROKEN: [1-9][0-9]* broken promises of SKIP "
                                 "LOCKED's queue; exit 2")))
                << last;
            EXPECT_NE(r.out.find("skipqueue: broken: "), std::string::npos);
        }
        int took = 0;
        std::smatch m;
        for (const std::string& l : r.lines)
            if (std::regex_match(l, m, std::regex("worker [1-6]: took ([0-9]+) jobs, .*")))
                took += std::stoi(m[1]);
        if (r.exitcode == 0) {
            EXPECT_EQ(took, 120);
        }
    }
}
