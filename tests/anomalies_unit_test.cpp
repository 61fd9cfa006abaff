// The verdicts of the anomaly tests on hand-made outcomes, and the expectations files; no server.
#include "anomalies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// An outcome in which every step ran and did nothing remarkable.
TestOutcome plain() {
    TestOutcome o;
    memset(&o, 0, sizeof o);
    for (StepOutcome& s : o.steps)
        s.ran = true;
    return o;
}

void rows(TestOutcome& o, int step, std::initializer_list<Pair> r) {
    StepOutcome& s = o.steps[step];
    s.nrows = 0;
    for (const Pair& p : r)
        s.rows[s.nrows++] = p;
}

void endrows(TestOutcome& o, std::initializer_list<Pair> r) {
    o.haveend = true;
    o.nend = 0;
    for (const Pair& p : r)
        o.end[o.nend++] = p;
}

void refuse(TestOutcome& o, int step, Refusal kind, bool blocked, bool updateconflict = false) {
    StepOutcome& s = o.steps[step];
    s.refused = true;
    s.kind = kind;
    s.blocked = blocked;
    s.updateconflict = updateconflict;
    s.code = 335544336;
    snprintf(s.message, sizeof s.message, "refused for the test");
}

// The steps of txn from step on are skipped, as after a refusal.
void skipfrom(TestOutcome& o, const AnomalyTest* t, int step) {
    int txn = t->steps[step].txn;
    for (int i = step + 1; i < t->nsteps; i++)
        if (t->steps[i].txn == txn)
            o.steps[i].skipped = true;
}

struct Case {
    const char* name;
    const char* test;
    std::function<void(TestOutcome&, const AnomalyTest*)> shape;
    const char* cell;
};

