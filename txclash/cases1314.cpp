// Cases 13 and 14: twins problem.
// Case-13 threads keep exactly one TTT row with ANUM = 3: each transaction counts it, deletes
// it, inserts (3,'A') again and counts once more. Case-14 threads try five times to add a twin
// (3,'B'), which the unique key on ANUM must refuse. A pass is a run in which case 13 never
// counts anything but 1, its re-insert adds one row, and afterwards TTT holds exactly one ANUM 3
// row, written by case 13 (AUTHOR 'A'), and its other rows untouched (ANUM 1, 2, 4, 5).
#include "casekit.h"

#include <cstdio>

static const char countsql[] = "SELECT COUNT(*) FROM TTT WHERE ANUM = 3;";
static const char deletesql[] = "DELETE FROM TTT WHERE ANUM = 3;";
static const char reinsertsql[] = "INSERT INTO TTT VALUES (3,'A');";
static const char twinsql[] = "INSERT INTO TTT VALUES (3,'B');";

// Case 14 makes this many attempts whatever its iteration count says.
const int twinattempts = 5;

// Case 14 prints the case-13 text as well.
static const char rollbackfailed[] = "\tTXCLASH13 ROLLBACK #3 FAILED. THIS IS BAD.\n";

// The counting step. False when it printed why the thread's work ends.
// COUNT(*) gives exactly one row, so checking the value readvalue kept (the last row's) is the
// per-row check; the cursor is already closed when the message is printed.
static bool countisone(ThreadParams* rec, CaseHandles* h, XSQLDA** sqlda, ISC_STATUS* fetchstatus) {
    int32_t count = 1; // stays 1 when no row came, and then the fetch result decides
    ISC_STATUS rc =
        readvalue(rec, h, countsql, sqlda, fetchstatus, &count, "txclash7 - fbprepexec()");
    if (count != 1) {
        broken(rec, FindUniqueKey,
               "TXCLASH13 ERROR: select count(*) from ttt where anum=3 <> 1. Exiting thread!\n");
        return false;
    }
    if (rc != 100) {
        broken(rec, FindBadFetch, "TXCLASH13 ERROR: BAD FETCH. Exiting thread!\n");
        isc_print_status(fetchstatus);
        return false;
    }
    return true;
}

// One transaction of case 13. False when the thread's work ends.
static bool twinsiteration(ThreadParams* rec, CaseHandles* h, XSQLDA** sqlda,
                           ISC_STATUS* fetchstatus) {
    char sql[casesqlsize];
    if (fbbegintran(rec, &h->db, &h->tr))
        fbfatal(rec, "beginTran1");
    if (!countisone(rec, h, sqlda, fetchstatus)) {
        closeiteration(rec, &h->tr, rollbackfailed);
        return false;
    }
    snprintf(sql, sizeof sql, "%s", deletesql);
    if (fbexecimmed(rec, &h->db, &h->tr, sql)) {
        isc_print_status(rec->status);
        return closeiteration(rec, &h->tr, rollbackfailed);
    }
    snprintf(sql, sizeof sql, "%s", reinsertsql);
    if (execcounted(rec, h, sql, 1)) {
        isc_print_status(rec->status);
        return closeiteration(rec, &h->tr, rollbackfailed);
    }
    if (!countisone(rec, h, sqlda, fetchstatus)) {
        closeiteration(rec, &h->tr, rollbackfailed);
        return false;
    }
    if (fbcommit(rec, &h->tr))
        isc_print_status(rec->status);
    return closeiteration(rec, &h->tr, rollbackfailed);
}

int txclash13(ThreadParams* rec) {
    CaseHandles h;
    frameopen(rec, &h);
    XSQLDA* sqlda = nullptr;
    StatusVector fetchstatus = {0};
    for (int i = 0; iterating(rec, i); i++) {
        if (!twinsiteration(rec, &h, &sqlda, fetchstatus))
            break;
    }
    fbfreesqlda(rec, &sqlda);
    frameclose(rec, &h);
    return 0;
}

