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
    h->nprepared = 0;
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

// The frame's statement and the kept ones; the client sends their frees with the next call.
static void dropstatements(ThreadParams* rec, CaseHandles* h) {
    if (fbfreestmt(rec, &h->stmt, DSQL_drop))
        fbfatal(rec, "drop statetment");
    for (int i = 0; i < h->nprepared; i++) {
        PreparedStatement* p = &h->prepared[i];
        fbfreesqlda(rec, &p->out);
        fbfreesqlda(rec, &p->in);
        if (fbfreestmt(rec, &p->stmt, DSQL_drop))
            fbfatal(rec, "drop statetment");
    }
    h->nprepared = 0;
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
    dropstatements(rec, h);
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
    dropstatements(rec, h);
    if (fbdisconnect(rec, &h->db))
        fbfatal(rec, "disconnect");
}

void fatalwith(ThreadParams* rec, const ISC_STATUS* status, const char* label) {
    memcpy(rec->status, status, sizeof rec->status);
    fbfatal(rec, label);
}

void checkrows(ThreadParams* rec, const char* sql, long long changed, long long expectrows) {
    if (expectrows < 0)
        return;
    char casename[16];
    snprintf(casename, sizeof casename, "txclash%d", rec->testcase);
    if (!rowscheck(&rec->tally, casename, rec->threadnum, sql, changed, expectrows)) {
        char text[casesqlsize];
        statementtext(text, sizeof text, sql);
        broken(rec, FindRowsAffected, "%s thread %d: %s changed %lld rows, not %lld\n", casename,
               rec->threadnum, text, changed, expectrows);
    }
}

long long rowschanged(ThreadParams* rec, isc_stmt_handle* stmt, const char* sql,
                      long long expectrows) {
    long long changed = 0;
    if (fbrowsaffected(rec, stmt, &changed))
        fbfatal(rec, "isc_dsql_sql_info");
    checkrows(rec, sql, changed, expectrows);
    return changed;
}

// Whether sql can carry "RETURNING 1": one insert, update or delete without a RETURNING or a
// cursor of its own.
static bool returnable(const char* sql) {
    while (*sql == ' ')
        sql++;
    if (strncasecmp(sql, "update", 6) != 0 && strncasecmp(sql, "delete", 6) != 0 &&
        strncasecmp(sql, "insert", 6) != 0)
        return false;
    return strcasestr(sql, "returning") == nullptr && strcasestr(sql, "current of") == nullptr;
}

// The thread's prepared statement of sql (in its singleton form when singleton), prepared in
// h->tr on first use; *p is null when every slot is taken, and the caller prepares it on h->stmt.
static ISC_STATUS prepared(ThreadParams* rec, CaseHandles* h, const char* sql, bool singleton,
                           PreparedStatement** p) {
    *p = nullptr;
    for (int i = 0; i < h->nprepared; i++)
        if (h->prepared[i].singleton == singleton && strcmp(h->prepared[i].sql, sql) == 0) {
            *p = &h->prepared[i];
            return 0;
        }
    if (h->nprepared == preparedslots || strlen(sql) >= casesqlsize)
        return 0;
    PreparedStatement* n = &h->prepared[h->nprepared];
    char text[casesqlsize + 16];
    snprintf(text, sizeof text, "%s", sql);
    // A text formatted with a value runs with a parameter in its place.
    char* value = strstr(text, "%d");
    if (value) {
        *value = '?';
        memmove(value + 1, value + 2, strlen(value + 2) + 1);
    }
    if (singleton) {
        // The trailing semicolon of a case's text would end the statement before the RETURNING.
        size_t len = strlen(text);
        while (len > 0 && (text[len - 1] == ';' || text[len - 1] == ' '))
            text[--len] = '\0';
        snprintf(text + len, sizeof text - len, " RETURNING 1");
    }
    n->stmt = 0;
    n->out = nullptr;
    n->in = nullptr;
    ISC_STATUS rc = fballocstmt(rec, &h->db, &n->stmt);
    if (rc == 0)
        rc = fbprepare(rec, &h->tr, &n->stmt, text);
    if (rc == 0 && singleton && fballocsqlda(rec, &n->stmt, &n->out))
        fbfatal(rec, "alloc sqlda");
    if (rc == 0 && value) {
        if (fballocsqlda(rec, &n->stmt, &n->in, 1))
            fbfatal(rec, "alloc param sqlda");
        if (n->in == nullptr || n->in->sqld != 1)
            fbfatal(rec, "expected 1 parameter");
    }
    if (rc != 0) {
        // The handle goes; the failure stays the caller's.
        StatusVector failed;
        memcpy(failed, rec->status, sizeof failed);
        if (n->stmt != 0)
            fbfreestmt(rec, &n->stmt, DSQL_drop);
        memcpy(rec->status, failed, sizeof failed);
        return rc;
    }
    snprintf(n->sql, sizeof n->sql, "%s", sql);
    n->singleton = singleton;
    h->nprepared++;
    *p = n;
    return 0;
}

