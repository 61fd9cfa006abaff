// The tests: short histories over a table test (id integer primary key, value integer) holding
// (1, 10) and (2, 20). Each names the anomaly it provokes; its predicate says when the recorded
// outcome shows it. A transaction starts at its first step, so a snapshot is taken there.
#include "anomalies.h"

#include <cstring>

#define R(t, sql)                                                                                  \
    { t, StepRead, sql }
#define W(t, sql)                                                                                  \
    { t, StepWrite, sql }
#define C(t)                                                                                       \
    { t, StepCommit, nullptr }
#define A(t)                                                                                       \
    { t, StepRollback, nullptr }

const AnomalyTest anomalytests[] = {
    // G0, write cycles: two writers of the same two rows must not interleave in the end state.
    {"G0",
     {W(0, "update %s set \"value\" = 11 where id = 1"),
      W(1, "update %s set \"value\" = 12 where id = 1"),
      W(0, "update %s set \"value\" = 21 where id = 2"), C(0),
      W(1, "update %s set \"value\" = 22 where id = 2"), C(1)},
     6,
     {PredMix, {{CondSees, endstate, 0, 0}}, 1, {{1, 11}, {2, 21}}, {{1, 12}, {2, 22}}},
     "the end state is one writer's"},
    // G1a, aborted read: a rolled-back write is never seen.
    {"G1a",
     {W(0, "update %s set \"value\" = 101 where id = 1"),
      R(1, "select id, \"value\" from %s order by id"), A(0),
      R(1, "select id, \"value\" from %s order by id")},
     4,
     {PredAny, {{CondSees, 1, 1, 101}, {CondSees, 3, 1, 101}}, 2, {}, {}},
     "the read did not see it"},
    // G1b, intermediate read: a value its writer later replaced is never seen.
    {"G1b",
     {W(0, "update %s set \"value\" = 101 where id = 1"),
      R(1, "select id, \"value\" from %s order by id"),
      W(0, "update %s set \"value\" = 11 where id = 1"), C(0),
      R(1, "select id, \"value\" from %s order by id")},
     5,
     {PredAny, {{CondSees, 1, 1, 101}, {CondSees, 4, 1, 101}}, 2, {}, {}},
     "the read did not see it"},
    // G1c, circular information flow: two transactions do not each see the other's write.
    {"G1c",
     {W(0, "update %s set \"value\" = 11 where id = 1"),
      W(1, "update %s set \"value\" = 22 where id = 2"),
      R(0, "select id, \"value\" from %s where id = 2"),
      R(1, "select id, \"value\" from %s where id = 1"), C(0), C(1)},
     6,
     {PredAll, {{CondSees, 2, 2, 22}, {CondSees, 3, 1, 11}}, 2, {}, {}},
     "the reads did not see the other's write"},
    // OTV, observed transaction vanishes: once T3 has seen T2's work, T1's overwritten values
    // must not come back.
    {"OTV",
     {W(0, "update %s set \"value\" = 11 where id = 1"),
      W(0, "update %s set \"value\" = 19 where id = 2"),
      W(1, "update %s set \"value\" = 12 where id = 1"), C(0),
      R(2, "select id, \"value\" from %s where id = 1"),
      W(1, "update %s set \"value\" = 18 where id = 2"),
      R(2, "select id, \"value\" from %s where id = 2"), C(1),
      R(2, "select id, \"value\" from %s where id in (1, 2) order by id")},
     9,
     {PredMix,
      {{CondSees, 4, 0, 0}, {CondSees, 6, 0, 0}, {CondSees, 8, 0, 0}},
      3,
      {{1, 11}, {2, 19}},
      {{1, 12}, {2, 18}}},
     "the reads showed one writer's state at a time"},
    // PMP, predicate many preceders: a row inserted and committed meanwhile does not appear in a
    // later predicate read.
    {"PMP",
     {R(0, "select id, \"value\" from %s where \"value\" = 30"),
      W(1, "insert into %s (id, \"value\") values (3, 30)"), C(1),
      R(0, "select id, \"value\" from %s where mod(\"value\", 3) = 0")},
     4,
     {PredAny, {{CondSees, 3, 3, 30}}, 1, {}, {}},
     "the read did not see it"},
    // PMP on a write predicate: a delete that waited for a concurrent update must not claim to
    // have deleted what is still there.
    {"PMP-write",
     {W(0, "update %s set \"value\" = \"value\" + 10"), W(1, "delete from %s where \"value\" = 20"),
      C(0), R(1, "select id, \"value\" from %s where \"value\" = 20"), C(1)},
     5,
     {PredAll, {{CondSucceeded, 1, 0, 0}, {CondSees, 3, 0, 20}}, 2, {}, {}},
     "the read did not see it"},
    // P4, lost update: two read-modify-writes of one row do not both commit.
    {"P4",
     {R(0, "select id, \"value\" from %s where id = 1"),
      R(1, "select id, \"value\" from %s where id = 1"),
      W(0, "update %s set \"value\" = 11 where id = 1"),
      W(1, "update %s set \"value\" = 11 where id = 1"), C(0), C(1)},
     6,
     {PredAll, {{CondSucceeded, 4, 0, 0}, {CondSucceeded, 5, 0, 0}}, 2, {}, {}},
     "a commit failed"},
    // G-single, read skew: T1 sees either both of T2's writes or neither.
    {"G-single",
     {R(0, "select id, \"value\" from %s where id = 1"),
      R(1, "select id, \"value\" from %s where id in (1, 2) order by id"),
      W(1, "update %s set \"value\" = 12 where id = 1"),
      W(1, "update %s set \"value\" = 18 where id = 2"), C(1),
      R(0, "select id, \"value\" from %s where id = 2")},
     6,
     {PredAll, {{CondSees, 0, 1, 10}, {CondSees, 5, 2, 18}}, 2, {}, {}},
     "the read did not see it"},
    // G-single with a predicate read.
    {"G-single-predicate",
     {R(0, "select id, \"value\" from %s where mod(\"value\", 5) = 0"),
      W(1, "update %s set \"value\" = 12 where \"value\" = 10"), C(1),
      R(0, "select id, \"value\" from %s where mod(\"value\", 3) = 0")},
     4,
     {PredAny, {{CondSees, 3, 1, 12}}, 1, {}, {}},
     "the read did not see it"},
    // G-single on a write predicate: a delete must not act on a row T1's view no longer matches
    // once T2's change of it has committed.
    {"G-single-write",
     {R(0, "select id, \"value\" from %s where id = 1"),
      R(1, "select id, \"value\" from %s order by id"),
      W(1, "update %s set \"value\" = 12 where id = 1"),
      W(1, "update %s set \"value\" = 18 where id = 2"), C(1),
      W(0, "delete from %s where \"value\" = 20"), C(0)},
     7,
     {PredAll,
      {{CondSucceeded, 4, 0, 0}, {CondAffected, 5, 0, 0}, {CondSucceeded, 6, 0, 0}},
      3,
      {},
      {}},
     "the delete did not see it"},
    // G2-item, write skew: two transactions that read both rows and each change one do not both
    // commit.
    {"G2-item",
     {R(0, "select id, \"value\" from %s where id in (1, 2) order by id"),
      R(1, "select id, \"value\" from %s where id in (1, 2) order by id"),
      W(0, "update %s set \"value\" = 11 where id = 1"),
      W(1, "update %s set \"value\" = 21 where id = 2"), C(0), C(1)},
     6,
     {PredAll, {{CondSucceeded, 4, 0, 0}, {CondSucceeded, 5, 0, 0}}, 2, {}, {}},
     "a commit failed"},
    // G2, anti-dependency cycle over a predicate: each inserts a row the other's read would match.
    {"G2",
     {R(0, "select id, \"value\" from %s where mod(\"value\", 3) = 0"),
      R(1, "select id, \"value\" from %s where mod(\"value\", 3) = 0"),
      W(0, "insert into %s (id, \"value\") values (3, 30)"),
      W(1, "insert into %s (id, \"value\") values (4, 42)"), C(0), C(1)},
     6,
     {PredAll, {{CondSucceeded, 4, 0, 0}, {CondSucceeded, 5, 0, 0}}, 2, {}, {}},
     "a commit failed"},
    // G2 with two anti-dependency edges: T3 sees T2's committed write, T1 read before it and
    // commits a write after; without T2's and T3's commits there is no cycle.
    {"G2-two-edges",
     {R(0, "select id, \"value\" from %s order by id"),
      W(1, "update %s set \"value\" = \"value\" + 5 where id = 2"), C(1),
      R(2, "select id, \"value\" from %s order by id"), C(2),
      W(0, "update %s set \"value\" = 0 where id = 1"), C(0)},
     7,
     {PredAll,
      {{CondSucceeded, 2, 0, 0},
       {CondSees, 3, 2, 25},
       {CondSucceeded, 4, 0, 0},
       {CondSucceeded, 6, 0, 0}},
      4,
      {},
      {}},
     "no cycle: T3 did not see T2's write"},
};

const int nanomalytests = sizeof anomalytests / sizeof anomalytests[0];
static_assert(sizeof anomalytests / sizeof anomalytests[0] <= maxtests, "the table fits");

const AnomalyTest* findtest(const char* name) {
    for (int i = 0; i < nanomalytests; i++)
        if (strcmp(anomalytests[i].name, name) == 0)
            return &anomalytests[i];
    return nullptr;
}
