// The verdicts of the anomaly tests on hand-made records, and the expectations files; no server.
#include "anomalies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace {

// The writers' numbers of the hand-made records: the table's rows, then T1..T3.
const long long T0 = 5, T1 = 101, T2 = 102, T3 = 103;

// A record in which every step ran alone in list order and did nothing remarkable; the helpers
// change what the case needs, naming steps by label.
struct Rec {
    const AnomalyTest* t;
    TestRecord r;

    explicit Rec(const char* name) : t(findtest(name)) {
        memset(&r, 0, sizeof r);
        EXPECT_NE(t, nullptr) << name;
        for (int i = 0; t && i < t->nsteps; i++) {
            r.steps[i].ran = true;
            r.steps[i].startseq = 10 * i;
            r.steps[i].endseq = 10 * i + 1;
            r.txns[t->steps[i].txn] = {true, 101 + t->steps[i].txn};
        }
    }
    int at(const char* label) {
        int i = findstep(t, label);
        EXPECT_GE(i, 0) << label;
        return i < 0 ? 0 : i;
    }
    Rec& rows(const char* label, std::initializer_list<Row> rs) {
        StepRecord& s = r.steps[at(label)];
        s.nrows = 0;
        for (const Row& x : rs)
            s.rows[s.nrows++] = x;
        return *this;
    }
    Rec& affected(const char* label, long long n) {
        r.steps[at(label)].affected = n;
        return *this;
    }
    // The step is refused and the later steps of its transaction are skipped.
    Rec& refuse(const char* label, Refusal kind, bool updateconflict = false) {
        int i = at(label);
        StepRecord& s = r.steps[i];
        s.refused = true;
        s.kind = kind;
        s.updateconflict = updateconflict;
        snprintf(s.message, sizeof s.message, "refused for the test");
        for (int k = i + 1; k < t->nsteps; k++)
            if (t->steps[k].txn == t->steps[i].txn)
                r.steps[k].skipped = true;
        return *this;
    }
    // The step ran on until just after step until ended.
    Rec& waits(const char* label, const char* until) {
        r.steps[at(label)].endseq = r.steps[at(until)].endseq + 1;
        return *this;
    }
    // The step ran from start to end in the run's sequence.
    Rec& span(const char* label, long long start, long long end) {
        r.steps[at(label)].startseq = start;
        r.steps[at(label)].endseq = end;
        return *this;
    }
    // The step started just after step after ended (and ran no longer than before).
    Rec& late(const char* label, const char* after) {
        StepRecord& s = r.steps[at(label)];
        long long len = s.endseq - s.startseq;
        s.startseq = r.steps[at(after)].endseq + 1;
        s.endseq = s.startseq + len;
        return *this;
    }
};

// The levels' modes, as the program derives them: what a step can wait for, and the classes of
// cycle the level's model prohibits.
const unsigned readcommitted = modelprohibits("read-committed");
const unsigned snapshotisolation = modelprohibits("snapshot-isolation");
const unsigned serializable = modelprohibits("serializable");
const Mode snap = {false, false, false, snapshotisolation};
const Mode rc = {false, false, false, readcommitted};
const Mode rcnorv = {false, false, true, readcommitted};
const Mode cons = {false, true, false, serializable};
const Mode snapnowait = {true, false, false, snapshotisolation};
const Mode consnowait = {true, true, false, serializable};

std::string cellof(Rec& rec, const Mode& m) {
    Verdict v = judge(rec.t, &rec.r, &m);
    char cell[cellsize];
    celltext(&v, cell, sizeof cell);
    return cell;
}

struct Case {
    const char* name;
    std::function<Rec()> record;
    Mode mode;
    const char* cell;
};

// Read skew through a delete's condition, as read committed gives it on 3.0.11.
Rec gsinglewrite() {
    Rec r("G-single-write");
    r.rows("T1 reads x", {{1, 10, T0}})
        .rows("T2 reads", {{1, 10, T0}, {2, 20, T0}})
        .rows("T2 writes x", {{1, 12, T2}})
        .affected("T2 writes x", 1)
        .rows("T2 writes y", {{2, 18, T2}})
        .affected("T2 writes y", 1)
        .rows("T1 deletes", {{1, 12, T2}, {2, 18, T2}});
    return r;
}

// A lost update as the no-record-version level gives it: the second writer waited and went on.
Rec p4lost() {
    Rec r("P4");
    r.rows("T1 reads", {{1, 10, T0}})
        .rows("T2 reads", {{1, 10, T0}})
        .rows("T1 writes", {{1, 11, T1}})
        .affected("T1 writes", 1)
        .rows("T2 writes", {{1, 11, T2}})
        .affected("T2 writes", 1)
        .waits("T2 writes", "T1 commits");
    return r;
}

Rec p4increment(int written) {
    Rec r("P4-increment");
    r.rows("T1 adds 1", {{1, 11, T1}})
        .affected("T1 adds 1", 1)
        .rows("T2 adds 1", {{1, written, T2}})
        .affected("T2 adds 1", 1)
        .waits("T2 adds 1", "T1 commits");
    return r;
}