const Case cases[] = {
    {"P4 both commit", "P4",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 0, {{1, 10}});
         rows(o, 1, {{1, 10}});
     },
     "anomaly"},
    {"P4 second writer waits, then conflicts", "P4",
     [](TestOutcome& o, const AnomalyTest* t) {
         refuse(o, 3, RefusedConflict, true, true);
         skipfrom(o, t, 3);
     },
     "prevented (blocked, then update conflict)"},
    {"P4 a refused commit", "P4",
     [](TestOutcome& o, const AnomalyTest*) { refuse(o, 5, RefusedConflict, false, true); },
     "prevented (refused at commit)"},
    {"P4 a lock time-out", "P4",
     [](TestOutcome& o, const AnomalyTest* t) {
         refuse(o, 2, RefusedLockTimeout, true);
         skipfrom(o, t, 2);
     },
     "prevented (blocked, then lock time-out)"},
    {"G1a the aborted value seen", "G1a",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 1, {{1, 10}, {2, 20}});
         rows(o, 3, {{1, 101}, {2, 20}});
     },
     "anomaly"},
    {"G1a never seen", "G1a",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 1, {{1, 10}, {2, 20}});
         rows(o, 3, {{1, 10}, {2, 20}});
     },
     "prevented (the read did not see it)"},
    {"G1a the read waits for the writer", "G1a",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 1, {{1, 10}, {2, 20}});
         o.steps[1].blocked = true;
         rows(o, 3, {{1, 10}, {2, 20}});
     },
     "prevented (blocked, then the read did not see it)"},
    {"G1a a refused read is not a read", "G1a",
     [](TestOutcome& o, const AnomalyTest* t) {
         rows(o, 1, {{1, 101}});
         refuse(o, 1, RefusedConflict, false);
         skipfrom(o, t, 1);
     },
     "prevented (deadlock)"},
    {"G0 the writers mixed", "G0",
     [](TestOutcome& o, const AnomalyTest*) {
         endrows(o, {{1, 12}, {2, 21}});
     },
     "anomaly"},
    {"G0 the other mix", "G0",
     [](TestOutcome& o, const AnomalyTest*) {
         endrows(o, {{1, 11}, {2, 22}});
     },
     "anomaly"},
    {"G0 one writer after the other", "G0",
     [](TestOutcome& o, const AnomalyTest*) {
         endrows(o, {{1, 12}, {2, 22}});
     },
     "prevented (the end state is one writer's)"},
    {"OTV T1's state, then T2's", "OTV",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 4, {{1, 11}});
         rows(o, 6, {{2, 19}});
         rows(o, 8, {{1, 12}, {2, 18}});
     },
     "prevented (the reads showed one writer's state at a time)"},
    {"OTV T1's value after T2's", "OTV",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 4, {{1, 12}});
         rows(o, 6, {{2, 19}});
         rows(o, 8, {{1, 12}, {2, 18}});
     },
     "anomaly"},
    {"OTV one read mixes", "OTV",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 4, {{1, 11}});
         rows(o, 6, {{2, 19}});
         rows(o, 8, {{1, 11}, {2, 18}});
     },
     "anomaly"},
    {"PMP-write the row is still there", "PMP-write",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 3, {{1, 20}});
     },
     "anomaly"},
    {"PMP-write the delete conflicts", "PMP-write",
     [](TestOutcome& o, const AnomalyTest* t) {
         refuse(o, 1, RefusedConflict, true, true);
         skipfrom(o, t, 1);
     },
     "prevented (blocked, then update conflict)"},
    {"G-single-write the delete acts on a stale view", "G-single-write",
     [](TestOutcome& o, const AnomalyTest*) { o.steps[5].affected = 1; }, "anomaly"},
    {"G-single-write the delete sees the new value", "G-single-write",
     [](TestOutcome& o, const AnomalyTest*) { o.steps[5].affected = 0; },
     "prevented (the delete did not see it)"},
    // The writer that would have made the row stale never committed: deleting it is no anomaly.
    {"G-single-write the other writer timed out", "G-single-write",
     [](TestOutcome& o, const AnomalyTest* t) {
         refuse(o, 2, RefusedLockTimeout, true);
         skipfrom(o, t, 2);
         o.steps[5].affected = 1;
         o.steps[5].blocked = true;
     },
     "prevented (blocked, then lock time-out)"},
    {"G-single read skew", "G-single",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 0, {{1, 10}});
         rows(o, 5, {{2, 18}});
     },
     "anomaly"},
    {"G-single snapshot", "G-single",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 0, {{1, 10}});
         rows(o, 5, {{2, 20}});
     },
     "prevented (the read did not see it)"},
    {"G2-two-edges a cycle", "G2-two-edges",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 3, {{1, 10}, {2, 25}});
     },
     "anomaly"},
    {"G2-two-edges T3 did not see T2", "G2-two-edges",
     [](TestOutcome& o, const AnomalyTest*) {
         rows(o, 3, {{1, 10}, {2, 20}});
     },
     "prevented (no cycle: T3 did not see T2's write)"},
    {"G2-two-edges T2 timed out", "G2-two-edges",
     [](TestOutcome& o, const AnomalyTest* t) {
         refuse(o, 1, RefusedLockTimeout, true);
         skipfrom(o, t, 1);
         rows(o, 3, {{1, 10}, {2, 20}});
     },
     "prevented (blocked, then lock time-out)"},
    {"G2-item both commit", "G2-item", [](TestOutcome&, const AnomalyTest*) {}, "anomaly"},
    {"G2 a read conflict", "G2",
     [](TestOutcome& o, const AnomalyTest* t) {
         refuse(o, 1, RefusedConflict, false);
         o.steps[1].updateconflict = false;
         o.steps[1].readconflict = true;
         skipfrom(o, t, 1);
     },
     "prevented (read conflict)"},
    {"an unknown refusal is an error", "G1c",
     [](TestOutcome& o, const AnomalyTest*) { refuse(o, 2, RefusedOther, false); },
     "error (step 3: refused for the test)"},
    {"stuck beats everything", "G2-item",
     [](TestOutcome& o, const AnomalyTest*) {
         o.stuck = true;
         refuse(o, 2, RefusedOther, false);
     },
     "stuck"},
};

} // namespace

TEST(AnomalyVerdicts, OutcomeToVerdict) {
    for (const Case& c : cases) {
        const AnomalyTest* t = findtest(c.test);
        ASSERT_NE(t, nullptr) << c.test;
        TestOutcome o = plain();
        c.shape(o, t);
        Verdict v = judge(t, &o);
        char cell[512];
        celltext(&v, cell, sizeof cell);
        EXPECT_STREQ(cell, c.cell) << c.name;
    }
}

