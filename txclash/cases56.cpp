// Cases 5 and 6: phantom read.
// Case-5 writers delete and re-insert blocks of five AA rows, each delete and each re-insert a
// transaction of its own, so every committed state of AA holds a multiple of five rows. Case-6
// readers walk AA and count it with count(*) inside one snapshot transaction. A pass: no walk
// sees a part of a writer's transaction (no "anum =" lines) and no walk differs from the count
// (no "BAD!!!" line).
#include "txclash.h"

#include <cstdio>

// One step of a case-5 iteration: a transaction that deletes or re-inserts ANUM first..last.
struct Step {
    bool isdelete;
    int first, last;
    const char* beginlabel;
    const char* commitlabel;
};

static const Step steps[] = {
    {true, 1, 5, "beginTran1", "commit on txclash3"},
    {false, 1, 5, "beginTran2", "commit on txclash5"},
    {true, 6, 10, "beginTran1", "commit on txclash3"},
    {false, 6, 10, "beginTran2", "commit on txclash5"},
};

// Deletes the step's block, retrying refusals that another transaction caused, and commits.
static void deletestep(ThreadParams* rec, CaseHandles* h, const Step* s) {
    char sql[casesqlsize];
    snprintf(sql, sizeof sql, "DELETE FROM AA WHERE ANUM BETWEEN %d AND %d;", s->first, s->last);
    retryuntildone(rec, h, s->beginlabel, sql);
    if (fbcommit(rec, &h->tr))
        fbfatal(rec, s->commitlabel);
}

static void insertstep(ThreadParams* rec, CaseHandles* h, const Step* s) {
    char sql[casesqlsize];
    if (fbbegintran(rec, &h->db, &h->tr))
        fbfatal(rec, s->beginlabel);
    for (int v = s->first; v <= s->last; v++) {
        snprintf(sql, sizeof sql, "INSERT INTO AA VALUES (%d);", v);
        if (fbprepexec(rec, &h->tr, &h->stmt, sql))
            fbfatal(rec, "insert value 1\n");
    }
    if (fbcommit(rec, &h->tr))
        fbfatal(rec, s->commitlabel);
}

int txclash5(ThreadParams* rec) {
    CaseHandles h;
    frameopen(rec, &h);
    for (int i = 0; i < rec->iterations; i++) {
        bump(rec->tally.iterations);
        for (const Step& s : steps) {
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
        if (printrows)
            broken(rec, "anum = %d\n", columnint(&(*sqlda)->sqlvar[0]));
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
    for (int i = 0; i < rec->iterations; i++) {
        bump(rec->tally.iterations);
        if (fbbegintran(rec, &h.db, &h.tr))
            fbfatal(rec, "beginTran1");
        int rows = walk(rec, &h, &sqlda, false);
        // Part of a writer's transaction was seen: show what.
        if (rows % 5 != 0)
            rows = walk(rec, &h, &sqlda, true);
        int32_t count = 0;
        StatusVector fetchstatus;
        if (readvalue(rec, &h.tr, &h.stmt, "SELECT count(*) FROM aa;", &sqlda, fetchstatus, &count,
                      "txclash6-fbprepexec") != 100) {
            fatalwith(rec, fetchstatus, "fetch");
        }
        if (rows != count)
            broken(rec, "walking the rs returns %d rows, select count(*) returns %d. BAD!!!\n",
                   rows, count);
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