Rec pmp(bool sees) {
    Rec r("PMP");
    r.rows("T1 reads", {}).rows("T2 inserts", {{3, 30, T2}}).affected("T2 inserts", 1);
    if (sees)
        r.rows("T1 reads again", {{3, 30, T2}});
    else
        r.rows("T1 reads again", {});
    return r;
}

Rec g2item() {
    Rec r("G2-item");
    r.rows("T1 reads", {{1, 10, T0}, {2, 20, T0}})
        .rows("T2 reads", {{1, 10, T0}, {2, 20, T0}})
        .rows("T1 writes x", {{1, 11, T1}})
        .affected("T1 writes x", 1)
        .rows("T2 writes y", {{2, 21, T2}})
        .affected("T2 writes y", 1);
    return r;
}

Rec otv(bool vanish) {
    Rec r("OTV");
    r.rows("T1 writes x", {{1, 11, T1}})
        .rows("T1 writes y", {{2, 19, T1}})
        .rows("T2 writes x", {{1, 12, T2}})
        .rows("T2 writes y", {{2, 18, T2}})
        .rows("T3 reads both", {{1, 12, T2}, {2, 18, T2}});
    if (vanish)
        r.rows("T3 reads x", {{1, 12, T2}}).rows("T3 reads y", {{2, 19, T1}});
    else
        r.rows("T3 reads x", {{1, 11, T1}}).rows("T3 reads y", {{2, 19, T1}});
    return r;
}

Rec gsinglestatement(int yvalue, long long ywriter) {
    Rec r("G-single-statement");
    r.rows("T3 holds key 9", {{9, 90, T3}})
        .rows("T1 reads in one statement", {{1, 10, T0}, {2, yvalue, ywriter}})
        .waits("T1 reads in one statement", "T3 rolls back")
        .rows("T2 writes x", {{1, 12, T2}})
        .rows("T2 writes y", {{2, 18, T2}});
    return r;
}

// Write skew at table stability with T2's first read waiting for T1's lock: T1 reads both rows
// and writes x, T2's read waits until T1's commit and then reads T2's older snapshot.
Rec g2itemwait(const char* name, bool seesx) {
    Rec r(name);
    r.rows("T1 reads", {{1, 10, T0}, {2, 20, T0}})
        .rows("T1 writes x", {{1, 11, T1}})
        .affected("T1 writes x", 1)
        .rows("T2 reads", {{1, seesx ? 11 : 10, seesx ? T1 : T0}, {2, 20, T0}})
        .waits("T2 reads", "T1 commits")
        .rows("T2 writes y", {{2, 21, T2}})
        .affected("T2 writes y", 1);
    return r;
}

// PMP with T1's first read under way from after T2's insert until after T2's commit, seeing its
// row: held by T2's table lock at table stability when waiting, merely slow otherwise.
Rec pmpslowread(bool afterinsert) {
    Rec r = pmp(true);
    r.rows("T1 reads", {{3, 30, T2}});
    StepRecord& s = r.r.steps[r.at("T1 reads")];
    if (afterinsert)
        s.startseq = r.r.steps[r.at("T2 inserts")].startseq + 1;
    s.endseq = r.r.steps[r.at("T2 commits")].endseq + 1;
    return r;
}

// P4 under load: T1's read started only after T2's write, and waited for T2's end.
Rec p4lateread() {
    Rec r = p4lost();
    StepRecord& s = r.r.steps[r.at("T1 reads")];
    s.startseq = r.r.steps[r.at("T2 writes")].startseq + 1;
    s.endseq = r.r.steps[r.at("T2 commits")].startseq + 1;
    return r;
}

Rec g2twoedges() {
    Rec r("G2-two-edges");
    r.rows("T1 reads", {{1, 10, T0}, {2, 20, T0}})
        .rows("T2 adds 5", {{2, 25, T2}})
        .rows("T3 reads", {{1, 10, T0}, {2, 25, T2}})
        .rows("T1 writes x", {{1, 0, T1}});
    return r;
}

// G2-two-edges at table stability with T2's write refused by its lock time-out and T3 reading
// the first rows: each step's start and end in the run's sequence, in the test's order; T1's
// write refused too where t1refused.
Rec g2twoedgeslocks(std::initializer_list<long long> seq, bool t1refused) {
    Rec r = g2twoedges();
    r.rows("T3 reads", {{1, 10, T0}, {2, 20, T0}});
    const long long* q = seq.begin();
    for (int i = 0; i < r.t->nsteps && q + 1 < seq.end(); i++, q += 2)
        r.span(r.t->steps[i].label, q[0], q[1]);
    r.refuse("T2 adds 5", RefusedLockTimeout);
    if (t1refused)
        r.refuse("T1 writes x", RefusedLockTimeout);
    return r;
}

