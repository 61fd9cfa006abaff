// The checker on hand-made histories with replica reads: a replica's read must be a state the
// primary had (a prefix of its commits), it lags by design (no real time to or from it), and
// the writer of what it read is the primary's transaction.
#include "check.h"
#include "history.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

struct Case {
    const char* name;
    const char* history;
    std::map<std::string, long long> counts; // the kinds found; every other kind 0
    // For each model (read-committed, snapshot-isolation, strong-snapshot-isolation,
    // serializable, strict-serializable): P pass, B broken.
    const char* verdicts;
    bool realtime = false; // the counts hold where the model orders by real time, none elsewhere
};

// T1 appends 16 to key 1; T2 reads it and appends 32 to key 2: T1's commit precedes T2's.
const char primary[] =
    R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 16]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.6, "status": "committed", "ops": [["read", 1, [16], 1], ["append", 2, 32]]}
{"id": 3, "process": 2, "start": 0.7, "end": 0.8, "status": "committed", "final": true, "ops": [["read", 1, [16], 1], ["read", 2, [32], 2]]}
)";

const Case cases[] = {
    // Every state in order: nothing, T1, T1 and T2; read while the primary ran and after.
    {"PrefixesPass",
     "+"
     R"({"id": -1, "process": 9, "start": 0.2, "end": 0.3, "status": "committed", "replica": "a1", "ops": [["read", 1, null, null], ["read", 2, null, null]]}
{"id": -2, "process": 9, "start": 0.55, "end": 0.56, "status": "committed", "replica": "a1", "ops": [["read", 1, [16], 1], ["read", 2, null, null]]}
{"id": -3, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 1, [16], 1], ["read", 2, [32], 2]]}
{"id": -4, "process": 10, "start": 0.2, "end": 0.3, "status": "committed", "replica": "s1", "ops": [["read", 1, [16], 1], ["read", 2, [32], 2]]}
)",
     {},
     "PPPPP"},
    // A replica behind the primary: T1 ended before the read started, and it lacks T1.
    {"LagIsNoCycle",
     "+"
     R"({"id": -1, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 1, null, null], ["read", 2, null, null]]}
)",
     {},
     "PPPPP"},
    // T2 without T1, which T2 read: a state the primary never had.
    {"NotAPrefix",
     "+"
     R"({"id": -1, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 1, null, null], ["read", 2, [32], 2]]}
)",
     {{"G-single", 1}, {"replica-prefix", 1}},
     "BBBBB"},
    // T1 and T2 each appended without the other's; the replicas show one each: no order of
    // the primary's commits has both states as prefixes.
    {"TwoStatesNotNested",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 16]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 2, 32]]}
{"id": 3, "process": 2, "start": 0.7, "end": 0.8, "status": "committed", "final": true, "ops": [["read", 1, [16], 1], ["read", 2, [32], 2]]}
{"id": -1, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 1, [16], 1], ["read", 2, null, null]]}
{"id": -2, "process": 10, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a2", "ops": [["read", 1, null, null], ["read", 2, [32], 2]]}
)",
     {{"G-nonadjacent", 1}, {"replica-prefix", 1}},
     "BBBBB"},
    // Write skew on the primary (allowed at snapshot): T1 read key 2 empty and appended to key 1,
    // T2 the other way round. A replica that shows T1 alone is the prefix of T1 first.
    {"PrefixOfWriteSkew",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 2, null, null], ["append", 1, 16]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["read", 1, null, null], ["append", 2, 32]]}
{"id": 3, "process": 2, "start": 0.7, "end": 0.8, "status": "committed", "final": true, "ops": [["read", 1, [16], 1], ["read", 2, [32], 2]]}
{"id": -1, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 1, [16], 1], ["read", 2, null, null]]}
)",
     {{"G2-item", 1}},
     "PPPBB"},
    // T1 ended before T2 started, on other keys: the replica shows T2 without T1. Only where
    // the level orders commits by real time is that known.
    {"RealTimeOrder",
     R"({"id": 1, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 16]]}
{"id": 2, "process": 1, "start": 0.3, "end": 0.4, "status": "committed", "ops": [["append", 2, 32]]}
{"id": 4, "process": 3, "start": 0.45, "end": 0.46, "status": "committed", "ops": [["read", 1, [16], 1]]}
{"id": 3, "process": 2, "start": 0.7, "end": 0.8, "status": "committed", "final": true, "ops": [["read", 1, [16], 1], ["read", 2, [32], 2]]}
{"id": -1, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 1, null, null], ["read", 2, [32], 2]]}
)",
     {{"G-single", 1}, {"replica-prefix", 1}},
     "PPBPB",
     true},
    // One replica's reads go back in time: its second read lacks what its first showed.
    {"BackInTime",
     "+"
     R"({"id": -1, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 1, [16], 1], ["read", 2, null, null]]}
{"id": -2, "process": 9, "start": 1.1, "end": 1.2, "status": "committed", "replica": "a1", "ops": [["read", 1, null, null], ["read", 2, null, null]]}
)",
     {{"G-single", 1}, {"replica-prefix", 1}},
     "BBBBB"},
    // What the replica shows must be what the primary committed.
    {"AbortedOnTheReplica",
     "+"
     R"({"id": 5, "process": 4, "start": 0.1, "end": 0.2, "status": "aborted", "ops": [["append", 3, 80]]}
{"id": -1, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 3, [80], 5]]}
)",
     {{"G1a", 1}},
     "BBBBB"},
    {"GarbageOnTheReplica",
     "+"
     R"({"id": -1, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 1, [16, 99], 6]]}
)",
     {{"garbage-read", 1}},
     "BBBBB"},
};

