// What the case families share: the case frame, the broken-expectation count, reading a value.
#include "casekit.h"
#include "audit.h"
#include "stop.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iberror.h>

// Counts a broken expectation whose line has been printed.
static void countbroken(ThreadParams* rec) {
    bump(rec->tally.broken);
}

// Prints the formatted line and keeps its first bytes in line.
static void printline(char* line, size_t size, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(line, size, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) < size)
        fputs(line, stdout);
    else
        vprintf(fmt, again);
    va_end(again);
}

void broken(ThreadParams* rec, Finding kind, const char* fmt, ...) {
    // After a stop, a failed step is the stop's doing: the server broke nothing.
    if (fbstopping())
        return;
    char line[findinglinesize + 16];
    va_list ap;
    va_start(ap, fmt);
    printline(line, sizeof line, fmt, ap);
    va_end(ap);
    if (findingrecord(kind, line))
        countbroken(rec);
}

void shownonly(ThreadParams*, const char* fmt, ...) {
    if (fbstopping())
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

static void attachwithstatement(ThreadParams* rec, const char* dbpath, CaseHandles* h) {
    h->db = 0;
    h->tr = 0;
    h->stmt = 0;
    if (fbconnect(rec, dbpath, &h->db))
        fbfatal(rec, "connect");
    if (fballocstmt(rec, &h->db, &h->stmt))
        fbfatal(rec, "alloc statement");
}

// Closes the account of the iteration that began at the last snapshot of the refusals: one
// that met a refusal its design does not provoke tested nothing.
static void endofiteration(ThreadParams* rec) {
    bool other = false;
    for (int k = 0; k < refusalkinds; k++) {
        long long now = rec->tally.refusals[k].load(std::memory_order_relaxed);
        if (now != rec->refusalsat[k] && k != RefusedCancelled && !(rec->provoked & (1u << k)))
            other = true;
        rec->refusalsat[k] = now;
    }
    if (!other || fbstopping())
        return;
    rec->untested++;
    ISC_STATUS code = rec->tally.lastcode.load(std::memory_order_relaxed);
    for (int i = 0; i < unprovokedcodeslots; i++)
        if (rec->untestedcode[i] == 0 || rec->untestedcode[i] == code) {
            rec->untestedcode[i] = code;
            rec->untestedcount[i]++;
            break;
        }
}

bool iterating(ThreadParams* rec, int i, int limit) {
    if (i > 0)
        endofiteration(rec);
    else
        for (int k = 0; k < refusalkinds; k++)
            rec->refusalsat[k] = rec->tally.refusals[k].load(std::memory_order_relaxed);
    if (i >= limit || fbstopping())
        return false;
    bump(rec->tally.iterations);
    return true;
}

void frameopen(ThreadParams* rec, CaseHandles* h) {
    attachwithstatement(rec, rec->dbpath, h);
}

void frameclose(ThreadParams* rec, CaseHandles* h) {
    // A loop left early ends its last iteration here.
    if (rec->tally.iterations.load(std::memory_order_relaxed) > 0)
        endofiteration(rec);
    // A worker whose last statements failed because the server went away must not report done.
    if (fbping(rec, &h->db))
        fbfatal(rec, "disconnect");
    if (fbfreestmt(rec, &h->stmt, DSQL_drop))
        fbfatal(rec, "drop statetment");
    if (fbdisconnect(rec, &h->db))
        fbfatal(rec, "disconnect");
    printf("TXCLASH%d thread %d done\n", rec->testcase, rec->threadnum);
}

void readopen(ThreadParams* rec, const char* dbpath, CaseHandles* h) {
    attachwithstatement(rec, dbpath, h);
    if (fbbegintran(rec, &h->db, &h->tr))
        fbfatal(rec, "beginTran");
}

void readclose(ThreadParams* rec, CaseHandles* h) {
    if (fbcommit(rec, &h->tr))
        fbfatal(rec, "commit");
    if (fbfreestmt(rec, &h->stmt, DSQL_drop))
        fbfatal(rec, "drop statetment");
    if (fbdisconnect(rec, &h->db))
        fbfatal(rec, "disconnect");
}

void fatalwith(ThreadParams* rec, const ISC_STATUS* status, const char* label) {
    memcpy(rec->status, status, sizeof rec->status);
    fbfatal(rec, label);
}

long long rowschanged(ThreadParams* rec, isc_stmt_handle* stmt, const char* sql,
                      long long expectrows) {
    long long changed = 0;
    if (fbrowsaffected(rec, stmt, &changed))
        fbfatal(rec, "isc_dsql_sql_info");
    if (expectrows < 0)
        return changed;
    char casename[16];
    snprintf(casename, sizeof casename, "txclash%d", rec->testcase);
    if (!rowscheck(&rec->tally, casename, rec->threadnum, sql, changed, expectrows)) {
        char text[casesqlsize];
        statementtext(text, sizeof text, sql);
        broken(rec, FindRowsAffected, "%s thread %d: %s changed %lld rows, not %lld\n", casename,
               rec->threadnum, text, changed, expectrows);
    }
    return changed;
}

ISC_STATUS execcounted(ThreadParams* rec, CaseHandles* h, const char* sql, long long expectrows,
                       long long* changed) {
    char text[casesqlsize];
    snprintf(text, sizeof text, "%s", sql);
    ISC_STATUS rc = fbprepexec(rec, &h->tr, &h->stmt, text);
    if (rc != 0)
        return rc;
    long long n = rowschanged(rec, &h->stmt, sql, expectrows);
    if (changed)
        *changed = n;
    return 0;
}

long long retryuntildone(ThreadParams* rec, CaseHandles* h, const char* beginlabel, const char* sql,
                         long long expectrows) {
    char text[casesqlsize];
    for (;;) {
        if (fbbegintran(rec, &h->db, &h->tr))
            fbfatal(rec, beginlabel);
        snprintf(text, sizeof text, "%s", sql);
        if (fbprepexec(rec, &h->tr, &h->stmt, text) == 0)
            return rowschanged(rec, &h->stmt, sql, expectrows);
        StatusVector failed;
        memcpy(failed, rec->status, sizeof failed);
        isc_print_status(rec->status);
        if (fbrollback(rec, &h->tr)) {
            broken(rec, FindRollbackFailed, "ERROR ON ROLLBACK!!! This is bad. \n");
            isc_print_status(rec->status);
        }
        if (fbstopping())
            return -1;
        if (!byothertransaction(failed))
            fatalwith(rec, failed, sql);
    }
}

bool execandcommit(ThreadParams* rec, CaseHandles* h, const char* sql, long long expectrows) {
    if (execcounted(rec, h, sql, expectrows) || fbcommit(rec, &h->tr)) {
        isc_print_status(rec->status);
        return false;
    }
    return true;
}

bool closeiteration(ThreadParams* rec, isc_tr_handle* tr, const char* rollbackline) {
    if (*tr == 0 || fbrollback(rec, tr) == 0)
        return true;
    isc_print_status(rec->status);
    broken(rec, FindRollbackFailed, rollbackline, rec->testcase);
    return false;
}

isc_db_handle initconnect(ThreadParams* rec, const char* dbpath) {
    isc_db_handle db = 0;
    if (fbconnect(rec, dbpath, &db))
        fbfatal(rec, "connect");
    return db;
}

void initdisconnect(ThreadParams* rec, isc_db_handle* db) {
    if (fbdisconnect(rec, db))
        fbfatal(rec, "disconnect");
}

void inittransaction(ThreadParams* rec, isc_db_handle* db, const InitStatement* statements, int n,
                     InitFailure onfail, const char* commitlabel) {
    isc_tr_handle tr = 0;
    char sql[initsqlsize];
    if (fbbegintran(rec, db, &tr))
        fbfatal(rec, "beginTran");
    for (int i = 0; i < n; i++) {
        if (statements[i].before)
            printf("%s", statements[i].before);
        snprintf(sql, sizeof sql, "%s", statements[i].sql);
        if (fbexecimmed(rec, db, &tr, sql) == 0)
            continue;
        if (onfail == InitFatal)
            fbfatal(rec, statements[i].label);
        if (onfail == InitPrintStatus)
            isc_print_status(rec->status);
    }
    if (fbcommit(rec, &tr))
        fbfatal(rec, commitlabel);
}

void initrange(ThreadParams* rec, isc_db_handle* db, const char* format, int first, int last,
               InitFailure onfail, const char* label, const char* commitlabel) {
    isc_tr_handle tr = 0;
    char sql[initsqlsize];
    if (fbbegintran(rec, db, &tr))
        fbfatal(rec, "beginTran");
    for (int i = first; i <= last; i++) {
        snprintf(sql, sizeof sql, format, i, i);
        if (fbexecimmed(rec, db, &tr, sql) == 0)
            continue;
        if (onfail == InitFatal)
            fbfatal(rec, label);
        if (onfail == InitPrintStatus)
            isc_print_status(rec->status);
    }
    if (fbcommit(rec, &tr))
        fbfatal(rec, commitlabel);
}

bool byothertransaction(const ISC_STATUS* status) {
    Refusal r = classifyrefusal(status, false);
    return r == RefusedConflict || r == RefusedLockConflict || r == RefusedLockTimeout;
}

// The cases keep the values they read in 32 bits; one that does not fit ends the run, since no
// check could be made with it.
static int32_t narrowed(int64_t v, const char* sql) {
    if (v >= INT32_MIN && v <= INT32_MAX)
        return static_cast<int32_t>(v);
    printf("ERROR: the value %lld of \"%s\" does not fit in 32 bits\n", static_cast<long long>(v),
           sql);
    fbendfatal("value out of 32-bit range");
}

ISC_STATUS readvalue(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql,
                     XSQLDA** sqlda, ISC_STATUS* fetchstatus, int32_t* value, const char* preplabel,
                     const char* rowline) {
    char text[casesqlsize];
    snprintf(text, sizeof text, "%s", sql);
    if (fbprepexec(rec, tr, stmt, text))
        fbfatal(rec, preplabel);
    if (fballocsqlda(rec, stmt, sqlda))
        fbfatal(rec, "alloc sqlda");
    ISC_STATUS rc;
    while ((rc = fbfetch(rec, stmt, *sqlda, fetchstatus)) == 0) {
        *value = narrowed(fbcolumnint64(&(*sqlda)->sqlvar[0]), sql);
        if (rowline)
            printf(rowline, *value);
    }
    if (fbfreestmt(rec, stmt, DSQL_close))
        fbfatal(rec, "drop statetment");
    return rc;
}

// The query's rows into rows (up to maxrows, each column up to auditcolumns) and their number
// into *n; false when a step failed, with the cursor closed again.
static bool tryauditrows(AuditRun* a, const char* sql, long long (*rows)[auditcolumns], int maxrows,
                         int* n) {
    char text[initsqlsize];
    snprintf(text, sizeof text, "%s", sql);
    *n = 0;
    if (fbprepexec(a->rec, &a->h.tr, &a->h.stmt, text))
        return false;
    if (fballocsqlda(a->rec, &a->h.stmt, &a->sqlda))
        fbfatal(a->rec, "alloc sqlda");
    ISC_STATUS rc;
    while ((rc = fbfetch(a->rec, &a->h.stmt, a->sqlda)) == 0) {
        for (int c = 0; *n < maxrows && c < a->sqlda->sqld && c < auditcolumns; c++)
            rows[*n][c] = fbcolumnint64(&a->sqlda->sqlvar[c]);
        (*n)++;
    }
    if (rc != 100) {
        StatusVector failed;
        memcpy(failed, a->rec->status, sizeof failed);
        fbfreestmt(a->rec, &a->h.stmt, DSQL_close);
        memcpy(a->rec->status, failed, sizeof failed);
        return false;
    }
    if (fbfreestmt(a->rec, &a->h.stmt, DSQL_close))
        fbfatal(a->rec, "drop statetment");
    return true;
}

// A failed audit query: before the run it marks the baseline failed, after it ends the run.
static void auditfailed(AuditRun* a, const char* sql) {
    if (a->before) {
        if (!a->failed)
            snprintf(a->failedsql, sizeof a->failedsql, "%s", sql);
        a->failed = true;
        return;
    }
    char label[initsqlsize];
    snprintf(label, sizeof label, "audit: %s", sql);
    fbfatal(a->rec, label);
}

int auditrows(AuditRun* a, const char* sql, long long (*rows)[auditcolumns], int maxrows) {
    int n = 0;
    if (!a->disabled && !tryauditrows(a, sql, rows, maxrows, &n)) {
        auditfailed(a, sql);
        return 0;
    }
    return n;
}

long long auditvalue(AuditRun* a, const char* sql) {
    long long row[1][auditcolumns] = {{0}};
    auditrows(a, sql, row, 1);
    return row[0][0];
}

void auditskipped(AuditRun* a, const char* what, const char* why) {
    printf("audit: %s: %s skipped: %s\n", a->label, what, why);
    auditskiprecord(a->family, what, why);
}

bool audittable(AuditRun* a, unsigned table, const char* what) {
    if (a->disabled)
        return false;
    char others[80] = "";
    int n = 0;
    for (int i = 0; i < a->nothers; i++) {
        if ((a->others[i].writes & table) == 0)
            continue;
        size_t used = strlen(others);
        snprintf(others + used, sizeof others - used, "%s%s", n ? " and " : "", a->others[i].label);
        n++;
    }
    if (n == 0)
        return true;
    if (!a->before) {
        char why[audittextsize];
        snprintf(why, sizeof why, "also written by %s", others);
        auditskipped(a, what, why);
    }
    return false;
}

bool auditcheckline(AuditRun* a, const char* what, long long found, long long expected,
                    const char* line) {
    if (auditrecord(a->family, what, found, expected))
        return true;
    broken(a->rec, a->kind, line, expected, found);
    return false;
}

bool auditcheck(AuditRun* a, const char* what, long long found, const char* basis,
                long long expected, bool atleast) {
    if (auditline(a->family, a->label, what, found, basis, expected, atleast, a->kind))
        return true;
    if (promisemade(a->kind, fbisolation(), verdictenginemajor()))
        countbroken(a->rec);
    return false;
}
