// Client call wrappers, the attach block and the fatal report.
#include "fbwrap.h"
#include "fbapi.h"
#include "levels.h"
#include "platform.h"
#include "stop.h"
#include "verdict.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

static const FbProgram* program = nullptr;

void fbinit(const FbProgram* p) {
    program = p;
}

// The program in force; a program that never described itself is a fault of its own.
static const FbProgram& self() {
    if (program == nullptr) {
        fprintf(stderr, "ERROR: the program did not call fbinit\n");
        quickexit(1);
    }
    return *program;
}

const FbProgram* fbprogram() {
    return &self();
}

static ISC_STATUS* statusof(Worker* rec) {
    return rec->status;
}

Tally* fbtally(Worker* rec) {
    return self().tallies ? &rec->tally : nullptr;
}

// The status vector for a client call about to start, whose start the record's tally notes.
static ISC_STATUS* entering(Worker* rec) {
    fbcallbegin(fbtally(rec));
    return statusof(rec);
}

// Ends the call entering began and counts a failed call's refusal; returns rc.
static ISC_STATUS counted(Worker* rec, ISC_STATUS rc, bool starting = false) {
    fbcallend(fbtally(rec));
    if (rc != 0) {
        if (Tally* t = fbtally(rec))
            tallyrefusal(t, statusof(rec), starting);
    }
    return rc;
}

// A failure the layer finds itself, in the status vector as the client's are: code (when not 0),
// then isc_random with text. Returns the first code.
static ISC_STATUS ownfailure(Worker* rec, ISC_STATUS code, const char* text) {
    ISC_STATUS* s = statusof(rec);
    int o = 0;
    if (code != 0) {
        s[o++] = isc_arg_gds;
        s[o++] = code;
    }
    s[o++] = isc_arg_gds;
    s[o++] = isc_random;
    s[o++] = isc_arg_string;
    s[o++] = reinterpret_cast<ISC_STATUS>(text);
    s[o] = isc_arg_end;
    return s[1];
}

size_t fbbuilddpb(char* buf, size_t bufsize, const char* user, const char* password) {
    size_t u = strlen(user);
    size_t p = password ? strlen(password) : 0;
    size_t len = dpbfixed + u + p;
    if (u > dpbmaxvalue || p > dpbmaxvalue || len > bufsize)
        return 0;
    char* d = buf;
    *d++ = isc_dpb_version1;
    *d++ = isc_dpb_user_name;
    *d++ = static_cast<char>(u);
    memcpy(d, user, u);
    d += u;
    *d++ = isc_dpb_password;
    *d++ = static_cast<char>(p);
    if (p)
        memcpy(d, password, p);
    d += p;
    *d++ = isc_dpb_lc_ctype;
    *d++ = 4;
    memcpy(d, "NONE", 4);
    return len;
}

const char* fbuser() {
    const char* u = getenv("DBTEST_USER");
    return u ? u : "sysdba";
}

const char* fbpassword() {
    return getenv("DBTEST_PASSWORD");
}

// Set once by fbchecksettings, before any thread starts: the level DBTEST_ISOLATION chose, and
// its block (write, wait), unless it is the program's own level, whose block is the program's.
static const Level* chosenlevel = nullptr;
static char chosentpb[8];
static unsigned short chosentpblen = 0;

const char* fbisolation() {
    if (chosenlevel)
        return chosenlevel->name;
    // A refused run's report says what was asked for.
    const char* v = getenv("DBTEST_ISOLATION");
    if (self().choosesisolation && v && *v)
        return v;
    return self().isolation;
}

// The last refusal line; written by the main thread before any worker starts.
static char refusal[512];

void fbrefuse(const char* fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    vprintf(fmt, ap);
    printf("\n");
    // The report keeps the line's first bytes, without the empty lines some programs add.
    vsnprintf(refusal, sizeof refusal, fmt, again);
    va_end(again);
    va_end(ap);
    for (size_t n = strlen(refusal); n > 0 && refusal[n - 1] == '\n'; n--)
        refusal[n - 1] = '\0';
}

const char* fbrefusal() {
    return refusal[0] ? refusal : nullptr;
}