TEST(AnomalyVerdicts, EveryTestIsNamedOnceAndWellFormed) {
    const char* names[] = {"G0",
                           "G1a",
                           "G1b",
                           "G1c",
                           "OTV",
                           "PMP",
                           "PMP-write",
                           "P4",
                           "G-single",
                           "G-single-predicate",
                           "G-single-write",
                           "G2-item",
                           "G2",
                           "G2-two-edges"};
    ASSERT_EQ(nanomalytests, 14);
    for (int i = 0; i < nanomalytests; i++) {
        const AnomalyTest& t = anomalytests[i];
        EXPECT_STREQ(t.name, names[i]);
        EXPECT_GT(t.nsteps, 0);
        EXPECT_LE(t.nsteps, maxsteps);
        for (int c = 0; c < t.pred.nconds; c++) {
            int s = t.pred.conds[c].step;
            EXPECT_TRUE(s == endstate || (s >= 0 && s < t.nsteps)) << t.name;
        }
        for (int s = 0; s < t.nsteps; s++) {
            EXPECT_GE(t.steps[s].txn, 0);
            EXPECT_LT(t.steps[s].txn, maxtxns);
            bool needssql = t.steps[s].kind == StepRead || t.steps[s].kind == StepWrite;
            EXPECT_EQ(needssql, t.steps[s].sql != nullptr) << t.name << " step " << s;
        }
    }
}

TEST(AnomalyExpectations, ParsesCellsAndRefusesWhatItCannotRead) {
    Expectations e;
    char err[256] = "";
    const char* good = "# title\n\n| test | snapshot | consistency |\n|---|---|---|\n"
                       "| G2-item | anomaly | prevented (blocked, then lock time-out) |\n"
                       "| P4 | prevented | |\ntext after\n";
    ASSERT_TRUE(parseexpectations(good, &e, err, sizeof err)) << err;
    int g2 = static_cast<int>(findtest("G2-item") - anomalytests);
    int p4 = static_cast<int>(findtest("P4") - anomalytests);
    Result r;
    ASSERT_TRUE(expected(&e, g2, "snapshot", &r));
    EXPECT_EQ(r, ResultAnomaly);
    ASSERT_TRUE(expected(&e, g2, "consistency", &r));
    EXPECT_EQ(r, ResultPrevented);
    EXPECT_TRUE(expected(&e, p4, "snapshot", &r));
    EXPECT_FALSE(expected(&e, p4, "consistency", &r)) << "an empty cell expects nothing";
    EXPECT_FALSE(expected(&e, g2, "read_committed", &r));

    struct Bad {
        const char* text;
        const char* err;
    } bad[] = {
        {"no table here\n", "no table"},
        {"| test | snapshot |\n|---|---|\n| G3 | anomaly |\n", "line 3: no test named \"G3\""},
        {"| test | snapshot |\n|---|---|\n| G0 | maybe |\n", "line 3: \"maybe\" is not a result"},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(parseexpectations(b.text, &e, err, sizeof err)) << b.text;
        EXPECT_STREQ(err, b.err);
    }
}

// The committed files cover every test at every level of their version.
TEST(AnomalyExpectations, CommittedFilesAreComplete) {
    struct File {
        const char* name;
        std::vector<std::string> levels;
    } files[] = {
        {"expected-3.0.md",
         {"snapshot", "read_committed", "read_committed_no_rec_version", "consistency"}},
        {"expected-4.0.md",
         {"snapshot", "read_committed", "read_committed_no_rec_version", "consistency",
          "read_committed_read_consistency"}},
    };
    for (const File& f : files) {
        std::ifstream in(std::string(ANOMALIES_EXPECTED_DIR) + "/" + f.name);
        ASSERT_TRUE(in) << f.name;
        std::stringstream ss;
        ss << in.rdbuf();
        Expectations e;
        char err[256] = "";
        ASSERT_TRUE(parseexpectations(ss.str().c_str(), &e, err, sizeof err)) << f.name << err;
        for (int t = 0; t < nanomalytests; t++)
            for (const std::string& l : f.levels) {
                Result r;
                EXPECT_TRUE(expected(&e, t, l.c_str(), &r))
                    << f.name << ": " << anomalytests[t].name << " at " << l;
            }
    }
}
