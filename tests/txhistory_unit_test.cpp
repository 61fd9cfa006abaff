// The history checker on hand-made histories whose answers are known: one history per kind of
// finding, each with its counts and its verdict at every level.
#include "check.h"
#include "history.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// The verdict for each consistency model, in the judge's order (read-committed,
// snapshot-isolation, strong-snapshot-isolation, serializable, strict-serializable): P pass,
// B broken, U untested.
struct Case {
    const char* name;
    const char* history;
    std::map<std::string, long long> counts; // the kinds found; every other kind 0
    const char* verdicts;
    bool realtime = false; // the counts hold where the model orders by real time, none elsewhere
};

// Transactions overlap in time unless a case is about real time, so that only the reads and
// appends order them.
const Case cases[] = {
    {"CleanSerial",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1], ["read", 1, [1], 1]]}
{"id": 2, "process": 1, "start": 0.3, "end": 0.4, "status": "committed", "ops": [["read", 1, [1], 1], ["append", 1, 2], ["append", 2, 3]]}
{"id": 3, "process": 0, "start": 0.5, "end": 0.6, "status": "committed", "ops": [["read", 2, [3], 2], ["append", 2, 4]]}
{"id": 4, "process": 2, "start": 0.7, "end": 0.8, "status": "committed", "final": true, "ops": [["read", 1, [1, 2], 2], ["read", 2, [3, 4], 3]]}
)",
     {},
     "PPPPP"},
    // An unknown commit never seen is no loss; one seen is a commit like any other.
    {"UnknownCommits",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.3, "status": "unknown", "ops": [["append", 1, 2]]}
{"id": 3, "process": 2, "start": 0.1, "end": 0.3, "status": "unknown", "ops": [["append", 1, 3], ["append", 2, 4]]}
{"id": 5, "process": 3, "start": 0.4, "end": 0.5, "status": "committed", "ops": [["read", 1, [1, 3], 3], ["read", 2, [4], 3]]}
{"id": 6, "process": 4, "start": 0.6, "end": 0.7, "status": "committed", "final": true, "ops": [["read", 1, [1, 3], 3], ["read", 2, [4], 3]]}
)",
     {},
     "PPPPP"},
    {"G0",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 1], ["append", 2, 2]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 3], ["append", 2, 4]]}
{"id": 3, "process": 0, "start": 0.7, "end": 0.8, "status": "committed", "final": true, "ops": [["read", 1, [1, 3], 2], ["read", 2, [4, 2], 1]]}
)",
     {{"G0", 1}},
     "BBBBB"},
    {"G1c",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 1], ["read", 2, [2], 2]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 2, 2], ["read", 1, [1], 1]]}
)",
     {{"G1c", 1}},
     "BBBBB"},
    // Read skew: T1 reads key 1 before T2 and key 2 after it.
    {"GSingle",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 1, null, null], ["read", 2, [2], 2]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 1], ["append", 2, 2]]}
)",
     {{"G-single", 1}},
     "PBBBB"},
    // Write skew.
    {"G2Item",
     R"({"id": 10, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1], ["append", 2, 1]]}
{"id": 11, "process": 0, "start": 0.3, "end": 0.6, "status": "committed", "ops": [["read", 1, [1], 10], ["append", 2, 2]]}
{"id": 12, "process": 1, "start": 0.3, "end": 0.6, "status": "committed", "ops": [["read", 2, [1], 10], ["append", 1, 3]]}
{"id": 13, "process": 0, "start": 0.7, "end": 0.8, "status": "committed", "final": true, "ops": [["read", 1, [1, 3], 12], ["read", 2, [1, 2], 11]]}
)",
     {{"G2-item", 1}},
     "PPPBB"},
    // T2 starts after T1's commit was acknowledged and misses it: a stale read where the model
    // orders by real time, no cycle where it does not.
    {"RealTime",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.3, "end": 0.4, "status": "committed", "ops": [["read", 1, null, null], ["append", 2, 2]]}
{"id": 3, "process": 0, "start": 0.5, "end": 0.6, "status": "committed", "final": true, "ops": [["read", 1, [1], 1], ["read", 2, [2], 2]]}
)",
     {{"G-single", 1}},
     "PPBPB",
     true},
    // Process 3 runs T1, then T2; T1's end and T2's start are equal to the microsecond, as most
    // successions in a recorded run are. Process order comes from the lines, not the times.
    {"ProcessTie",
     R"({"id": 1, "process": 3, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 16]]}
{"id": 2, "process": 3, "start": 0.2, "end": 0.3, "status": "committed", "ops": [["read", 1, null, null]]}
)",
     {{"G-single", 1}},
     "PBBBB"},
    // T1 -rw-> T2 -wr-> T3 -rw-> T4 -wr-> T1: two anti-dependencies, never adjacent.
    {"GNonadjacent",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 1, null, null], ["read", 4, [4], 4]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 1], ["append", 2, 2]]}
{"id": 3, "process": 2, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 2, [2], 2], ["read", 3, null, null]]}
{"id": 4, "process": 3, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 3, 3], ["append", 4, 4]]}
)",
     {{"G-nonadjacent", 1}},
     "PBBBB"},
    // A long fork: T3 sees T1's append but not T2's, T4 sees T2's but not T1's.
    {"LongFork",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 2, 2]]}
{"id": 3, "process": 2, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 1, [1], 1], ["read", 2, null, null]]}
{"id": 4, "process": 3, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 2, [2], 2], ["read", 1, null, null]]}
)",
     {{"G-nonadjacent", 1}},
     "PBBBB"},
    // One component holding two classes: T1 -rw-> T2 -wr-> T1 (a G-single) and T1 -rw-> T2 -rw->
    // T1 (a write skew); each is counted.
    {"SingleBesideSkew",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 1, null, null], ["append", 2, 2], ["read", 3, [3], 2]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 1], ["read", 2, null, null], ["append", 3, 3]]}
)",
     {{"G-single", 1}, {"G2-item", 1}},
     "PBBBB"},
    // Two transactions whose commit answer was lost, both seen to commit, and one reader: three
    // committed transactions that met.
    {"UnknownSeenCount",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "unknown", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.2, "status": "unknown", "ops": [["append", 2, 2]]}
{"id": 3, "process": 2, "start": 0.3, "end": 0.4, "status": "committed", "ops": [["read", 1, [1], 1], ["read", 2, [2], 2]]}
)",
     {},
     "PPPPP"},
    {"G1a",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "aborted", "ops": [["append", 1, 5]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.4, "status": "committed", "ops": [["read", 1, [5], 1], ["append", 1, 6]]}
{"id": 3, "process": 2, "start": 0.1, "end": 0.4, "status": "committed", "ops": [["append", 2, 7]]}
)",
     {{"G1a", 1}},
     "BBBBB"},
    {"G1b",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1], ["append", 1, 2]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.4, "status": "committed", "ops": [["read", 1, [1], 1]]}
{"id": 3, "process": 2, "start": 0.5, "end": 0.6, "status": "committed", "final": true, "ops": [["read", 1, [1, 2], 1]]}
)",
     {{"G1b", 1}},
     "BBBBB"},
    {"LostAppend",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.4, "status": "committed", "ops": [["append", 1, 2]]}
{"id": 3, "process": 2, "start": 0.5, "end": 0.6, "status": "committed", "final": true, "ops": [["read", 1, [1], 1]]}
)",
     {{"lost-append", 1}},
     "BBBBB"},
    {"DuplicateAppend",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.3, "end": 0.4, "status": "committed", "ops": [["read", 1, [1, 1], 1], ["append", 2, 2]]}
)",
     {{"duplicate-append", 1}},
     "BBBBB"},
    {"GarbageRead",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.3, "end": 0.4, "status": "committed", "ops": [["read", 1, [1, 7], 9]]}
)",
     {{"garbage-read", 1}},
     "BBBBB"},
    {"IncompatibleOrder",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.4, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.4, "status": "committed", "ops": [["append", 1, 2]]}
{"id": 3, "process": 2, "start": 0.5, "end": 0.6, "status": "committed", "ops": [["read", 1, [1, 2], 2]]}
{"id": 4, "process": 3, "start": 0.5, "end": 0.6, "status": "committed", "ops": [["read", 1, [2], 2]]}
)",
     {{"incompatible-order", 1}},
     "BBBBB"},
    {"Internal",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1], ["read", 1, null, null]]}
{"id": 2, "process": 1, "start": 0.3, "end": 0.4, "status": "committed", "ops": [["read", 1, [1], 1]]}
)",
     {{"internal", 1}},
     "BBBBB"},
    {"WriterMismatch",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.3, "end": 0.4, "status": "committed", "ops": [["read", 1, [1], 99]]}
)",
     {{"writer-mismatch", 1}},
     "BBBBB"},
    // One transaction, or transactions that never met: nothing was tested.
    {"OneCommit",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.2, "status": "aborted", "ops": [["append", 1, 2]]}
{"id": 3, "process": 0, "start": 0.3, "end": 0.4, "status": "committed", "final": true, "ops": [["read", 1, [1], 1]]}
)",
     {},
     "UUUUU"},
    {"NeverMet",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 2, 2]]}
)",
     {},
     "UUUUU"},
};