static bool chooseisolation() {
    const char* v = getenv("DBTEST_ISOLATION");
    if (!self().choosesisolation || v == nullptr || *v == '\0')
        return true;
    chosenlevel = findlevel(v);
    if (chosenlevel) {
        if (self().isolation && strcmp(self().isolation, chosenlevel->name) == 0)
            return true;
        unsigned short n = 0;
        chosentpb[n++] = isc_tpb_version3;
        for (int i = 0; i < chosenlevel->nisolation; i++)
            chosentpb[n++] = chosenlevel->isolation[i];
        chosentpb[n++] = isc_tpb_write;
        chosentpb[n++] = isc_tpb_wait;
        chosentpblen = n;
        return true;
    }
    char valid[256] = "";
    for (int i = 0; i < nlevels; i++)
        snprintf(valid + strlen(valid), sizeof valid - strlen(valid), "%s %s", i ? "," : "",
                 levels[i].name);
    fbrefuse("Error:\tDBTEST_ISOLATION is \"%.64s\"; valid values are%s.", v, valid);
    return false;
}

// The way into the client library; set once by fbchecksettings, before any thread starts.
static const FbApi* api = &iscapi;
static const FbApi* const apis[] = {&iscapi, &ooapi};

const FbApi* fbapi() {
    return api;
}

const char* fbapiname() {
    return api->name;
}

static bool chooseapi() {
    const char* v = getenv("DBTEST_API");
    if (!self().choosesapi || v == nullptr || *v == '\0')
        return true;
    for (const FbApi* a : apis)
        if (strcmp(v, a->name) == 0) {
            api = a;
            return true;
        }
    char valid[64] = "";
    for (const FbApi* a : apis)
        snprintf(valid + strlen(valid), sizeof valid - strlen(valid), "%s %s",
                 a == apis[0] ? "" : ",", a->name);
    fbrefuse("Error:\tDBTEST_API is \"%.64s\"; valid values are%s.", v, valid);
    return false;
}

bool fbchecksettings() {
    size_t u = strlen(fbuser());
    size_t p = fbpassword() ? strlen(fbpassword()) : 0;
    if (u > dpbmaxvalue) {
        fbrefuse("Error:\tDBTEST_USER is %zu bytes long; at most %zu fit the attach block.", u,
                 dpbmaxvalue);
        return false;
    }
    if (p > dpbmaxvalue || dpbfixed + u + p > dpbsize) {
        fbrefuse("Error:\tDBTEST_PASSWORD is too long; with DBTEST_USER at most %zu bytes fit the "
                 "attach block.",
                 dpbsize - dpbfixed - u);
        return false;
    }
    if (!chooseisolation() || !chooseapi())
        return false;
    verdictlevel(fbisolation());
    // Only the programs that have progress to show read the setting.
    const char* bad = nullptr;
    if ((self().tallies || self().progresstext) && !fbprogresssetting(&bad)) {
        fbrefuse("Error:\tDBTEST_PROGRESS is \"%.64s\"; it must be a number of seconds from 0.001 "
                 "to 86400, or 0 for none.",
                 bad);
        return false;
    }
    return true;
}

ISC_STATUS fbconnect(Worker* rec, const char* dbpath, isc_db_handle* db) {
    char dpb[dpbsize];
    size_t len = fbbuilddpb(dpb, sizeof dpb, fbuser(), fbpassword());
    if (len == 0) {
        // Settings that do not fit never reach the server; callers see an ordinary failure.
        ISC_STATUS* s = statusof(rec);
        s[0] = isc_arg_gds;
        s[1] = isc_bad_dpb_form;
        s[2] = isc_arg_end;
        return s[1];
    }
    if (strlen(dbpath) > USHRT_MAX) {
        // The attach call takes a 16-bit length: a longer path would be cut to another path.
        return ownfailure(rec, isc_imp_exc, "the database path is longer than 65535 bytes");
    }
    ISC_STATUS rc =
        counted(rec, api->attach(entering(rec), dbpath, db, static_cast<short>(len), dpb));
    if (rc == 0)
        fbregisterdb(rec, *db, api->cancel);
    return rc;
}

