// Cases 15 and 16: sequential key assignment.
// Every thread reads the largest ANUM of TT and inserts a row with one more, one row per snapshot
// transaction. Overlapping transactions may insert the same ANUM (TT has no key), but no insert
// may be lost: a pass is a run with no bad fetch and no failed rollback, every insert adding one
// row, whose final count of TT is the rows it held before the threads plus one per committed
// transaction, and whose ANUM values are the gap-free sequence from 1 (each insert takes a
// committed maximum + 1).
#include "casekit.h"

#include <cstdio>

// The literals that tell the two cases apart.
struct Case1516 {
    const char* insert; // takes the maximum + 1
    const char* badfetch;
    const char* rollbackfailed;
};

static const Case1516 case1516[] = {
    {"INSERT INTO TT VALUES (9,%d);", "TXCLASH15 ERROR: BAD FETCH. Exiting thread!\n",
     "\tTXCLASH15 ROLLBACK #3 FAILED. THIS IS BAD.\n"},
    {"INSERT INTO TT VALUES (999,%d);", "TXCLASH16 ERROR: BAD FETCH. Exiting thread!\n",
     "\tTXCLASH16 ROLLBACK #3 FAILED. THIS IS BAD.\n"},
};

static int run1516(ThreadParams* rec, const Case1516* lit) {
    CaseHandles h;
    frameopen(rec, &h);
    XSQLDA* sqlda = nullptr;
    StatusVector fetchstatus;
    int32_t maxanum = 0; // an empty TT's NULL maximum reads as 0, so the first key is 1
    for (int i = 0; iterating(rec, i); i++) {
        if (fbbegintran(rec, &h.db, &h.tr))
            fbfatal(rec, "beginTran1");
        ISC_STATUS rc = readvalue(rec, &h, "SELECT Max(anum) from tt;", &sqlda, fetchstatus,
                                  &maxanum, "txclash7 - fbprepexec()");
        if (rc != 100) {
            broken(rec, FindBadFetch, "%s", lit->badfetch);
            isc_print_status(fetchstatus);
            closeiteration(rec, &h.tr, lit->rollbackfailed);
            break;
        }
        execintandcommit(rec, &h, lit->insert, maxanum + 1, 1);
        if (!closeiteration(rec, &h.tr, lit->rollbackfailed))
            break;
    }
    fbfreesqlda(rec, &sqlda);
    frameclose(rec, &h);
    return 0;
}

int txclash15(ThreadParams* rec) {
    return run1516(rec, &case1516[0]);
}
int txclash16(ThreadParams* rec) {
    return run1516(rec, &case1516[1]);
}

void init15or16(const char* dbpath, ThreadParams* rec) {
    // Whatever TT an earlier family made goes; failing because there is none is fine.
    static const InitStatement drop[] = {{"drop table TT;", nullptr, nullptr}};
    static const InitStatement create[] = {
        {"CREATE TABLE TT (DOLLARS integer, ANUM integer);", nullptr, nullptr}};

    isc_db_handle db = initconnect(rec, dbpath);
    inittransaction(rec, &db, drop, InitIgnore, "init15or16: dropping tables");
    inittransaction(rec, &db, create, InitPrintStatus, "init15or16: creating tables");
    initdisconnect(rec, &db);
}

// The baseline of the audit, taken before the threads start.
static long long baserows1516;

void audit15or16(AuditRun* a) {
    if (!audittable(a, TabTT, "TT"))
        return;
    long long rows = auditvalue(a, "SELECT count(*) from tt;");
    if (a->before) {
        baserows1516 = rows;
        return;
    }
    auditcheckline(a, "rows of TT", rows, baserows1516 + a->committed[15] + a->committed[16],
                   "expected %lld rows, but actually was %lld rows!!!\n");
    long long highest = auditvalue(a, "select max(anum) from tt");
    const char* basis = "a gap-free sequence from 1 needs";
    auditcheck(a, "distinct ANUM values of TT",
               auditvalue(a, "select count(distinct anum) from tt"), basis, highest);
    auditcheck(a, "TT rows with ANUM below 1 or NULL",
               auditvalue(a, "select count(*) from tt where anum is null or anum < 1"), basis, 0);
}