History parse(const char* text, const char* name = "h") {
    History h;
    std::string error;
    EXPECT_TRUE(parsehistory(name, text, strlen(text), &h, &error)) << error;
    return h;
}

char letter(Judged v) {
    return v == JudgedPass ? 'P' : v == JudgedBroken ? 'B' : 'U';
}

class Histories : public testing::TestWithParam<Case> {};

TEST_P(Histories, FindingsAndVerdictForEveryModel) {
    const Case& c = GetParam();
    History h = parse(c.history);
    ASSERT_EQ(strlen(c.verdicts), static_cast<size_t>(nmodels));
    for (int l = 0; l < nmodels; l++) {
        CheckResult r;
        std::string error;
        ASSERT_TRUE(checkhistory(&h, static_cast<Model>(l), &r, &error)) << error;
        for (int a = 0; a < nanomalies; a++) {
            auto it = c.counts.find(anomalynames[a]);
            long long want =
                it == c.counts.end() || (c.realtime && !realtimeorder(static_cast<Model>(l)))
                    ? 0
                    : it->second;
            EXPECT_EQ(r.findings[a].count, want) << anomalynames[a] << " by " << modelnames[l];
            // Every finding is explained, up to the first few.
            EXPECT_EQ(static_cast<long long>(r.findings[a].lines.size()),
                      std::min<long long>(want, explainmax));
        }
        EXPECT_EQ(letter(r.verdict), c.verdicts[l]) << modelnames[l];
    }
}