// "multiple rows in singleton select": the singleton changed more than one row, and undid it.
static bool manyrows(const ISC_STATUS* status) {
    for (int i = 0; i < ISC_STATUS_LENGTH - 1 && status[i] != isc_arg_end; i += 2)
        if (status[i] == isc_arg_gds && status[i + 1] == isc_sing_select_err)
            return true;
    return false;
}

static bool lostrecord(const ISC_STATUS* status) {
    return status[0] == isc_arg_gds && status[1] == isc_no_cur_rec;
}

// Writes value into a described integer parameter of scale 0 or less.
static void setvalue(XSQLVAR* v, int32_t value) {
    int64_t scaled = value;
    for (int s = v->sqlscale; s < 0; s++)
        scaled *= 10;
    if ((v->sqltype & ~1) == SQL_SHORT) {
        int16_t n = static_cast<int16_t>(scaled);
        memcpy(v->sqldata, &n, sizeof n);
    } else if ((v->sqltype & ~1) == SQL_INT64) {
        memcpy(v->sqldata, &scaled, sizeof scaled);
    } else {
        int32_t n = static_cast<int32_t>(scaled);
        memcpy(v->sqldata, &n, sizeof n);
    }
    if (v->sqlind)
        *v->sqlind = 0;
}

// The statement's parameters for this run: the value, when sql is a format.
static XSQLDA* withvalue(PreparedStatement* p, const int32_t* value) {
    if (value == nullptr || p->in == nullptr)
        return nullptr;
    setvalue(&p->in->sqlvar[0], *value);
    return p->in;
}

// Runs sql (a format of one %d filled with *value when value is given) in h->tr; when count is
// set, *changed holds the rows it changed.
static ISC_STATUS runcounted(ThreadParams* rec, CaseHandles* h, const char* sql,
                             const int32_t* value, long long expectrows, bool count,
                             long long* changed) {
    *changed = 0;
    PreparedStatement* p = nullptr;
    if (count && expectrows == 1 && returnable(sql) && prepared(rec, h, sql, true, &p) == 0 &&
        p != nullptr) {
        ISC_STATUS rc = fbexecsingleton(rec, &h->tr, &p->stmt, withvalue(p, value), p->out);
        if (rc == 0) {
            *changed = fbcolumnnull(&p->out->sqlvar[0]) ? 0 : 1;
            return 0;
        }
        // No row in the answer: 5.0 says so where 3.0 and 4.0 answer NULL: nothing changed.
        if (rc == 100) {
            *changed = 0;
            return 0;
        }
        // More than one row: the plain statement, run again, says how many.
        if (!manyrows(rec->status))
            return rc;
    }
    ISC_STATUS rc = prepared(rec, h, sql, false, &p);
    if (rc != 0)
        return rc;
    isc_stmt_handle* stmt = p ? &p->stmt : &h->stmt;
    XSQLDA* in = p ? withvalue(p, value) : nullptr;
    if (p == nullptr) {
        char text[casesqlsize];
        if (value)
            snprintf(text, sizeof text, sql, *value);
        else
            snprintf(text, sizeof text, "%s", sql);
        if ((rc = fbprepare(rec, &h->tr, stmt, text)) != 0)
            return rc;
    }
    if ((rc = fbexecute(rec, &h->tr, stmt, in)) != 0)
        return rc;
    if (count && fbrowsaffected(rec, stmt, changed))
        fbfatal(rec, "isc_dsql_sql_info");
    return 0;
}