ISC_STATUS fbdisconnect(Worker* rec, isc_db_handle* db) {
    // Out of the registry first: a stop's cancel must not meet the handle the detach frees.
    isc_db_handle held = *db;
    fbunregisterdb(held);
    ISC_STATUS rc = counted(rec, api->detach(entering(rec), db));
    if (rc != 0 && *db != 0)
        fbregisterdb(rec, *db, api->cancel);
    return rc;
}

ISC_STATUS fbbegintran(Worker* rec, isc_db_handle* db, isc_tr_handle* tr) {
    if (chosentpblen > 0)
        return fbbeginwith(rec, db, tr, chosentpb, chosentpblen);
    return fbbeginwith(rec, db, tr, self().tpb, self().tpblen);
}

ISC_STATUS fbbeginwith(Worker* rec, isc_db_handle* db, isc_tr_handle* tr, const char* tpb,
                       unsigned short tpblen) {
    ISC_STATUS rc = counted(rec, api->start(entering(rec), tr, db, tpblen, tpb), true);
    if (rc == 0)
        fbnotetr(*db, *tr);
    return rc;
}

// Counts what was done with the transaction, or the refusal.
static ISC_STATUS ended(Worker* rec, ISC_STATUS rc, Count Tally::*done) {
    Tally* t = fbtally(rec);
    if (t && rc == 0)
        bump(t->*done);
    return counted(rec, rc);
}

ISC_STATUS fbcommit(Worker* rec, isc_tr_handle* tr) {
    isc_tr_handle held = *tr;
    ISC_STATUS rc = ended(rec, api->commit(entering(rec), tr), &Tally::committed);
    if (rc == 0)
        fbendtr(held);
    return rc;
}

ISC_STATUS fbrollback(Worker* rec, isc_tr_handle* tr) {
    isc_tr_handle held = *tr;
    ISC_STATUS rc = ended(rec, api->rollback(entering(rec), tr), &Tally::rolledback);
    if (rc == 0)
        fbendtr(held);
    return rc;
}

ISC_STATUS fballocstmt(Worker* rec, isc_db_handle* db, isc_stmt_handle* stmt) {
    return counted(rec, api->allocstmt(entering(rec), db, stmt));
}

ISC_STATUS fbfreestmt(Worker* rec, isc_stmt_handle* stmt, unsigned short option) {
    return counted(rec, api->freestmt(entering(rec), stmt, option));
}

ISC_STATUS fbprepare(Worker* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql) {
    return counted(rec, api->prepare(entering(rec), tr, stmt, sql));
}

ISC_STATUS fbprepexec(Worker* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql) {
    ISC_STATUS rc = fbprepare(rec, tr, stmt, sql);
    if (rc != 0)
        return rc;
    return fbexecute(rec, tr, stmt, nullptr);
}

ISC_STATUS fbexecute(Worker* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in) {
    return counted(rec, api->execute(entering(rec), tr, stmt, in));
}

ISC_STATUS fbexecsingleton(Worker* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in,
                           XSQLDA* out) {
    ISC_STATUS rc = api->execute2(entering(rec), tr, stmt, in, out);
    // More than one row is the statement's answer, not a refusal.
    if (rc == 100 || rc == isc_sing_select_err) {
        fbcallend(fbtally(rec));
        return rc;
    }
    return counted(rec, rc);
}

ISC_STATUS fbexecimmed(Worker* rec, isc_db_handle* db, isc_tr_handle* tr, const char* sql) {
    return counted(rec, api->execimmed(entering(rec), db, tr, sql));
}

bool fbparserecords(const char* buf, size_t len, long long* changed) {
    // isc_info_sql_records, its length, then counts by kind, each with a length of its own.
    *changed = 0;
    if (len < 3 || buf[0] != isc_info_sql_records)
        return false;
    size_t itemlen = static_cast<size_t>(isc_vax_integer(buf + 1, 2));
    if (itemlen > len - 3)
        return false;
    const char* end = buf + 3 + itemlen;
    bool counted = false;
    for (const char* p = buf + 3; p + 3 <= end && *p != isc_info_end;) {
        char kind = *p;
        short n = static_cast<short>(isc_vax_integer(p + 1, 2));
        if (n < 0 || p + 3 + n > end)
            return false;
        long long value = isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(p + 3), n);
        if (kind == isc_info_req_insert_count || kind == isc_info_req_update_count ||
            kind == isc_info_req_delete_count) {
            *changed += value;
            counted = true;
        }
        p += 3 + n;
    }
    return counted;
}