INSTANTIATE_TEST_SUITE_P(Check, Histories, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// The explanation names the transactions, the key, the lists and the values of each edge.
struct Told {
    const char* history; // the case's name
    Model model;
    Anomaly kind;
    const char* line;
};

TEST(Explain, EachFindingIsTold) {
    const Told told[] = {
        {"G2Item", Serializable, G2Item,
         "G2-item cycle of 2 transactions: T11 < T12 because T11 read [1] from key 1 and T12 "
         "appended 3, the next value; T12 < T11 because T12 read [1] from key 2 and T11 "
         "appended 2, the next value"},
        {"RealTime", StrictSerializable, GSingle,
         "G-single cycle of 2 transactions: T2 < T1 because T2 read nothing (no row) from key 1 "
         "and T1 appended 1, the next value; T1 < T2 because T1 ended at 0.200000 s, before T2 "
         "started at 0.300000 s"},
        {"G1c", SnapshotIsolation, G1c,
         "G1c cycle of 2 transactions: T1 < T2 because T2 read [1] from key 1 and T1 appended 1; "
         "T2 < T1 because T1 read [2] from key 2 and T2 appended 2"},
        {"G0", SnapshotIsolation, G0,
         "G0 cycle of 2 transactions: T1 < T2 because T1 appended 1 to key 1 and T2 appended 3 "
         "after it (read as [1 3]); T2 < T1 because T2 appended 4 to key 2 and T1 appended 2 "
         "after it (read as [4 2])"},
        {"ProcessTie", SnapshotIsolation, GSingle,
         "G-single cycle of 2 transactions: T2 < T1 because T2 read nothing (no row) from key 1 "
         "and T1 appended 16 there; T1 < T2 because process 3 ran T1, then T2"},
        {"GNonadjacent", SnapshotIsolation, GNonadjacent,
         "G-nonadjacent cycle of 4 transactions: T1 < T2 because T1 read nothing (no row) from key "
         "1 and T2 appended 1 there; T2 < T3 because T3 read [2] from key 2 and T2 appended 2; T3 "
         "< T4 because T3 read nothing (no row) from key 3 and T4 appended 3 there; T4 < T1 "
         "because T1 read [4] from key 4 and T4 appended 4"},
        {"LostAppend", SnapshotIsolation, LostAppend,
         "T2 appended 2 to key 1 and committed, but the final read T3 found [1]"},
        {"G1a", SnapshotIsolation, G1a,
         "T2 read [5] from key 1, and 5 was appended by T1, which aborted"},
    };
    for (const Told& t : told) {
        CheckResult r;
        std::string error;
        const Case* c = nullptr;
        for (const Case& x : cases)
            if (strcmp(x.name, t.history) == 0)
                c = &x;
        ASSERT_NE(c, nullptr) << t.history;
        History h = parse(c->history);
        ASSERT_TRUE(checkhistory(&h, t.model, &r, &error));
        EXPECT_EQ(r.findings[t.kind].lines, std::vector<std::string>{t.line}) << t.history;
    }
}

// Two files merge on the transaction numbers; real time holds within a file only, so the two
// clocks never order transactions of different files.
TEST(Merge, TwoFilesMakeOneGraph) {
    const char* a =
        R"({"id": 10, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1], ["read", 2, null, null]]}
)";
    const char* b =
        R"({"id": 11, "process": 0, "start": 0.5, "end": 0.6, "status": "committed", "ops": [["append", 2, 2], ["read", 1, null, null]]}
)";
    History h;
    std::string error;
    ASSERT_TRUE(parsehistory("a", a, strlen(a), &h, &error));
    ASSERT_TRUE(parsehistory("b", b, strlen(b), &h, &error));
    CheckResult r;
    ASSERT_TRUE(checkhistory(&h, SnapshotIsolation, &r, &error));
    EXPECT_EQ(r.findings[G2Item].count, 1);
    EXPECT_EQ(r.findings[GSingle].count, 0);
    EXPECT_EQ(r.verdict, JudgedPass);
    ASSERT_TRUE(checkhistory(&h, Serializable, &r, &error));
    EXPECT_EQ(r.findings[G2Item].count, 1);
    EXPECT_EQ(r.verdict, JudgedBroken);
    // Each file alone holds no cycle and nothing that met.
    History one = parse(a);
    ASSERT_TRUE(checkhistory(&one, Serializable, &r, &error));
    EXPECT_EQ(r.findings[G2Item].count, 0);
    EXPECT_EQ(r.verdict, JudgedUntested);
}

