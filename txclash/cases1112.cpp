// Cases 11 and 12: read, delete and insert.
// Both cases move values between the one-column tables AA and BB in two snapshot transactions per
// iteration, case 11 from AA to BB and back, case 12 the mirror image, so concurrent threads
// delete rows that others insert or delete. A refused statement or commit is printed and rolled
// back. A pass: every thread prints its done line, no rollback fails, every insert adds one row,
// and afterwards AA and BB hold only the values 1 and 6 (the ones the initialiser put there), as
// many rows of each as the table held before the threads plus the committed inserts minus the
// rows the committed deletes removed.
#include "casekit.h"

#include <cstdio>
#include <cstring>

// How often the end of an iteration tries to roll back a transaction that stays open before it
// gives up; a rollback that keeps failing would otherwise hold the thread for ever.
const int endrollbacktries = 5;

// The literals that tell the two cases apart.
struct Case1112 {
    const char* read1; // value not used
    const char* insert1;
    const char* delete1;
    const char* read2;   // its value V moves in the second transaction
    const char* insert2; // formatted with V
    const char* delete2; // formatted with V
    int from;            // the table that transaction 1 deletes from, 0: AA, 1: BB
    int value1;          // the value that transaction 1 moves
};

static const Case1112 case1112[] = {
    {"select anum from aa", "INSERT INTO BB VALUES (1);", "DELETE FROM AA WHERE ANUM = 1;",
     "select bnum from bb", "INSERT INTO AA VALUES (%d);", "DELETE FROM BB WHERE BNUM = %d;", 0, 1},
    {"select bnum from bb", "INSERT INTO AA VALUES (6);", "DELETE FROM BB WHERE BNUM = 6;",
     "select anum from aa", "insert into bb values (%d);", "delete from aa where anum = %d;", 1, 6},
};

// The audit counts the rows of each table with each value the family moves: a thread adds the
// rows its committed transactions inserted (deleted: negative) to ledger slot 2 x table + which
// value.
static const int movedvalues[2] = {1, 6};
static const char* const tablenames[2] = {"AA", "BB"};

static int slotof(int table, int32_t value) {
    for (int i = 0; i < 2; i++)
        if (movedvalues[i] == value)
            return 2 * table + i;
    return -1; // a value the family never moves: the audit's check of other values sees it
}

// What a body keeps between its steps.
struct Body1112 {
    CaseHandles h;
    XSQLDA* sqlda;
    StatusVector fetchstatus;       // every fetch reports here
    int32_t first, moved;           // values of read 1 and read 2
    long long pending[ledgerslots]; // what the open transaction changed, by ledger slot
};

// The reading step; a failed fetch ends the run with the status the fetch reported.
static void read1112(ThreadParams* rec, Body1112* b, const char* sql, int32_t* value) {
    ISC_STATUS rc =
        readvalue(rec, &b->h, sql, &b->sqlda, b->fetchstatus, value, "txclash7 - fbprepexec()");
    if (rc != 100) {
        printf("rc: %d\n", static_cast<int>(rc));
        fatalwith(rec, b->fetchstatus, "error on fetch");
    }
}

// Runs one statement of the iteration, an insert (one row) or a delete of table's rows with
// value; a refusal is printed and the caller ends the iteration.
static bool exec1112(ThreadParams* rec, Body1112* b, const char* sql, bool insert, int table,
                     int32_t value) {
    long long changed = 0;
    if (execcounted(rec, &b->h, sql, insert ? 1 : -1, &changed)) {
        isc_print_status(rec->status);
        return false;
    }
    int slot = slotof(table, value);
    if (slot >= 0)
        b->pending[slot] += insert ? changed : -changed;
    return true;
}

// Commits; a failed commit is printed and rolled back. False when that rollback failed too, so
// the transaction is still open.
static bool commit1112(ThreadParams* rec, Body1112* b, int where) {
    long long pending[ledgerslots];
    memcpy(pending, b->pending, sizeof pending);
    memset(b->pending, 0, sizeof b->pending);
    if (fbcommit(rec, &b->h.tr) == 0) {
        for (int i = 0; i < ledgerslots; i++)
            bump(rec->ledger[i], pending[i]);
        return true;
    }
    isc_print_status(rec->status);
    if (fbrollback(rec, &b->h.tr) == 0)
        return true;
    isc_print_status(rec->status);
    broken(rec, FindRollbackFailed, "\tTXCLASH8 ROLLBACK #%d FAILED. THIS IS BAD.\n", where);
    return false;
}