ISC_STATUS fbrowsaffected(Worker* rec, isc_stmt_handle* stmt, long long* changed) {
    static const char items[] = {isc_info_sql_records};
    char buf[64];
    ISC_STATUS rc = api->sqlinfo(statusof(rec), stmt, sizeof items, items, sizeof buf, buf);
    if (rc != 0)
        return counted(rec, rc);
    if (fbparserecords(buf, sizeof buf, changed))
        return 0;
    // No count is not "no row changed": that would read as a lost update.
    return ownfailure(rec, 0, "the statement's information carries no row count");
}

ISC_STATUS fbping(Worker* rec, isc_db_handle* db) {
    return counted(rec, api->ping(entering(rec), db));
}

ISC_STATUS fbcancel(ISC_STATUS* status, isc_db_handle* db) {
    return api->cancel(status, db);
}

// A failure after the stop was asked for is the stop's doing, not the server's: the thread
// rolls back and detaches what it holds and ends quietly; on the main thread the run ends as
// interrupted. A thread abandoned here never returns, so it is marked done and parked.
[[noreturn]] static void abandon(Worker* rec) {
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    while (fbtakeopen(rec, &db, &tr)) {
        if (tr != 0)
            fbrollback(rec, &tr);
        ISC_STATUS_ARRAY status;
        api->detach(status, &db);
    }
    if (fbonmainthread())
        fbinterrupted();
    if (Tally* t = fbtally(rec))
        t->endms.store(tickms(), std::memory_order_relaxed);
    rec->done.store(1, std::memory_order_release);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// One report per run: a second failing thread waits here until the first has ended the process.
static std::mutex reporting;
static std::atomic<bool> serverfaulted{false};

bool fbserverfault() {
    return serverfaulted.load(std::memory_order_relaxed);
}

int fbfatalcode() {
    return fbserverfault() ? 2 : 1;
}

[[noreturn]] static void endfatal(const char* label) {
    if (self().fatalreport)
        self().fatalreport(label);
    quickexit(fbfatalcode());
}

void fbfatal(Worker* rec, const char* label) {
    if (fbstopping())
        abandon(rec);
    reporting.lock();
    ISC_STATUS* status = statusof(rec);
    int rc = static_cast<int>(status[0]);
    serverfaulted.store(isserverfault(status), std::memory_order_relaxed);
    switch (self().fatalform) {
    case FatalWithStatus:
        printf("ERROR: rc = %d during \"%s\"\n", rc, label);
        break;
    case FatalNamingTable:
    case FatalWithSqlerror:
        printf("ERROR: rc = %d during \"%s\" on table x%d thread %d.\n\n", rc, label, rec->tablenum,
               rec->threadnum);
        break;
    }
    if (fbserverfault())
        printf("SERVER FAULT: the engine reported a failure of its own (an internal consistency "
               "check or a corrupt database), not a refusal.\n");
    fflush(stdout);
    if (self().fatalform == FatalWithSqlerror)
        isc_print_sqlerror(static_cast<ISC_SHORT>(isc_sqlcode(status)), status);
    else
        isc_print_status(status);
    endfatal(label);
}

void fbendfatal(const char* label) {
    if (fbstopping())
        fbinterrupted();
    reporting.lock();
    endfatal(label);
}

void fbinterrupted() {
    reporting.lock();
    if (self().interruptedreport)
        self().interruptedreport();
    quickexit(128 + fbstopsignal());
}

void fbstoppoint() {
    if (fbstopping())
        fbinterrupted();
}

void fbcheck(ISC_STATUS rc, Worker* rec, const char* label) {
    if (rc != 0)
        fbfatal(rec, label);
}
