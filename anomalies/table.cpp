// The tests: short histories over a table test (id integer primary key, value integer) holding
// (1, 10) and (2, 20). Each names the anomaly it provokes and the class of cycle that shows it;
// the orders it lists are the ones its question needs, so a run that broke them is unreliable.
// A transaction starts at its first step, so a snapshot is taken there.
#include "anomalies.h"

#include <cstring>

const Pair initialrows[ninitial] = {{1, 10}, {2, 20}};

static bool all(int, int) {
    return true;
}
static bool id1(int id, int) {
    return id == 1;
}
static bool id2(int id, int) {
    return id == 2;
}
static bool id12(int id, int) {
    return id == 1 || id == 2;
}
static bool value10(int, int v) {
    return v == 10;
}
static bool value20(int, int v) {
    return v == 20;
}
static bool value30(int, int v) {
    return v == 30;
}
static bool times3(int, int v) {
    return v % 3 == 0;
}
static bool times5(int, int v) {
    return v % 5 == 0;
}

#define SEL "select id, \"value\", rdb$record_version from %s"
#define B(t, label)                                                                                \
    { t, StepBegin, label, nullptr, nullptr, nullptr, 0 }
#define R(t, label, sql, match)                                                                    \
    { t, StepRead, label, sql, match, nullptr, 0 }
// A read that takes record locks: WITH LOCK, or a statement that also writes.
#define RL(t, label, sql, match)                                                                   \
    { t, StepRead, label, sql, match, nullptr, 0, true }
#define W(t, label, sql, match, probe)                                                             \
    { t, StepWrite, label, sql, match, probe, 0 }
#define INC(t, label, sql, match, probe, n)                                                        \
    { t, StepWrite, label, sql, match, probe, n }
#define C(t, label)                                                                                \
    { t, StepCommit, label, nullptr, nullptr, nullptr, 0 }
#define A(t, label)                                                                                \
    { t, StepRollback, label, nullptr, nullptr, nullptr, 0 }

// The steps both orders of transaction numbers share, for the waiting tests.
#define G0STEPS                                                                                    \
    W(0, "T1 writes x", "update %s set \"value\" = 11 where id = 1", id1, "1"),                    \
        W(1, "T2 writes x", "update %s set \"value\" = 12 where id = 1", id1, "1"),                \
        W(0, "T1 writes y", "update %s set \"value\" = 21 where id = 2", id2, "2"),                \
        C(0, "T1 commits"),                                                                        \
        W(1, "T2 writes y", "update %s set \"value\" = 22 where id = 2", id2, "2"),                \
        C(1, "T2 commits")
#define PMPWRITESTEPS                                                                              \
    W(0, "T1 adds 10", "update %s set \"value\" = \"value\" + 10", all, "1, 2"),                   \
        W(1, "T2 deletes", "delete from %s where \"value\" = 20", value20, "1, 2"),                \
        C(0, "T1 commits"), R(1, "T2 reads", SEL " where \"value\" = 20", value20),                \
        C(1, "T2 commits")
#define P4STEPS                                                                                    \
    R(0, "T1 reads", SEL " where id = 1", id1), R(1, "T2 reads", SEL " where id = 1", id1),        \
        W(0, "T1 writes", "update %s set \"value\" = 11 where id = 1", id1, "1"),                  \
        W(1, "T2 writes", "update %s set \"value\" = 11 where id = 1", id1, "1"),                  \
        C(0, "T1 commits"), C(1, "T2 commits")
#define P4INCSTEPS                                                                                 \
    INC(0, "T1 adds 1", "update %s set \"value\" = \"value\" + 1 where id = 1", id1, "1", 1),      \
        INC(1, "T2 adds 1", "update %s set \"value\" = \"value\" + 1 where id = 1", id1, "1", 1),  \
        C(0, "T1 commits"), C(1, "T2 commits")
#define LATESTEPS                                                                                  \
    B(1, "T2 begins"), R(0, "T1 reads", SEL " where id in (1, 2)", id12),                          \
        W(0, "T1 writes x", "update %s set \"value\" = 11 where id = 1", id1, "1"),                \
        C(0, "T1 commits"), R(1, "T2 reads", SEL " where id in (1, 2)", id12),                     \
        W(1, "T2 writes y", "update %s set \"value\" = 21 where id = 2", id2, "2"),                \
        C(1, "T2 commits")