struct BadInput {
    const char* text;
    const char* message;
};

// Malformed lines are refused with the file, line and column, and a history that gives one
// transaction or one appended value twice is refused by the checker.
TEST(BadInput, RefusedWithWhere) {
    const BadInput bad[] = {
        {"{\"id\": 1, \"status\": \"committed\"}\n", "h:1:33: no \"ops\""},
        {"\n{\"id\": 1, \"status\": \"done\", \"ops\": []}\n",
         "h:2:27: status is \"committed\", \"aborted\" or \"unknown\""},
        {"{\"id\": 1, \"status\": \"committed\", \"ops\": [[\"write\", 1, 2]]}\n",
         "h:1:53: an operation is \"append\" or \"read\""},
        {"{\"id\": 1.5, \"status\": \"committed\", \"ops\": []}\n", "h:1:8: expected an integer"},
        {"{\"id\": 1, \"status\": \"committed\", \"ops\": []} x\n",
         "h:1:45: text after the line's object"},
        {"{\"id\": 1, \"start\": 2, \"end\": 1, \"status\": \"committed\", \"ops\": []}\n",
         "h:1:66: \"end\" is before \"start\""},
    };
    for (const BadInput& b : bad) {
        History h;
        std::string error;
        EXPECT_FALSE(parsehistory("h", b.text, strlen(b.text), &h, &error)) << b.text;
        EXPECT_EQ(error, b.message);
    }
    const BadInput twice[] = {
        {"{\"id\": 1, \"status\": \"committed\", \"ops\": []}\n{\"id\": 1, \"status\": "
         "\"aborted\", \"ops\": []}\n",
         "transaction 1 appears twice: h:1 and h:2"},
        {"{\"id\": 1, \"status\": \"committed\", \"ops\": [[\"append\", 3, 4]]}\n{\"id\": 2, "
         "\"status\": \"aborted\", \"ops\": [[\"append\", 3, 4]]}\n",
         "value 4 is appended to key 3 twice: h:1 and h:2"},
    };
    for (const BadInput& b : twice) {
        History h = parse(b.text);
        CheckResult r;
        std::string error;
        EXPECT_FALSE(checkhistory(&h, SnapshotIsolation, &r, &error));
        EXPECT_EQ(error, b.message);
    }
}