ISC_STATUS execcounted(ThreadParams* rec, CaseHandles* h, const char* sql, long long expectrows,
                       long long* changed) {
    long long n = 0;
    ISC_STATUS rc = runcounted(rec, h, sql, nullptr, expectrows, expectrows >= 0 || changed, &n);
    if (rc != 0)
        return rc;
    checkrows(rec, sql, n, expectrows);
    if (changed)
        *changed = n;
    return 0;
}

ISC_STATUS execcountedint(ThreadParams* rec, CaseHandles* h, const char* format, int32_t value,
                          long long expectrows, long long* changed) {
    long long n = 0;
    ISC_STATUS rc = runcounted(rec, h, format, &value, expectrows, expectrows >= 0 || changed, &n);
    if (rc != 0)
        return rc;
    char text[casesqlsize];
    snprintf(text, sizeof text, format, value);
    checkrows(rec, text, n, expectrows);
    if (changed)
        *changed = n;
    return 0;
}

long long retryuntildone(ThreadParams* rec, CaseHandles* h, const char* beginlabel, const char* sql,
                         long long expectrows) {
    for (;;) {
        if (fbbegintran(rec, &h->db, &h->tr))
            fbfatal(rec, beginlabel);
        long long changed = 0;
        if (runcounted(rec, h, sql, nullptr, expectrows, true, &changed) == 0) {
            checkrows(rec, sql, changed, expectrows);
            return changed;
        }
        StatusVector failed;
        memcpy(failed, rec->status, sizeof failed);
        isc_print_status(rec->status);
        if (fbrollback(rec, &h->tr)) {
            broken(rec, FindRollbackFailed, "ERROR ON ROLLBACK!!! This is bad. \n");
            isc_print_status(rec->status);
        }
        if (fbstopping())
            return -1;
        // The engine losing the row it was updating (the fault that also loses updates): the
        // statement was undone, so it is tried again, but no level allows it.
        if (lostrecord(failed)) {
            char casename[16], text[casesqlsize];
            snprintf(casename, sizeof casename, "txclash%d", rec->testcase);
            statementtext(text, sizeof text, sql);
            broken(rec, FindBadFetch,
                   "%s thread %d: %s refused with \"no current record for fetch operation\"\n",
                   casename, rec->threadnum, text);
            continue;
        }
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

bool execintandcommit(ThreadParams* rec, CaseHandles* h, const char* format, int32_t value,
                      long long expectrows) {
    if (execcountedint(rec, h, format, value, expectrows) || fbcommit(rec, &h->tr)) {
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

ISC_STATUS readvalue(ThreadParams* rec, CaseHandles* h, const char* sql, XSQLDA** sqlda,
                     ISC_STATUS* fetchstatus, int32_t* value, const char* preplabel,
                     const char* rowline) {
    PreparedStatement* p = nullptr;
    if (prepared(rec, h, sql, false, &p))
        fbfatal(rec, preplabel);
    isc_stmt_handle* stmt = p ? &p->stmt : &h->stmt;
    if (p == nullptr) {
        char text[casesqlsize];
        snprintf(text, sizeof text, "%s", sql);
        if (fbprepare(rec, &h->tr, stmt, text))
            fbfatal(rec, preplabel);
    }
    if (fbexecute(rec, &h->tr, stmt, nullptr))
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