int txclash14(ThreadParams* rec) {
    CaseHandles h;
    frameopen(rec, &h);
    char sql[casesqlsize];
    for (int i = 0; iterating(rec, i, twinattempts); i++) {
        snprintf(sql, sizeof sql, "%s", twinsql);
        if (fbbegintran(rec, &h.db, &h.tr))
            fbfatal(rec, "beginTran1");
        // The refusal is the expected outcome: nothing is printed about it.
        if (fbexecimmed(rec, &h.db, &h.tr, sql)) {
            closeiteration(rec, &h.tr, rollbackfailed);
            continue;
        }
        // Left open on purpose: the next start or the detach then refuses, which is fatal.
        if (fbcommit(rec, &h.tr)) {
            broken(rec, FindUniqueKey, "TXCLASH14: inner commit failed.\n");
            isc_print_status(rec->status);
        }
    }
    frameclose(rec, &h);
    return 0;
}

void init13or14(const char* dbpath, ThreadParams* rec) {
    // The drop fails when there is no TTT yet; any TTT, whatever its schema, goes.
    static const InitStatement drop[] = {{"drop table TTT;", nullptr, nullptr}};
    static const InitStatement create[] = {
        {"CREATE TABLE TTT (ANUM NUMERIC(4) NOT NULL unique, AUTHOR CHAR(1));", nullptr, nullptr}};
    static const InitStatement rows[] = {
        {"INSERT INTO TTT VALUES (1,'A');", "insert into ttt", nullptr},
        {"INSERT INTO TTT VALUES (2,'A');", "insert into ttt", nullptr},
        {"INSERT INTO TTT VALUES (3,'A');", "insert into ttt", nullptr},
        {"INSERT INTO TTT VALUES (4,'A');", "insert into ttt", nullptr},
        {"INSERT INTO TTT VALUES (5,'A');", "insert into ttt", nullptr}};

    isc_db_handle db = initconnect(rec, dbpath);
    inittransaction(rec, &db, drop, InitIgnore, "init13or14: dropping tables");
    inittransaction(rec, &db, create, InitPrintStatus, "init13or14: creating tables");
    printf("populating tables for init13or14.\n");
    inittransaction(rec, &db, rows, InitFatal, "init11or12: populating tables");
    initdisconnect(rec, &db);
}

// The baseline of the audit, taken before the threads start.
static long long baseothers1314;
static bool uniquekey1314; // TTT is the initialiser's, with its unique key on ANUM

void audit13or14(AuditRun* a) {
    if (!audittable(a, TabTTT, "TTT"))
        return;
    long long others = auditvalue(a, "select count(*) from ttt where anum is null or anum <> 3");
    if (a->before) {
        baseothers1314 = others;
        uniquekey1314 =
            auditvalue(a, "select count(*) from rdb$indices i join rdb$index_segments s "
                          "on s.rdb$index_name = i.rdb$index_name where "
                          "i.rdb$relation_name = 'TTT' and i.rdb$unique_flag = 1 and "
                          "s.rdb$field_name = 'ANUM'") > 0;
        return;
    }
    auditcheck(a, "other rows of TTT", others, "expected", baseothers1314);
    // A TTT that the initialiser could not replace may take twins.
    if (!uniquekey1314) {
        auditskipped(a, "TTT rows with ANUM 3", "TTT has no unique key on ANUM");
        return;
    }
    const char* basis = "the unique key allows";
    auditcheck(a, "TTT rows with ANUM 3", auditvalue(a, "select count(*) from ttt where anum = 3"),
               basis, 1);
    auditcheck(a, "TTT rows with ANUM 3 and AUTHOR 'B'",
               auditvalue(a, "select count(*) from ttt where anum = 3 and author = 'B'"),
               "case 14's inserts must all be refused, so expected", 0);
}
