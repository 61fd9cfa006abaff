// Cases 5 and 6: phantom read.
// Case-5 writers delete and re-insert blocks of five AA rows, each delete and each re-insert a
// transaction of its own, so every committed state of AA holds a multiple of five rows. Case-6
// readers walk AA and count it with count(*) inside one snapshot transaction. A pass: no walk
// sees a part of a writer's transaction (no "anum =" lines) and no walk differs from the count
// (no "BAD!!!" line); every insert adds one row, a lone writer's delete removes its five; and
// afterwards each block of AA holds the rows it held before plus what the committed inserts added
// minus what the committed deletes removed (25 rows, 1 to 25, on a fresh database), the rows
// outside the blocks untouched.
#include "casekit.h"

#include <cstdio>

// One step of a case-5 iteration: a transaction that deletes or re-inserts ANUM first..last.
// A thread counts the rows its committed steps added to block b (deletes negative) in ledger
// slot b.
struct Step {
    bool isdelete;
    int first, last;
    const char* beginlabel;
    const char* commitlabel;
    int block;
};

static const Step steps[] = {
    {true, 1, 5, "beginTran1", "commit on txclash3", 0},
    {false, 1, 5, "beginTran2", "commit on txclash5", 0},
    {true, 6, 10, "beginTran1", "commit on txclash3", 1},
    {false, 6, 10, "beginTran2", "commit on txclash5", 1},
};
const int blocks = 2;

// The baseline of the audit, taken before the threads start.
static struct {
    long long rows[blocks], outside;
    long long expectdeleted; // rows a delete must remove; < 0 when that is not fixed
    // A walk's multiple of five holds only while case 5 is AA's one writer.
    bool judgeblocks;
} base56;

// Deletes the step's block, retrying refusals that another transaction caused, and commits.
static void deletestep(ThreadParams* rec, CaseHandles* h, const Step* s) {
    char sql[casesqlsize];
    snprintf(sql, sizeof sql, "DELETE FROM AA WHERE ANUM BETWEEN %d AND %d;", s->first, s->last);
    long long deleted = retryuntildone(rec, h, s->beginlabel, sql, base56.expectdeleted);
    if (deleted < 0)
        return; // the run is stopping: rolled back, and the loop ends
    if (fbcommit(rec, &h->tr))
        fbfatal(rec, s->commitlabel);
    bump(rec->ledger[s->block], -deleted);
}

static void insertstep(ThreadParams* rec, CaseHandles* h, const Step* s) {
    if (fbbegintran(rec, &h->db, &h->tr))
        fbfatal(rec, s->beginlabel);
    long long inserted = 0;
    for (int v = s->first; v <= s->last; v++) {
        long long changed = 0;
        if (execcountedint(rec, h, "INSERT INTO AA VALUES (%d);", v, 1, &changed))
            fbfatal(rec, "insert value 1\n");
        inserted += changed;
    }
    if (fbcommit(rec, &h->tr))
        fbfatal(rec, s->commitlabel);
    bump(rec->ledger[s->block], inserted);
}

int txclash5(ThreadParams* rec) {
    CaseHandles h;
    frameopen(rec, &h);
    for (int i = 0; iterating(rec, i); i++) {
        for (const Step& s : steps) {
            if (fbstopping())
                break;
            if (s.isdelete)
                deletestep(rec, &h, &s);
            else
                insertstep(rec, &h, &s);
        }
    }
    frameclose(rec, &h);
    return 0;
}

static const char walksql[] = "SELECT * FROM AA;";

// Runs the walk's select and returns how many rows it fetched, printing each row's ANUM when
// printrows is set; closes the cursor.
static int walk(ThreadParams* rec, CaseHandles* h, XSQLDA** sqlda, bool printrows) {
    char sql[casesqlsize];
    snprintf(sql, sizeof sql, "%s", walksql);
    if (fbprepexec(rec, &h->tr, &h->stmt, sql))
        fbfatal(rec, "txclash6-fbprepexec");
    if (fballocsqlda(rec, &h->stmt, sqlda))
        fbfatal(rec, "alloc sqlda");
    int rows = 0;
    ISC_STATUS rc;
    while ((rc = fbfetch(rec, &h->stmt, *sqlda)) == 0) {
        long long anum = fbcolumnint64(&(*sqlda)->sqlvar[0]);
        if (printrows && base56.judgeblocks)
            broken(rec, FindPhantom, "anum = %lld\n", anum);
        else if (printrows)
            shownonly(rec, "anum = %lld\n", anum);
        rows++;
    }
    if (rc != 100)
        fbfatal(rec, "fetch");
    if (fbfreestmt(rec, &h->stmt, DSQL_close))
        fbfatal(rec, "drop statetment");
    return rows;
}