// The first line says how the history was made; faults' lines are read and order nothing; a
// first line anywhere else, or of another format, is refused.
TEST(Format, FirstLineAndFaultLines) {
    const char* text =
        R"({"history": 1, "level": "read_committed", "model": "read-committed", "engine": "3.0.11", "nowait": true, "seed": 5, "later": [1, {"x": 2}]}
{"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"nemesis": "partition", "at": 0.15, "nodes": [1, 2]}
{"id": 2, "process": 0, "start": 0.3, "end": 0.4, "status": "committed", "ops": [["read", 1, [1], 1]]}
)";
    History h = parse(text);
    ASSERT_EQ(h.headers.size(), 1u);
    const HistoryHeader& hh = h.headers[0];
    EXPECT_TRUE(hh.have);
    EXPECT_EQ(hh.level, "read_committed");
    EXPECT_EQ(hh.model, "read-committed");
    EXPECT_EQ(hh.engine, "3.0.11");
    EXPECT_EQ(hh.nowait, 1);
    EXPECT_EQ(hh.seed, 5);
    EXPECT_EQ(h.txns.size(), 2u);
    EXPECT_EQ(h.nemesis, 1);
    EXPECT_EQ(h.txns[1].line, 4);
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    writeheader(f, &hh);
    fclose(f);
    EXPECT_EQ(std::string(buf, len),
              "{\"history\": 1, \"level\": \"read_committed\", \"model\": \"read-committed\", "
              "\"engine\": \"3.0.11\", \"nowait\": true, \"seed\": 5}\n");
    free(buf);
    History bare = parse(cases[0].history);
    EXPECT_FALSE(bare.headers[0].have);

    const BadInput bad[] = {
        {"{\"id\": 1, \"status\": \"committed\", \"ops\": []}\n{\"history\": 1}\n",
         "h:2:12: a \"history\" line is only the file's first"},
        {"{\"history\": 2, \"level\": \"snapshot\"}\n",
         "h:1:14: a history of another format (\"history\" is not 1)"},
        {"{\"history\": 1, \"nowait\": 1}\n", "h:1:26: nowait is true or false"},
        {"{\"fault\": 1}\n", "h:1:13: no \"id\""},
    };
    for (const BadInput& b : bad) {
        History x;
        std::string error;
        EXPECT_FALSE(parsehistory("h", b.text, strlen(b.text), &x, &error)) << b.text;
        EXPECT_EQ(error, b.message);
    }
}

// With ties of time, each process's completion still comes before its next invocation, and the
// merged events stay in time order with invocations first.
TEST(Format, EdnPairsEveryProcess) {
    const char* text =
        R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 1]]}
{"id": 2, "process": 0, "start": 0.2, "end": 0.3, "status": "committed", "ops": [["append", 1, 2]]}
{"id": 3, "process": 1, "start": 0.2, "end": 0.2, "status": "unknown", "ops": [["append", 2, 3]]}
)";
    History h = parse(text);
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    writeedn(f, &h);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    EXPECT_EQ(out, "{:type :invoke, :f :txn, :value [[:append 1 1]], :process 0, :time 100000000, "
                   ":index 0}\n"
                   "{:type :invoke, :f :txn, :value [[:append 2 3]], :process 1, :time 200000000, "
                   ":index 1}\n"
                   "{:type :ok, :f :txn, :value [[:append 1 1]], :process 0, :time 200000000, "
                   ":index 2}\n"
                   "{:type :invoke, :f :txn, :value [[:append 1 2]], :process 0, :time 200000000, "
                   ":index 3}\n"
                   "{:type :info, :f :txn, :value [[:append 2 3]], :process 1, :time 200000000, "
                   ":index 4}\n"
                   "{:type :ok, :f :txn, :value [[:append 1 2]], :process 0, :time 300000000, "
                   ":index 5}\n");
}

// What the writer writes, the reader reads back the same.
TEST(Format, WrittenLinesReadBack) {
    const char* text = cases[1].history;
    History h = parse(text);
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    for (const Txn& t : h.txns)
        writetxn(f, &h, &t);
    fclose(f);
    History again = parse(buf);
    ASSERT_EQ(again.txns.size(), h.txns.size());
    std::string out(buf, len);
    free(buf);
    EXPECT_NE(
        out.find("{\"id\": 3, \"process\": 2, \"start\": 0.100000, \"end\": 0.300000, "
                 "\"status\": \"unknown\", \"ops\": [[\"append\", 1, 3], [\"append\", 2, 4]]}"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("\"final\": true, \"ops\": [[\"read\", 1, [1, 3], 3]"), std::string::npos);
    f = open_memstream(&buf, &len);
    writeedn(f, &h);
    fclose(f);
    out.assign(buf, len);
    free(buf);
    EXPECT_NE(out.find("{:type :invoke, :f :txn, :value [[:append 1 1]], :process 0, :time "
                       "100000000, :index 0}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{:type :info, :f :txn, :value [[:append 1 2]], :process 1"),
              std::string::npos);
    EXPECT_NE(out.find("{:type :ok, :f :txn, :value [[:r 1 [1 3]] [:r 2 [4]]], :process 3"),
              std::string::npos);
}

} // namespace