// Both transactions of one iteration; returns early where a statement or rollback failed and
// leaves the transaction for the caller to roll back.
static void iterate1112(ThreadParams* rec, Body1112* b, const Case1112* lit) {
    char sql[casesqlsize];
    if (fbbegintran(rec, &b->h.db, &b->h.tr))
        fbfatal(rec, "beginTran1");
    read1112(rec, b, lit->read1, &b->first);
    memset(b->pending, 0, sizeof b->pending);
    snprintf(sql, sizeof sql, "%s", lit->insert1);
    if (!exec1112(rec, b, sql, true, 1 - lit->from, lit->value1))
        return;
    snprintf(sql, sizeof sql, "%s", lit->delete1);
    if (!exec1112(rec, b, sql, false, lit->from, lit->value1))
        return;
    read1112(rec, b, lit->read2, &b->moved);
    // After a rolled-back first transaction the second still moves the value it read.
    if (!commit1112(rec, b, 1))
        return;

    if (fbbegintran(rec, &b->h.db, &b->h.tr))
        fbfatal(rec, "beginTran1");
    snprintf(sql, sizeof sql, lit->insert2, b->moved);
    if (!exec1112(rec, b, sql, true, lit->from, b->moved))
        return;
    snprintf(sql, sizeof sql, lit->delete2, b->moved);
    if (!exec1112(rec, b, sql, false, 1 - lit->from, b->moved))
        return;
    commit1112(rec, b, 2);
}

// Rolls back what the iteration left open, a bounded number of times.
static void endrollback(ThreadParams* rec, Body1112* b) {
    for (int tries = 0; b->h.tr; tries++) {
        if (tries == endrollbacktries)
            fbfatal(rec, "rollback at end of iteration");
        if (fbrollback(rec, &b->h.tr)) {
            isc_print_status(rec->status);
            broken(rec, FindRollbackFailed, "\tTXCLASH8 ROLLBACK #3 FAILED. THIS IS BAD.\n");
        }
    }
}

static int run1112(ThreadParams* rec, const Case1112* lit) {
    Body1112 b;
    memset(&b, 0, sizeof b);
    frameopen(rec, &b.h);
    for (int i = 0; iterating(rec, i); i++) {
        iterate1112(rec, &b, lit);
        endrollback(rec, &b);
    }
    fbfreesqlda(rec, &b.sqlda);
    frameclose(rec, &b.h);
    return 0;
}

int txclash11(ThreadParams* rec) {
    return run1112(rec, &case1112[0]);
}
int txclash12(ThreadParams* rec) {
    return run1112(rec, &case1112[1]);
}

void init11or12(const char* dbpath, ThreadParams* rec) {
    // The drops fail silently when the tables do not exist yet.
    static const InitStatement drops[] = {{"drop table AA;", nullptr, nullptr},
                                          {"drop table BB;", nullptr, nullptr}};
    static const InitStatement creates[] = {{"CREATE TABLE AA (anum integer);", nullptr, nullptr},
                                            {"CREATE TABLE BB (bnum integer);", nullptr, nullptr}};
    static const InitStatement rows[] = {{"INSERT INTO AA VALUES (1)", "insert into aa", nullptr},
                                         {"INSERT INTO BB VALUES (6)", "insert into bb", nullptr}};

    isc_db_handle db = initconnect(rec, dbpath);
    inittransaction(rec, &db, drops, InitIgnore, "init11or12: dropping tables");
    inittransaction(rec, &db, creates, InitPrintStatus, "init11or12: creating tables");
    printf("populating tables for init11or12.\n");
    inittransaction(rec, &db, rows, InitFatal, "init11or12: populating tables");
    initdisconnect(rec, &db);
}

// The baseline of the audit, taken before the threads start.
static struct {
    long long rows[ledgerslots]; // by ledger slot
    long long others[2];         // rows with other values, by table
} base1112;

void audit11or12(AuditRun* a) {
    static const char* const valuesql[2] = {"select count(*) from aa where anum = %d",
                                            "select count(*) from bb where bnum = %d"};
    static const char* const othersql[2] = {
        "select count(*) from aa where anum is null or anum not in (1, 6)",
        "select count(*) from bb where bnum is null or bnum not in (1, 6)"};
    for (int t = 0; t < 2; t++) {
        if (!audittable(a, t == 0 ? TabAA : TabBB, tablenames[t]))
            continue;
        char sql[initsqlsize];
        char what[audittextsize];
        for (int v = 0; v < 2; v++) {
            int slot = 2 * t + v;
            snprintf(sql, sizeof sql, valuesql[t], movedvalues[v]);
            long long rows = auditvalue(a, sql);
            if (a->before) {
                base1112.rows[slot] = rows;
                continue;
            }
            snprintf(what, sizeof what, "rows of %s with value %d", tablenames[t], movedvalues[v]);
            auditcheck(a, what, rows, "the committed inserts and deletes imply",
                       base1112.rows[slot] + a->ledger[11][slot] + a->ledger[12][slot]);
        }
        long long others = auditvalue(a, othersql[t]);
        if (a->before) {
            base1112.others[t] = others;
            continue;
        }
        snprintf(what, sizeof what, "rows of %s with values other than 1 and 6", tablenames[t]);
        auditcheck(a, what, others, "expected", base1112.others[t]);
    }
}