int txclash6(ThreadParams* rec) {
    CaseHandles h;
    XSQLDA* sqlda = nullptr;
    frameopen(rec, &h);
    for (int i = 0; iterating(rec, i); i++) {
        if (fbbegintran(rec, &h.db, &h.tr))
            fbfatal(rec, "beginTran1");
        int rows = walk(rec, &h, &sqlda, false);
        // Part of a writer's transaction was seen: show what.
        if (rows % 5 != 0)
            rows = walk(rec, &h, &sqlda, true);
        int32_t count = 0;
        StatusVector fetchstatus;
        if (readvalue(rec, &h, "SELECT count(*) FROM aa;", &sqlda, fetchstatus, &count,
                      "txclash6-fbprepexec") != 100) {
            fatalwith(rec, fetchstatus, "fetch");
        }
        if (rows != count)
            broken(rec, FindPhantom,
                   "walking the rs returns %d rows, select count(*) returns %d. BAD!!!\n", rows,
                   count);
        if (fbcommit(rec, &h.tr))
            fbfatal(rec, "commit");
    }
    fbfreesqlda(rec, &sqlda);
    frameclose(rec, &h);
    return 0;
}

void init5or6(const char* dbpath, ThreadParams* rec) {
    // The drop fails when AA is missing, which is fine.
    static const InitStatement drop[] = {{"drop table aa;", nullptr, nullptr}};
    static const InitStatement create[] = {{"create table aa (ANUM integer)", nullptr, nullptr}};

    isc_db_handle db = initconnect(rec, dbpath);
    inittransaction(rec, &db, drop, InitIgnore, "dropping table aa");
    inittransaction(rec, &db, create, InitIgnore, "commit after create index/table");
    printf("populating table aa for txclash5/6.\n");
    initrange(rec, &db, "insert into aa values (1 + %d) ; ", 0, 24, InitFatal, "insert into aa",
              "commit after create index/table");
    initdisconnect(rec, &db);
}

void audit5or6(AuditRun* a) {
    static const char* const blocksql[blocks] = {
        "select count(*) from aa where anum between 1 and 5",
        "select count(*) from aa where anum between 6 and 10"};
    static const char* const blockname[blocks] = {"rows of AA with ANUM 1 to 5",
                                                  "rows of AA with ANUM 6 to 10"};
    bool own = audittable(a, TabAA, "AA");
    bool blocksown = audittable(a, TabAA, "case 6's walks of AA in blocks of five");
    long long rows[blocks];
    for (int b = 0; b < blocks; b++)
        rows[b] = auditvalue(a, blocksql[b]);
    long long outside =
        auditvalue(a, "select count(*) from aa where anum is null or anum not between 1 and 10");
    if (a->before) {
        base56.rows[0] = rows[0];
        base56.rows[1] = rows[1];
        base56.outside = outside;
        // A lone writer deletes the five rows it inserted (or the initialiser did); with several,
        // a delete may find a block empty or doubled.
        bool five = rows[0] == 5 && rows[1] == 5;
        base56.expectdeleted = own && five && a->threads[5] == 1 ? 5 : -1;
        // ... and AA holds what init5or6 left, not what a later initialiser made of it.
        base56.judgeblocks = blocksown && (a->preparedlater & TabAA) == 0;
        return;
    }
    if (blocksown && (a->preparedlater & TabAA) != 0)
        auditskipped(a, "case 6's walks of AA in blocks of five",
                     "AA is prepared again by a later initialiser");
    if (!own)
        return;
    for (int b = 0; b < blocks; b++)
        auditcheck(a, blockname[b], rows[b], "the committed inserts and deletes imply",
                   base56.rows[b] + a->ledger[5][b]);
    auditcheck(a, "rows of AA outside ANUM 1 to 10", outside, "expected", base56.outside);
}