const Case cases[] = {
    {"GSingleWriteReadSkewThroughTheDelete", gsinglewrite, rc,
     "anomaly (G-single: T2 overwrote id 1 after T1 read it; T1 read T2's id 2)"},
    {"GSingleWriteRefusedDelete",
     [] {
         Rec r = gsinglewrite();
         r.refuse("T1 deletes", RefusedConflict, true);
         return r;
     },
     rc, "prevented (update conflict at 'T1 deletes')"},
    {"GSingleWriteDeleteOfTheOldRow",
     [] {
         // The delete acted on T1's snapshot after T2 had committed: T2's y is lost.
         Rec r = gsinglewrite();
         r.rows("T1 deletes", {{1, 12, T2}}).affected("T1 deletes", 1);
         return r;
     },
     rc, "anomaly (G-single: T2 overwrote id 1 after T1 read it; T1 overwrote T2's id 2)"},
    {"GSingleWriteDeleteCountWithoutItsRow",
     [] {
         Rec r = gsinglewrite();
         r.affected("T1 deletes", 1);
         return r;
     },
     rc, "error ('T1 deletes' deleted 1 rows, its probe shows 0)"},
    {"P4LostUpdate", p4lost, rcnorv,
     "anomaly (G-single: T1 overwrote id 1 after T2 read it; T2 overwrote T1's id 1)"},
    {"P4SecondWriterRefused",
     [] {
         Rec r = p4lost();
         r.refuse("T2 writes", RefusedConflict, true);
         return r;
     },
     rc, "prevented (update conflict at 'T2 writes')"},
    {"P4SecondReadAfterTheCommitIsUnreliable",
     [] {
         Rec r = p4lost();
         r.late("T2 reads", "T1 commits");
         return r;
     },
     rcnorv, "unreliable ('T1 writes' started before 'T2 reads' ended)"},
    {"P4IncrementReadTheOthersValue", [] { return p4increment(12); }, rcnorv,
     "prevented (no cycle: T2 overwrote T1's id 1; T2 read T1's id 1)"},
    {"P4IncrementLost", [] { return p4increment(11); }, rcnorv,
     "anomaly (G-single: T1 overwrote id 1 after T2 read it; T2 overwrote T1's id 1)"},
    {"P4IncrementWithoutWaiting", [] { return p4increment(12); }, snapnowait,
     "untested (its question needs a statement that waits)"},
    {"PMPPhantom", [] { return pmp(true); }, rc,
     "anomaly (G-single: T2 changed id 3 after T1 read it; T1 read T2's id 3)"},
    {"PMPNoPhantom", [] { return pmp(false); }, rc,
     "prevented (no cycle: T2 changed id 3 after T1 read it)"},
    {"PMPFirstReadAfterTheCommitIsUnreliable",
     [] {
         Rec r = pmp(false);
         r.late("T1 reads", "T2 commits");
         return r;
     },
     rc, "unreliable ('T2 inserts' started before 'T1 reads' ended)"},
    {"PMPInsertHeldByATableLock",
     [] {
         // Table stability: the insert waits for T1's end, so T2 commits after T1's reads.
         Rec r = pmp(false);
         r.waits("T2 inserts", "T1 commits").late("T2 commits", "T2 inserts");
         return r;
     },
     cons, "prevented (no cycle: T2 changed id 3 after T1 read it)"},
    {"PMPInsertWithoutWaitingIsNoLockWait",
     [] {
         Rec r = pmp(false);
         r.waits("T2 inserts", "T1 commits").late("T2 commits", "T2 inserts");
         return r;
     },
     consnowait, "unreliable ('T1 reads again' started before 'T2 commits' ended)"},
    {"PMPSlowCommitIsNoLockWait",
     [] {
         // T2's commit ran on past T1's second read and commit: slow, since a commit waits for
         // no lock, so the second read may have come before it.
         Rec r = pmp(false);
         r.waits("T2 commits", "T1 commits");
         return r;
     },
     rc, "unreliable ('T1 reads again' started before 'T2 commits' ended)"},
    {"PMPRowOutsideTheConditionIsAFault",
     [] {
         Rec r = pmp(false);
         r.rows("T1 reads", {{1, 10, T0}});
         return r;
     },
     rc, "error ('T1 reads' returned id 1 = 10, which its condition does not select)"},
    {"MissedMatchingRowIsAFault",
     [] {
         Rec r("G-single-predicate");
         r.rows("T1 reads", {{2, 20, T0}})
             .rows("T2 writes", {{1, 12, T2}, {2, 20, T0}})
             .affected("T2 writes", 1)
             .rows("T1 reads again", {{1, 12, T2}});
         return r;
     },
     rc, "error ('T1 reads' passed over id 1, which it matched)"},
    {"GSinglePredicate",
     [] {
         Rec r("G-single-predicate");
         r.rows("T1 reads", {{1, 10, T0}, {2, 20, T0}})
             .rows("T2 writes", {{1, 12, T2}, {2, 20, T0}})
             .affected("T2 writes", 1)
             .rows("T1 reads again", {{1, 12, T2}});
         return r;
     },
     rc, "anomaly (G-single: T2 overwrote id 1 after T1 read it; T1 read T2's id 1)"},
    {"G1aAbortedRead",
     [] {
         Rec r("G1a");
         r.rows("T1 writes", {{1, 101, T1}})
             .rows("T2 reads", {{1, 101, T1}, {2, 20, T0}})
             .rows("T2 reads again", {{1, 10, T0}, {2, 20, T0}});
         return r;
     },
     rc, "anomaly (G1a: T2 read id 1 = 101 of T1, which rolled back)"},
    {"G1aNothingSeen",
     [] {
         Rec r("G1a");
         r.rows("T1 writes", {{1, 101, T1}})
             .rows("T2 reads", {{1, 10, T0}, {2, 20, T0}})
             .rows("T2 reads again", {{1, 10, T0}, {2, 20, T0}});
         return r;
     },
     rc, "prevented (no read saw a version of a transaction that rolled back)"},
    {"G1bIntermediateRead",
     [] {
         Rec r("G1b");
         r.rows("T1 writes 101", {{1, 101, T1}})
             .rows("T2 reads", {{1, 101, T1}, {2, 20, T0}})
             .rows("T1 writes 11", {{1, 11, T1}})
             .rows("T2 reads again", {{1, 11, T1}, {2, 20, T0}});
         return r;
     },
     rc, "anomaly (G1b: T2 read id 1 = 101 of T1, which it replaced)"},
    {"G1cEachSawTheOthersWrite",
     [] {
         Rec r("G1c");
         r.rows("T1 writes x", {{1, 11, T1}})
             .rows("T2 writes y", {{2, 22, T2}})
             .rows("T1 reads y", {{2, 22, T2}})
             .rows("T2 reads x", {{1, 11, T1}});
         return r;
     },
     rc,
     "anomaly (G1c: T2 read T1's id 1; T1 read T2's id 2; also dirty read: 'T1 reads y' saw id 2 = "
     "22 of T2 before T2's commit started)"},
    {"G1cWriteSkewIsNotG1c",
     [] {
         Rec r("G1c");
         r.rows("T1 writes x", {{1, 11, T1}})
             .rows("T2 writes y", {{2, 22, T2}})
             .rows("T1 reads y", {{2, 20, T0}})
             .rows("T2 reads x", {{1, 10, T0}});
         return r;
     },
     rc,
     "prevented (no G1c cycle; also G2-item cycle of 2 transactions: T1 < T2 because T2 overwrote "
     "id 2 after T1 read it; T2 < T1 because T1 overwrote id 1 after T2 read it)"},
    {"OTVVanished", [] { return otv(true); }, rc,
     "anomaly (OTV: T2 overwrote id 2 after T3 read it; T3 read T2's id 1; also dirty read: 'T3 "
     "reads x' saw id 1 = 12 of T2 before T2's commit started)"},
    {"OTVNonRepeatableReadIsNoVanish", [] { return otv(false); }, rc,
     "prevented (no OTV cycle; also G-single cycle of 2 transactions: T3 < T2 because T2 overwrote "
     "id 1 after T3 read it; T2 < T3 because T3 read T2's id 1)"},
    {"G2ItemWriteSkew", g2item, rc,
     "anomaly (G2-item: T2 overwrote id 2 after T1 read it; T1 overwrote id 1 after T2 read "
     "it)"},
    {"G2ItemEndStateAgrees",
     [] {
         Rec r = g2item();
         r.r.haveend = true;
         r.r.nend = 2;
         r.r.end[0] = {1, 11, T1};
         r.r.end[1] = {2, 21, T2};
         return r;
     },
     rc,
     "anomaly (G2-item: T2 overwrote id 2 after T1 read it; T1 overwrote id 1 after T2 read "
     "it)"},
    {"CommittedWriteLostFromTheEndState",
     [] {
         Rec r = g2item();
         r.r.haveend = true;
         r.r.nend = 2;
         r.r.end[0] = {1, 10, T0};
         r.r.end[1] = {2, 21, T2};
         return r;
     },
     rc, "anomaly (end state: id 1 is 10 of T0, the last committed version 11 of T1)"},
    {"G2ItemRefusedCommit",
     [] {
         Rec r = g2item();
         r.refuse("T2 commits", RefusedConflict, true);
         return r;
     },
     rc, "prevented ('T2 commits' refused)"},
    {"G2ItemCycleOfTableLockWaits",
     [] {
         // Table stability: each writer waits for the other's table lock until one is refused.
         Rec r = g2item();
         r.waits("T1 writes x", "T2 writes y").refuse("T2 writes y", RefusedLockTimeout);
         r.r.steps[r.at("T2 writes y")].endseq = r.r.steps[r.at("T1 commits")].startseq - 1;
         return r;
     },
     cons, "prevented (a cycle of waits, ended by a refusal)"},
    {"G2ItemLateReadIsUnreliable",
     [] {
         Rec r = g2item();
         r.late("T2 reads", "T1 commits");
         return r;
     },
     rc, "unreliable ('T1 writes x' started before 'T2 reads' ended)"},
    {"G2TwoEdges", g2twoedges, rc,
     "anomaly (G2-item: T2 overwrote id 2 after T1 read it; T3 read T2's id 2; T1 overwrote id "
     "1 after T3 read it)"},
    {"G2TwoEdgesThirdSawTheOldState",
     [] {
         Rec r = g2twoedges();
         r.rows("T3 reads", {{1, 10, T0}, {2, 20, T0}});
         return r;
     },
     rc,
     "prevented (no cycle: T2 overwrote id 2 after T1 read it; T1 overwrote id 1 after T3 read it; "
     "T2 overwrote id 2 after T3 read it)"},
    {"G2TwoEdgesRefusedReaderIsNoBrokenOrder",
     [] {
         // Table stability: T3's read waits until its lock time-out while T1 goes on.
         Rec r = g2twoedges();
         r.late("T1 writes x", "T3 reads").r.steps[r.at("T3 reads")].endseq =
             r.r.steps[r.at("T1 writes x")].startseq + 1;
         r.refuse("T3 reads", RefusedLockTimeout);
         return r;
     },
     cons, "prevented (a cycle of waits, ended by a refusal)"},
    // Table stability, as 4.0.5 ran it: T3's read waits behind T2's queued write, which waits
    // for T1's read lock; T1's write is refused and T3's read goes on.
    {"G2TwoEdgesReadQueuedBehindAReader",
     [] {
         return g2twoedgeslocks({1, 2, 3, 12, 13, 14, 4, 8, 9, 10, 5, 6, 15, 16}, true);
     },
     cons, "prevented (a cycle of waits, ended by a refusal)"},
    // T2's write was refused before T3's read started, and no one else ended while it ran: the
    // read was slow, not held.
    {"G2TwoEdgesSlowReadAfterTheRefusalIsNotHeld",
     [] {
         return g2twoedgeslocks({1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 8, 13, 14, 15}, false);
     },
     cons, "unreliable ('T1 writes x' started before 'T3 reads' ended)"},
    // T3's read waits behind T2's queued request and goes on when T2's lock time-out refuses it;
    // T1's write waited for T3.
    {"G2TwoEdgesReadQueuedBehindAWaitingWrite",
     [] {
         return g2twoedgeslocks({1, 2, 3, 7, 8, 9, 4, 10, 11, 12, 5, 13, 14, 15}, false);
     },
     cons, "prevented (a cycle of waits, ended by a refusal)"},
    {"GSingleStatementSkew", [] { return gsinglestatement(18, T2); }, rc,
     "anomaly (G-single: T2 overwrote id 1 after T1 read it; T1 read T2's id 2)"},
    {"GSingleStatementOneState", [] { return gsinglestatement(20, T0); }, rc,
     "prevented (no cycle: T2 overwrote id 1 after T1 read it; T2 overwrote id 2 after T1 read "
     "it)"},
    {"ReadOfAVersionNoOneWrote",
     [] {
         Rec r = g2item();
         r.rows("T1 reads", {{1, 15, T0}, {2, 20, T0}});
         return r;
     },
     rc, "error ('T1 reads' read id 1 = 15 of writer 5, a version no transaction wrote)"},
    {"UnknownRefusalIsAnError",
     [] {
         Rec r = g2item();
         r.refuse("T1 writes x", RefusedOther);
         return r;
     },
     rc, "error ('T1 writes x': refused for the test)"},
    // A step's overlap with another's commit is a lock wait only where the level could make it
    // wait: never without waiting, never for a read that takes no lock, never for a transaction
    // that held nothing when the step started.
    {"SlowReadWithoutWaitingIsNoLockWait", [] { return pmpslowread(true); }, consnowait,
     "unreliable ('T2 inserts' started before 'T1 reads' ended)"},
    {"SlowSnapshotReadIsNoLockWait", [] { return pmpslowread(true); }, snap,
     "unreliable ('T2 inserts' started before 'T1 reads' ended)"},
    {"ReadBeforeTheOthersInsertIsNoLockWait", [] { return pmpslowread(false); }, cons,
     "unreliable ('T2 inserts' started before 'T1 reads' ended)"},
    {"ReadAfterTheOthersInsertIsUnreliableThoughHeld", [] { return pmpslowread(true); }, cons,
     "unreliable ('T2 inserts' started before 'T1 reads' ended)"},
    // A wait that began after the order broke does not excuse it.
    {"P4ReadAfterTheOthersWriteIsUnreliable", p4lateread, rcnorv,
     "unreliable ('T2 writes' started before 'T1 reads' ended)"},
    {"DirtyReadIsNamed",
     [] {
         // T2's read, done before T1 began to commit, saw T1's x.
         Rec r = g2itemwait("G2-item-wait", true);
         StepRecord& s = r.r.steps[r.at("T2 reads")];
         s.endseq = s.startseq + 1;
         return r;
     },
     rc, "anomaly (dirty read: 'T2 reads' saw id 1 = 11 of T1 before T1's commit started)"},
    {"G2ItemWaitAtTableStability", [] { return g2itemwait("G2-item-wait", false); }, cons,
     "anomaly (G2-item: T2 overwrote id 2 after T1 read it; T1 overwrote id 1 after T2 read "
     "it)"},
    {"G2ItemWaitSlowReadAtSnapshotIsNoLockWait", [] { return g2itemwait("G2-item-wait", false); },
     snap, "unreliable ('T1 commits' started before 'T2 reads' ended)"},
    {"G2ItemWaitReadAfterTheCommitIsUnreliable",
     [] {
         Rec r = g2itemwait("G2-item-wait", true);
         r.late("T2 reads", "T1 commits");
         return r;
     },
     cons, "unreliable ('T1 commits' started before 'T2 reads' ended)"},
    {"G2ItemReserveBothIsSerial", [] { return g2itemwait("G2-item-reserve-both", true); }, cons,
     "prevented (no cycle: T2 overwrote id 2 after T1 read it; T2 read T1's id 1)"},
    // Records of a run under 30 CPU hogs on the program's core: the client's order of calls is
    // not the engine's, and where the record cannot show the question was asked the cell is
    // unreliable, a refusal included.
    {"RefusalAfterTheOthersLaterStepIsUnreliable",
     [] {
         // T2's update of y was refused because T1's delete, handed out after it, got there first.
         Rec r = gsinglewrite();
         r.span("T1 reads x", 1, 2).span("T2 reads", 3, 4).span("T2 writes x", 5, 6);
         r.span("T2 writes y", 7, 12).span("T2 commits", 13, 14).span("T1 deletes", 8, 9);
         r.span("T1 commits", 10, 11).refuse("T2 writes y", RefusedConflict);
         r.r.steps[r.at("T2 writes y")].erased = true;
         return r;
     },
     rc, "unreliable ('T1 deletes' started before 'T2 writes y' ended)"},
    {"RefusedFirstStepAfterTheOthersStatementIsUnreliable",
     [] {
         // T3's insert of key 9 came after T1's statement had inserted it.
         Rec r = gsinglestatement(20, T0);
         r.span("T3 holds key 9", 1, 5).span("T1 reads in one statement", 2, 3);
         r.refuse("T3 holds key 9", RefusedUniqueKey);
         return r;
     },
     rc, "unreliable ('T1 reads in one statement' started before 'T3 holds key 9' ended)"},
    {"LockTimeOutOfAWriteNothingHeldIsUnreliable",
     [] {
         // T1's write waited for T2's read lock, which T2 had not asked for when T1's write
         // started: T2's read got there first.
         Rec r = g2itemwait("G2-item-wait", false);
         r.span("T1 reads", 1, 2).span("T1 writes x", 3, 7).span("T2 reads", 4, 5);
         r.span("T2 writes y", 6, 10).span("T1 commits", 8, 9).span("T2 commits", 11, 12);
         r.refuse("T1 writes x", RefusedLockTimeout);
         return r;
     },
     cons, "unreliable ('T2 reads' started before 'T1 writes x' ended)"},
    {"ReadBehindALaterWriteIsUnreliable",
     [] {
         // T2's read ran on past T1's write and commit; when it started T1 had only read and no
         // write was waiting, so it had nothing to wait for.
         Rec r = g2item();
         r.span("T1 reads", 1, 3).span("T2 reads", 2, 8).span("T1 writes x", 4, 5);
         r.span("T1 commits", 6, 7).span("T2 writes y", 9, 10).span("T2 commits", 11, 12);
         return r;
     },
     cons, "unreliable ('T1 writes x' started before 'T2 reads' ended)"},
    {"PredicateReadAfterTheOthersInsertIsUnreliable",
     [] {
         // T2's read started after T1's insert and waited for T1's commit.
         Rec r("G2");
         r.rows("T1 reads", {}).rows("T2 reads", {{3, 30, T1}});
         r.rows("T1 inserts", {{3, 30, T1}}).affected("T1 inserts", 1);
         r.rows("T2 inserts", {{4, 42, T2}}).affected("T2 inserts", 1);
         r.span("T1 reads", 1, 2).span("T1 inserts", 3, 4).span("T2 reads", 5, 9);
         r.span("T1 commits", 7, 8).span("T2 inserts", 10, 11).span("T2 commits", 12, 13);
         return r;
     },
     rcnorv, "unreliable ('T1 inserts' started before 'T2 reads' ended)"},
    {"DeleteBeforeTheOthersWriteIsUnreliable",
     [] {
         Rec r("G-single-write-2");
         r.rows("T1 reads x", {{1, 10, T0}}).rows("T2 reads", {{1, 10, T0}});
         r.rows("T1 deletes", {{1, 10, T0}}).affected("T1 deletes", 1);
         r.rows("T2 writes x", {{1, 12, T2}}).affected("T2 writes x", 1);
         r.span("T1 reads x", 1, 2).span("T2 reads", 3, 8).span("T1 deletes", 4, 5);
         r.span("T1 commits", 6, 7).span("T2 writes x", 9, 10).span("T2 writes y", 11, 12);
         r.span("T2 commits", 13, 14);
         return r;
     },
     rcnorv, "unreliable ('T1 deletes' started before 'T2 writes x' ended)"},
    {"LateWriteAfterTheOthersCommitIsUnreliable",
     [] {
         // T2's write came after T1's commit: a lost update read committed allows, but not the
         // question of two concurrent writers.
         Rec r = p4lost();
         r.late("T2 writes", "T1 commits");
         return r;
     },
     rc, "unreliable ('T1 commits' started before 'T2 writes' started)"},
    {"FirstReadAfterTheOthersWriteIsUnreliable",
     [] {
         Rec r("G-single-predicate");
         r.rows("T1 reads", {{2, 20, T0}})
             .rows("T2 writes", {{1, 12, T2}, {2, 20, T0}})
             .affected("T2 writes", 1)
             .rows("T1 reads again", {{1, 12, T2}});
         r.span("T2 writes", 1, 2).span("T1 reads", 3, 6).span("T2 commits", 4, 5);
         r.span("T1 reads again", 7, 8).span("T1 commits", 9, 10);
         return r;
     },
     rcnorv, "unreliable ('T2 writes' started before 'T1 reads' ended)"},
    {"WriteOfAnotherRowIsNotHeld",
     [] {
         // T2's write of y ran past T1's commit, but T1 had written only x: slow, not held.
         Rec r("G1c");
         r.rows("T1 writes x", {{1, 11, T1}}).rows("T2 writes y", {{2, 22, T2}});
         r.rows("T1 reads y", {{2, 20, T0}}).rows("T2 reads x", {{1, 11, T1}});
         r.span("T1 writes x", 1, 3).span("T2 writes y", 2, 8).span("T1 reads y", 4, 5);
         r.span("T1 commits", 6, 7).span("T2 reads x", 9, 10).span("T2 commits", 11, 12);
         return r;
     },
     rc, "unreliable ('T1 reads y' started before 'T2 writes y' ended)"},
    {"StuckTest",
     [] {
         Rec r = g2item();
         r.r.stuck = true;
         return r;
     },
     rc, "stuck"},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Verdicts : public testing::TestWithParam<Case> {};

TEST_P(Verdicts, CellOfTheRecord) {
    Rec r = GetParam().record();
    EXPECT_EQ(cellof(r, GetParam().mode), GetParam().cell);
}

INSTANTIATE_TEST_SUITE_P(Anomalies, Verdicts, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

} // namespace

// A cycle of two anti-dependencies is no G-single: the judge that counts at most one says
// prevented, and names the write skew it holds.
TEST(AnomalyVerdicts, WriteSkewIsNoGSingle) {
    AnomalyTest t = *findtest("G2-item");
    t.sought = SeekGsingle;
    Rec r = g2item();
    r.t = &t;
    EXPECT_EQ(
        cellof(r, snap),
        "prevented (no G-single cycle; also G2-item cycle of 2 transactions: T1 < T2 because T2 "
        "overwrote id 2 after T1 read it; T2 < T1 because T1 overwrote id 1 after T2 read it)");
}

TEST(AnomalyTable, EveryTestIsNamedOnceAndWellFormed) {
    std::set<std::string> names;
    for (int i = 0; i < nanomalytests; i++) {
        const AnomalyTest& t = anomalytests[i];
        EXPECT_TRUE(names.insert(t.name).second) << t.name;
        EXPECT_GT(t.nsteps, 0);
        EXPECT_LE(t.nsteps, maxsteps);
        std::set<std::string> labels;
        for (int s = 0; s < t.nsteps; s++) {
            const Step& st = t.steps[s];
            EXPECT_TRUE(labels.insert(st.label).second) << t.name << ": " << st.label;
            EXPECT_GE(st.txn, 0);
            EXPECT_LT(st.txn, maxtxns);
            bool needssql = st.kind == StepRead || st.kind == StepWrite;
            EXPECT_EQ(needssql, st.sql != nullptr) << t.name << ": " << st.label;
            EXPECT_EQ(needssql, st.match != nullptr) << t.name << ": " << st.label;
            EXPECT_EQ(st.kind == StepWrite, st.probe != nullptr) << t.name << ": " << st.label;
        }
        for (int o = 0; o < t.norders; o++) {
            EXPECT_GE(findstep(&t, t.orders[o].before), 0) << t.name << ": " << t.orders[o].before;
            EXPECT_GE(findstep(&t, t.orders[o].after), 0) << t.name << ": " << t.orders[o].after;
        }
    }
}

TEST(AnomalyExpectations, ParsesWholeCellsAndRefusesWhatItCannotRead) {
    static Expectations e;
    char err[256] = "";
    const char* good = "# title\n\n| test | snapshot | consistency |\n|---|---|---|\n"
                       "| G2-item | anomaly (G2-item: x) | prevented (lock time-out at 'y') |\n"
                       "| P4 | prevented | |\ntext after\n";
    ASSERT_TRUE(parseexpectations(good, &e, err, sizeof err)) << err;
    int g2 = static_cast<int>(findtest("G2-item") - anomalytests);
    int p4 = static_cast<int>(findtest("P4") - anomalytests);
    EXPECT_STREQ(expected(&e, g2, "snapshot"), "anomaly (G2-item: x)");
    EXPECT_STREQ(expected(&e, g2, "consistency"), "prevented (lock time-out at 'y')");
    EXPECT_STREQ(expected(&e, p4, "snapshot"), "prevented");
    EXPECT_EQ(expected(&e, p4, "consistency"), nullptr) << "an empty cell expects nothing";
    EXPECT_EQ(expected(&e, g2, "read_committed"), nullptr);

    struct Bad {
        const char* text;
        const char* err;
    } bad[] = {
        {"no table here\n", "no table"},
        {"| test | snapshot |\n|---|---|\n| G3 | anomaly |\n", "line 3: no test named \"G3\""},
        {"| test | snapshot |\n|---|---|\n| G0 | maybe |\n", "line 3: \"maybe\" is not a result"},
        {"| test | snapshot |\n|---|---|\n| G0 | prevented (x) or maybe |\n",
         "line 3: \"prevented (x) or maybe\" is not a result"},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(parseexpectations(b.text, &e, err, sizeof err)) << b.text;
        EXPECT_STREQ(err, b.err);
    }
}

// A measured cell matches an expected one by its result, its cycle or mechanism (any listed
// alternative) and the cycles it names "also" of the classes the level's model prohibits.
TEST(AnomalyExpectations, CellsMatchByResultMechanismAndProhibitedCycles) {
    const unsigned si = snapshotisolation;
    const unsigned all = serializable;
    const char* conflict = "prevented (update conflict at 'T2 writes x')";
    const char* serial = "prevented (no cycle: T2 overwrote T1's id 1; T2 overwrote T1's id 2)";
    std::string both = std::string(conflict) + " or " + serial;
    const char* skew = "prevented (no G1c cycle; also G2-item: T2 overwrote id 2 after T1 read "
                       "it; T1 overwrote id 1 after T2 read it)";
    struct Row {
        const char* got;
        std::string want;
        unsigned prohibited;
        bool matches;
    } rows[] = {
        {conflict, conflict, si, true},
        {conflict, both, si, true},
        {serial, both, si, true},
        {"prevented (a cycle of waits, ended by a refusal)", both, si, false},
        {"anomaly (G0: T2 overwrote T1's id 1; T1 overwrote T2's id 2)", both, si, false},
        {"unreliable ('T1 commits' started before 'T2 reads' ended)", both, si, false},
        // Write skew beside the sought class: shown at snapshot, compared where prohibited.
        {skew, "prevented (no G1c cycle)", si, true},
        {"prevented (no G1c cycle)", skew, si, true},
        {skew, "prevented (no G1c cycle)", all, false},
        {"prevented (no G1c cycle)", skew, all, false},
        {skew, skew, all, true},
        // The judge's words: the class is the name before " cycle of".
        {"prevented (no G1c cycle; also G2-item cycle of 2 transactions: T1 < T2 because x)",
         "prevented (no G1c cycle)", si, true},
        {"prevented (no G1c cycle; also G2-item cycle of 2 transactions: T1 < T2 because x)",
         "prevented (no G1c cycle)", all, false},
        {"prevented (no G1c cycle; also G2-item cycle of 2 transactions: T1 < T2 because x)", skew,
         all, true},
        {"prevented (no G1c cycle; also G-single: T2 overwrote id 1 after T1 read it; T1 read "
         "T2's id 2)",
         skew, all, false},
        {"anomaly (G-single: x; also dirty read: 'T2 reads' saw id 1 = 11 of T1 before T1's "
         "commit started)",
         "anomaly (G-single: x)", 0, false},
        {"anomaly (G-single: x)", "anomaly (G-single: y)", 0, true},
        {"anomaly (G2-item: x)", "anomaly (G-single: x)", 0, false},
        {"anomaly (end state: id 1 is 10 of T0, the last committed version 11 of T1)",
         "anomaly (G-single: x)", 0, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(cellmatches(r.got, r.want.c_str(), r.prohibited), r.matches)
            << r.got << "\n  against " << r.want;
}

// Every committed file covers every test at every level its header names, and no cell of it is
// stuck, an error or unreliable: those are never an expectation.
TEST(AnomalyExpectations, CommittedFilesAreComplete) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ANOMALIES_EXPECTED_DIR)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("expected-", 0) != 0)
            continue;
        files++;
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        static Expectations e;
        char err[256] = "";
        ASSERT_TRUE(parseexpectations(ss.str().c_str(), &e, err, sizeof err)) << name << err;
        EXPECT_GE(e.nlevels, 4) << name;
        for (int t = 0; t < nanomalytests; t++)
            for (int l = 0; l < e.nlevels; l++) {
                const char* c = expected(&e, t, e.levels[l]);
                ASSERT_NE(c, nullptr)
                    << name << ": " << anomalytests[t].name << " at " << e.levels[l];
                for (const char* never : {"stuck", "error", "unreliable"})
                    EXPECT_NE(std::string(c).rfind(never, 0), 0u)
                        << name << ": " << anomalytests[t].name << " at " << e.levels[l];
            }
    }
    EXPECT_GE(files, 4);
}