// A history that begins with "+" is primary's transactions and then the rest.
History parse(const char* text) {
    std::string all = text;
    if (all[0] == '+')
        all = primary + all.substr(1);
    text = all.c_str();
    History h;
    std::string error;
    EXPECT_TRUE(parsehistory("h", text, strlen(text), &h, &error)) << error;
    return h;
}

char letter(Judged v) {
    return v == JudgedPass ? 'P' : v == JudgedBroken ? 'B' : 'U';
}

class ReplicaHistories : public testing::TestWithParam<Case> {};

TEST_P(ReplicaHistories, FindingsAndVerdictForEveryModel) {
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
                it == c.counts.end() || (c.realtime && !realtimeorder(static_cast<Model>(l))) ? 0 : it->second;
            EXPECT_EQ(r.findings[a].count, want) << anomalynames[a] << " by " << modelnames[l];
        }
        EXPECT_EQ(letter(r.verdict), c.verdicts[l]) << modelnames[l];
    }
}

INSTANTIATE_TEST_SUITE_P(Replica, ReplicaHistories, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(ReplicaExplain, TheCycleIsTold) {
    History h = parse(cases[2].history);
    CheckResult r;
    std::string error;
    ASSERT_TRUE(checkhistory(&h, ReadCommitted, &r, &error)) << error;
    ASSERT_EQ(r.findings[ReplicaPrefix].lines.size(), 1u);
    EXPECT_EQ(r.findings[ReplicaPrefix].lines[0],
              "replica-prefix cycle of 3 transactions: T-1 < T1 because T-1 read nothing (no row) "
              "from key 1 and T1 appended 16, the next value; T1 < T2 because T2 read [16] from "
              "key 1 and T1 appended 16; T2 < T-1 because T-1 read [32] from key 2 and T2 "
              "appended 32");
}

// The replica's name goes out as it came in, and a bad one is refused.
TEST(ReplicaFormat, NameRoundTrips) {
    History h = parse(
        R"({"id": -7, "process": 9, "start": 0.1, "end": 0.2, "status": "committed", "replica": "s1", "ops": [["read", 1, null, null]]}
{"id": 8, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 128]]}
)");
    ASSERT_EQ(h.replicas.size(), 1u);
    char buf[512] = "";
    FILE* f = fmemopen(buf, sizeof buf, "w");
    writetxn(f, &h, &h.txns[0]);
    writetxn(f, &h, &h.txns[1]);
    fclose(f);
    EXPECT_EQ(std::string(buf),
              "{\"id\": -7, \"process\": 9, \"start\": 0.100000, \"end\": 0.200000, \"status\": "
              "\"committed\", \"replica\": \"s1\", \"ops\": [[\"read\", 1, null, null]]}\n"
              "{\"id\": 8, \"process\": 0, \"start\": 0.100000, \"end\": 0.200000, \"status\": "
              "\"committed\", \"ops\": [[\"append\", 1, 128]]}\n");
    History bad;
    std::string error;
    const char* text = R"({"id": 1, "status": "committed", "replica": "", "ops": []})"
                       "\n";
    EXPECT_FALSE(parsehistory("b", text, strlen(text), &bad, &error));
    EXPECT_EQ(error, "b:1:47: replica is a replica's name");
}

} // namespace