#define WAITSTEPS                                                                                  \
    R(0, "T1 reads", SEL " where id in (1, 2) order by id", id12),                                 \
        W(0, "T1 writes x", "update %s set \"value\" = 11 where id = 1", id1, "1"),                \
        R(1, "T2 reads", SEL " where id in (1, 2) order by id", id12), C(0, "T1 commits"),         \
        W(1, "T2 writes y", "update %s set \"value\" = 21 where id = 2", id2, "2"),                \
        C(1, "T2 commits")

const AnomalyTest anomalytests[] = {
    // G0, write cycles: two writers of the same two rows must not interleave their versions.
    {"G0",
     {G0STEPS},
     6,
     SeekG0,
     {{"T1 writes x", "T2 writes x"}, {"T2 writes x", "T1 commits", true}},
     2,
     0,
     0,
     false},
    {"G0-T2-first",
     {B(1, "T2 begins"), G0STEPS},
     7,
     SeekG0,
     {{"T2 begins", "T1 writes x"},
      {"T1 writes x", "T2 writes x"},
      {"T2 writes x", "T1 commits", true}},
     3,
     0,
     0,
     false},
    // G1a, aborted read: a rolled-back write is never seen.
    {"G1a",
     {W(0, "T1 writes", "update %s set \"value\" = 101 where id = 1", id1, "1"),
      R(1, "T2 reads", SEL " order by id", all), A(0, "T1 rolls back"),
      R(1, "T2 reads again", SEL " order by id", all), C(1, "T2 commits")},
     5,
     SeekG1a,
     {{"T1 writes", "T2 reads"}, {"T2 reads", "T1 rolls back"}},
     2,
     0,
     0,
     false},
    // G1b, intermediate read: a value its writer later replaced is never seen.
    {"G1b",
     {W(0, "T1 writes 101", "update %s set \"value\" = 101 where id = 1", id1, "1"),
      R(1, "T2 reads", SEL " order by id", all),
      W(0, "T1 writes 11", "update %s set \"value\" = 11 where id = 1", id1, "1"),
      C(0, "T1 commits"), R(1, "T2 reads again", SEL " order by id", all), C(1, "T2 commits")},
     6,
     SeekG1b,
     {{"T1 writes 101", "T2 reads"}, {"T2 reads", "T1 writes 11"}},
     2,
     0,
     0,
     false},
    // G1c, circular information flow: two transactions do not each see the other's write.
    {"G1c",
     {W(0, "T1 writes x", "update %s set \"value\" = 11 where id = 1", id1, "1"),
      W(1, "T2 writes y", "update %s set \"value\" = 22 where id = 2", id2, "2"),
      R(0, "T1 reads y", SEL " where id = 2", id2), R(1, "T2 reads x", SEL " where id = 1", id1),
      C(0, "T1 commits"), C(1, "T2 commits")},
     6,
     SeekG1c,
     {{"T1 writes x", "T2 reads x"},
      {"T2 writes y", "T1 reads y"},
      {"T1 reads y", "T2 commits"},
      {"T2 reads x", "T1 commits"}},
     4,
     0,
     0,
     false},
    // OTV, observed transaction vanishes: once T3 has seen T2's work, T1's overwritten values
    // must not come back.
    {"OTV",
     {W(0, "T1 writes x", "update %s set \"value\" = 11 where id = 1", id1, "1"),
      W(0, "T1 writes y", "update %s set \"value\" = 19 where id = 2", id2, "2"),
      W(1, "T2 writes x", "update %s set \"value\" = 12 where id = 1", id1, "1"),
      C(0, "T1 commits"), R(2, "T3 reads x", SEL " where id = 1", id1),
      W(1, "T2 writes y", "update %s set \"value\" = 18 where id = 2", id2, "2"),
      R(2, "T3 reads y", SEL " where id = 2", id2), C(1, "T2 commits"),
      R(2, "T3 reads both", SEL " where id in (1, 2) order by id", id12), C(2, "T3 commits")},
     10,
     SeekVanish,
     {{"T1 writes x", "T2 writes x"},
      {"T2 writes x", "T1 commits", true},
      {"T1 commits", "T3 reads x"},
      {"T3 reads y", "T2 commits"},
      {"T2 commits", "T3 reads both"}},
     5,
     0,
     0,
     false},
    // PMP, predicate many preceders: a row inserted and committed meanwhile does not appear in a
    // later predicate read.
    {"PMP",
     {R(0, "T1 reads", SEL " where \"value\" = 30", value30),
      W(1, "T2 inserts", "insert into %s (id, \"value\") values (3, 30)", all, "3"),
      C(1, "T2 commits"), R(0, "T1 reads again", SEL " where mod(\"value\", 3) = 0", times3),
      C(0, "T1 commits")},
     5,
     SeekGsingle,
     {{"T1 reads", "T2 inserts"}, {"T2 commits", "T1 reads again"}},
     2,
     0,
     0,
     false},
    // PMP on a write predicate: a delete that waited for a concurrent update must not act on a
    // state that update replaced.
    {"PMP-write",
     {PMPWRITESTEPS},
     5,
     SeekGsingle,
     {{"T1 adds 10", "T2 deletes"}, {"T2 deletes", "T1 commits", true}},
     2,
     0,
     0,
     false},
    {"PMP-write-T2-first",
     {B(1, "T2 begins"), PMPWRITESTEPS},
     6,
     SeekGsingle,
     {{"T2 begins", "T1 adds 10"},
      {"T1 adds 10", "T2 deletes"},
      {"T2 deletes", "T1 commits", true}},
     3,
     0,
     0,
     false},
    // P4, lost update: two read-modify-writes of one row, each writing what it computed from its
    // read, do not both commit.
    {"P4",
     {P4STEPS},
     6,
     SeekGsingle,
     {{"T1 reads", "T2 writes"},
      {"T2 reads", "T1 writes"},
      {"T1 writes", "T2 writes"},
      {"T1 writes", "T2 commits", true},
      {"T2 writes", "T1 commits", true}},
     5,
     0,
     0,
     false},
    {"P4-T2-first",
     {B(1, "T2 begins"), P4STEPS},
     7,
     SeekGsingle,
     {{"T2 begins", "T1 reads"},
      {"T1 reads", "T2 writes"},
      {"T2 reads", "T1 writes"},
      {"T1 writes", "T2 writes"},
      {"T1 writes", "T2 commits", true},
      {"T2 writes", "T1 commits", true}},
     6,
     0,
     0,
     false},
    // P4 inside one statement: an increment that waited for another must add to its result.
    {"P4-increment",
     {P4INCSTEPS},
     4,
     SeekGsingle,
     {{"T1 adds 1", "T2 adds 1"}, {"T2 adds 1", "T1 commits", true}},
     2,
     0,
     0,
     true},
    {"P4-increment-T2-first",
     {B(1, "T2 begins"), P4INCSTEPS},
     5,
     SeekGsingle,
     {{"T2 begins", "T1 adds 1"}, {"T1 adds 1", "T2 adds 1"}, {"T2 adds 1", "T1 commits", true}},
     3,
     0,
     0,
     true},
    // P4 with locked reads: the second locked read waits for the first writer.
    {"P4-lock",
     {RL(0, "T1 locks", SEL " where id = 1 with lock", id1),
      RL(1, "T2 locks", SEL " where id = 1 with lock", id1),
      W(0, "T1 writes", "update %s set \"value\" = 11 where id = 1", id1, "1"), C(0, "T1 commits"),
      W(1, "T2 writes", "update %s set \"value\" = 11 where id = 1", id1, "1"), C(1, "T2 commits")},
     6,
     SeekGsingle,
     {{"T1 locks", "T2 locks"}, {"T2 locks", "T1 commits", true}},
     2,
     0,
     0,
     false},
    // G-single, read skew: T1 sees either both of T2's writes or neither.
    {"G-single",
     {R(0, "T1 reads x", SEL " where id = 1", id1),
      R(1, "T2 reads", SEL " where id in (1, 2) order by id", id12),
      W(1, "T2 writes x", "update %s set \"value\" = 12 where id = 1", id1, "1"),
      W(1, "T2 writes y", "update %s set \"value\" = 18 where id = 2", id2, "2"),
      C(1, "T2 commits"), R(0, "T1 reads y", SEL " where id = 2", id2), C(0, "T1 commits")},
     7,
     SeekGsingle,
     {{"T1 reads x", "T2 writes x"}, {"T2 commits", "T1 reads y"}},
     2,
     0,
     0,
     false},
    // G-single with a predicate read.
    {"G-single-predicate",
     {R(0, "T1 reads", SEL " where mod(\"value\", 5) = 0", times5),
      W(1, "T2 writes", "update %s set \"value\" = 12 where \"value\" = 10", value10, "1, 2"),
      C(1, "T2 commits"), R(0, "T1 reads again", SEL " where mod(\"value\", 3) = 0", times3),
      C(0, "T1 commits")},
     5,
     SeekGsingle,
     {{"T1 reads", "T2 writes"}, {"T2 commits", "T1 reads again"}},
     2,
     0,
     0,
     false},
    // G-single on a write predicate: T1 read x before T2 changed it, and its delete's condition
    // saw T2's y: no serial order explains both.
    {"G-single-write",
     {R(0, "T1 reads x", SEL " where id = 1", id1), R(1, "T2 reads", SEL " order by id", all),
      W(1, "T2 writes x", "update %s set \"value\" = 12 where id = 1", id1, "1"),
      W(1, "T2 writes y", "update %s set \"value\" = 18 where id = 2", id2, "2"),
      C(1, "T2 commits"),
      W(0, "T1 deletes", "delete from %s where \"value\" = 20", value20, "1, 2"),
      C(0, "T1 commits")},
     7,
     SeekGsingle,
     {{"T1 reads x", "T2 writes x"}, {"T2 commits", "T1 deletes"}},
     2,
     0,
     0,
     false},
    // The same with the predicate delete before the other's write of the row it deletes.
    {"G-single-write-2",
     {R(0, "T1 reads x", SEL " where id = 1", id1), R(1, "T2 reads", SEL " order by id", all),
      W(1, "T2 writes x", "update %s set \"value\" = 12 where id = 1", id1, "1"),
      W(0, "T1 deletes", "delete from %s where \"value\" = 20", value20, "1, 2"),
      W(1, "T2 writes y", "update %s set \"value\" = 18 where id = 2", id2, "2"),
      C(0, "T1 commits"), C(1, "T2 commits")},
     7,
     SeekGsingle,
     {{"T1 reads x", "T2 writes y"},
      {"T2 writes x", "T1 deletes"},
      {"T1 deletes", "T2 writes y"},
      {"T2 writes y", "T1 commits", true}},
     4,
     0,
     0,
     false},
    // Read skew inside one statement: T1's statement reads x, waits for T3's key, then reads y
    // after T2 committed new values of both.
    {"G-single-statement",
     {W(2, "T3 holds key 9", "insert into %s (id, \"value\") values (9, 90)", all, "9"),
      RL(0, "T1 reads in one statement",
         "execute block returns (i integer, v integer, w bigint) as begin "
         "select id, \"value\", rdb$record_version from %s where id = 1 into :i, :v, :w; suspend; "
         "insert into %s (id, \"value\") values (9, 91); "
         "select id, \"value\", rdb$record_version from %s where id = 2 into :i, :v, :w; suspend; "
         "end",
         id12),
      W(1, "T2 writes x", "update %s set \"value\" = 12 where id = 1", id1, "1"),
      W(1, "T2 writes y", "update %s set \"value\" = 18 where id = 2", id2, "2"),
      C(1, "T2 commits"), A(2, "T3 rolls back"), C(0, "T1 commits")},
     7,
     SeekGsingle,
     {{"T3 holds key 9", "T1 reads in one statement"},
      {"T1 reads in one statement", "T2 writes x"}},
     2,
     0,
     0,
     true},
    // G2-item, write skew: two transactions that read both rows and each change one do not both
    // commit.
    {"G2-item",
     {R(0, "T1 reads", SEL " where id in (1, 2) order by id", id12),
      R(1, "T2 reads", SEL " where id in (1, 2) order by id", id12),
      W(0, "T1 writes x", "update %s set \"value\" = 11 where id = 1", id1, "1"),
      W(1, "T2 writes y", "update %s set \"value\" = 21 where id = 2", id2, "2"),
      C(0, "T1 commits"), C(1, "T2 commits")},
     6,
     SeekG2,
     {{"T1 reads", "T2 writes y"}, {"T2 reads", "T1 writes x"}},
     2,
     0,
     0,
     false},
    // The same with locked reads.
    {"G2-item-lock",
     {RL(0, "T1 locks", SEL " where id in (1, 2) with lock", id12),
      RL(1, "T2 locks", SEL " where id in (1, 2) with lock", id12),
      W(0, "T1 writes x", "update %s set \"value\" = 11 where id = 1", id1, "1"),
      C(0, "T1 commits"),
      W(1, "T2 writes y", "update %s set \"value\" = 21 where id = 2", id2, "2"),
      C(1, "T2 commits")},
     6,
     SeekG2,
     {{"T1 locks", "T2 locks"}, {"T2 locks", "T1 commits", true}},
     2,
     0,
     0,
     false},
    // Write skew when T2's table lock comes after T1's work: T2 started first, T1 read, wrote and
    // committed before T2 touched the table.
    {"G2-item-late-lock",
     {LATESTEPS},
     7,
     SeekG2,
     {{"T2 begins", "T1 reads"}, {"T1 commits", "T2 reads"}},
     2,
     0,
     0,
     false},
    // The same with T2 reserving the table for protected write when it starts.
    {"G2-item-reserving",
     {LATESTEPS},
     7,
     SeekG2,
     {{"T2 begins", "T1 reads"}, {"T1 reads", "T2 commits", true}},
     2,
     0,
     2,
     false},
    // Write skew when T2's first statement comes while T1 holds its lock: under table stability it
    // waits for T1's commit and then reads the snapshot T2 took at its start.
    {"G2-item-wait",
     {WAITSTEPS},
     6,
     SeekG2,
     {{"T1 writes x", "T2 reads"}, {"T2 reads", "T1 commits"}},
     2,
     0,
     0,
     false},
    // The same with both reserving the table for protected write at their start: T2's start waits
    // for T1's end, so its snapshot holds T1's write.
    {"G2-item-reserve-both",
     {WAITSTEPS},
     6,
     SeekG2,
     {{"T1 writes x", "T2 reads"}, {"T2 reads", "T1 commits"}},
     2,
     0,
     3,
     false},
    // G2, anti-dependency cycle over a predicate: each inserts a row the other's read would match.
    {"G2",
     {R(0, "T1 reads", SEL " where mod(\"value\", 3) = 0", times3),
      R(1, "T2 reads", SEL " where mod(\"value\", 3) = 0", times3),
      W(0, "T1 inserts", "insert into %s (id, \"value\") values (3, 30)", all, "3"),
      W(1, "T2 inserts", "insert into %s (id, \"value\") values (4, 42)", all, "4"),
      C(0, "T1 commits"), C(1, "T2 commits")},
     6,
     SeekG2,
     {{"T1 reads", "T2 inserts"}, {"T2 reads", "T1 inserts"}},
     2,
     0,
     0,
     false},
    // G2 with two anti-dependency edges and a read-only T3: T3 sees T2's committed write, T1 read
    // before it and commits a write after.
    {"G2-two-edges",
     {R(0, "T1 reads", SEL " order by id", all),
      W(1, "T2 adds 5", "update %s set \"value\" = \"value\" + 5 where id = 2", id2, "2"),
      C(1, "T2 commits"), R(2, "T3 reads", SEL " order by id", all), C(2, "T3 commits"),
      W(0, "T1 writes x", "update %s set \"value\" = 0 where id = 1", id1, "1"),
      C(0, "T1 commits")},
     7,
     SeekG2,
     {{"T1 reads", "T2 adds 5"}, {"T2 commits", "T3 reads"}, {"T3 reads", "T1 writes x"}},
     3,
     4,
     0,
     false},
};

const int nanomalytests = sizeof anomalytests / sizeof anomalytests[0];
static_assert(sizeof anomalytests / sizeof anomalytests[0] <= maxtests, "the table fits");

const AnomalyTest* findtest(const char* name) {
    for (int i = 0; i < nanomalytests; i++)
        if (strcmp(anomalytests[i].name, name) == 0)
            return &anomalytests[i];
    return nullptr;
}

int findstep(const AnomalyTest* t, const char* label) {
    for (int i = 0; i < t->nsteps; i++)
        if (strcmp(t->steps[i].label, label) == 0)
            return i;
    return -1;
}
