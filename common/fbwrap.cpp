// Client call wrappers, the attach block and the fatal report.
#include "fbwrap.h"
#include "fbapi.h"
#include "report.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static ISC_STATUS* statusof(ThreadParams* rec) {
    return reinterpret_cast<ISC_STATUS*>(rec);
}

static int memberof(ThreadParams* rec, size_t at) {
    int32_t v;
    memcpy(&v, reinterpret_cast<const char*>(rec) + at, sizeof v);
    return v;
}

Tally* fbtally(ThreadParams* rec) {
    if (fbprogram.tallyat == 0)
        return nullptr;
    return reinterpret_cast<Tally*>(reinterpret_cast<char*>(rec) + fbprogram.tallyat);
}

// Counts a failed call's refusal; returns rc.
static ISC_STATUS counted(ThreadParams* rec, ISC_STATUS rc, bool starting = false) {
    if (rc != 0) {
        if (Tally* t = fbtally(rec))
            tallyrefusal(t, statusof(rec), starting);
    }
    return rc;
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

// The standard blocks DBTEST_ISOLATION chooses from; snapshot is the program's own block.
static const char readcommittedtpb[] = {isc_tpb_version3, isc_tpb_read_committed,
                                        isc_tpb_rec_version, isc_tpb_write, isc_tpb_wait};
static const char readcommittednorectpb[] = {isc_tpb_version3, isc_tpb_read_committed,
                                             isc_tpb_no_rec_version, isc_tpb_write, isc_tpb_wait};
static const char consistencytpb[] = {isc_tpb_version3, isc_tpb_consistency, isc_tpb_write,
                                      isc_tpb_wait};

struct IsolationLevel {
    const char* name;
    const char* tpb; // null: the program's standard block
    unsigned short tpblen;
};

static const IsolationLevel levels[] = {
    {"snapshot", nullptr, 0},
    {"read_committed", readcommittedtpb, sizeof readcommittedtpb},
    {"read_committed_no_rec_version", readcommittednorectpb, sizeof readcommittednorectpb},
    {"consistency", consistencytpb, sizeof consistencytpb},
};

// Set once by fbchecksettings, before any thread starts.
static const IsolationLevel* chosenlevel = nullptr;

const char* fbisolation() {
    if (chosenlevel)
        return chosenlevel->name;
    // A refused run's report says what was asked for.
    const char* v = getenv("DBTEST_ISOLATION");
    if (fbprogram.choosesisolation && v && *v)
        return v;
    return fbprogram.isolation;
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
    if (!fbprogram.choosesisolation || v == nullptr || *v == '\0')
        return true;
    for (const IsolationLevel& l : levels)
        if (strcmp(v, l.name) == 0) {
            chosenlevel = &l;
            return true;
        }
    char valid[128] = "";
    for (const IsolationLevel& l : levels)
        snprintf(valid + strlen(valid), sizeof valid - strlen(valid), "%s %s",
                 &l == levels ? "" : ",", l.name);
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
    if (!fbprogram.choosesapi || v == nullptr || *v == '\0')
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
    // Checked before the run, so that a long run does not end without the report it was asked for.
    if (fbprogram.tallyat != 0 && !reportwritable())
        return false;
    return true;
}

ISC_STATUS fbconnect(ThreadParams* rec, const char* dbpath, isc_db_handle* db) {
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
        ISC_STATUS* s = statusof(rec);
        s[0] = isc_arg_gds;
        s[1] = isc_imp_exc;
        s[2] = isc_arg_gds;
        s[3] = isc_random;
        s[4] = isc_arg_string;
        s[5] = reinterpret_cast<ISC_STATUS>("the database path is longer than 65535 bytes");
        s[6] = isc_arg_end;
        return s[1];
    }
    return counted(rec, api->attach(statusof(rec), dbpath, db, static_cast<short>(len), dpb));
}

ISC_STATUS fbdisconnect(ThreadParams* rec, isc_db_handle* db) {
    return counted(rec, api->detach(statusof(rec), db));
}

ISC_STATUS fbbegintran(ThreadParams* rec, isc_db_handle* db, isc_tr_handle* tr) {
    if (chosenlevel && chosenlevel->tpb)
        return fbbeginwith(rec, db, tr, chosenlevel->tpb, chosenlevel->tpblen);
    return fbbeginwith(rec, db, tr, fbprogram.tpb, fbprogram.tpblen);
}

ISC_STATUS fbbeginwith(ThreadParams* rec, isc_db_handle* db, isc_tr_handle* tr, const char* tpb,
                       unsigned short tpblen) {
    return counted(rec, api->start(statusof(rec), tr, db, tpblen, tpb), true);
}

// Counts what was done with the transaction, or the refusal.
static ISC_STATUS ended(ThreadParams* rec, ISC_STATUS rc, Count Tally::*done) {
    Tally* t = fbtally(rec);
    if (t && rc == 0)
        bump(t->*done);
    return counted(rec, rc);
}

ISC_STATUS fbcommit(ThreadParams* rec, isc_tr_handle* tr) {
    return ended(rec, api->commit(statusof(rec), tr), &Tally::committed);
}

ISC_STATUS fbrollback(ThreadParams* rec, isc_tr_handle* tr) {
    return ended(rec, api->rollback(statusof(rec), tr), &Tally::rolledback);
}

ISC_STATUS fballocstmt(ThreadParams* rec, isc_db_handle* db, isc_stmt_handle* stmt) {
    return counted(rec, api->allocstmt(statusof(rec), db, stmt));
}

ISC_STATUS fbfreestmt(ThreadParams* rec, isc_stmt_handle* stmt, unsigned short option) {
    return counted(rec, api->freestmt(statusof(rec), stmt, option));
}

ISC_STATUS fbprepare(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql) {
    return counted(rec, api->prepare(statusof(rec), tr, stmt, sql));
}

ISC_STATUS fbprepexec(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt,
                      const char* sql) {
    ISC_STATUS rc = fbprepare(rec, tr, stmt, sql);
    if (rc != 0)
        return rc;
    return fbexecute(rec, tr, stmt, nullptr);
}

ISC_STATUS fbexecute(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in) {
    return counted(rec, api->execute(statusof(rec), tr, stmt, in));
}

ISC_STATUS fbexecimmed(ThreadParams* rec, isc_db_handle* db, isc_tr_handle* tr, const char* sql) {
    return counted(rec, api->execimmed(statusof(rec), db, tr, sql));
}

ISC_STATUS fbrowsaffected(ThreadParams* rec, isc_stmt_handle* stmt, long long* changed) {
    static const char items[] = {isc_info_sql_records};
    char buf[64];
    ISC_STATUS rc = api->sqlinfo(statusof(rec), stmt, sizeof items, items, sizeof buf, buf);
    if (rc != 0)
        return counted(rec, rc);
    // isc_info_sql_records, its length, then counts by kind, each with a length of its own.
    *changed = 0;
    if (buf[0] != isc_info_sql_records)
        return 0;
    const char* end = buf + 3 + isc_vax_integer(buf + 1, 2);
    if (end > buf + sizeof buf)
        end = buf + sizeof buf;
    for (const char* p = buf + 3; p + 3 <= end && *p != isc_info_end;) {
        char kind = *p;
        short len = static_cast<short>(isc_vax_integer(p + 1, 2));
        if (p + 3 + len > end)
            break;
        long long n = isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(p + 3), len);
        if (kind == isc_info_req_insert_count || kind == isc_info_req_update_count ||
            kind == isc_info_req_delete_count)
            *changed += n;
        p += 3 + len;
    }
    return 0;
}

ISC_STATUS fbping(ThreadParams* rec, isc_db_handle* db) {
    return counted(rec, api->ping(statusof(rec), db));
}

void fbquickexit(int code) {
    fflush(stdout);
    fflush(stderr);
    _exit(code);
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
    if (fbprogram.fatalreport)
        fbprogram.fatalreport(label);
    fbquickexit(fbfatalcode());
}

void fbfatal(ThreadParams* rec, const char* label) {
    reporting.lock();
    ISC_STATUS* status = statusof(rec);
    int rc = static_cast<int>(status[0]);
    serverfaulted.store(isserverfault(status), std::memory_order_relaxed);
    switch (fbprogram.fatalform) {
    case FatalWithStatus:
        printf("ERROR: rc = %d during \"%s\"\n", rc, label);
        break;
    case FatalNamingTable:
    case FatalWithSqlerror:
        printf("ERROR: rc = %d during \"%s\" on table x%d thread %d.\n\n", rc, label,
               memberof(rec, fbprogram.tablenumat), memberof(rec, fbprogram.threadnumat));
        break;
    }
    if (fbserverfault())
        printf("SERVER FAULT: the engine reported a failure of its own (an internal consistency "
               "check or a corrupt database), not a refusal.\n");
    fflush(stdout);
    if (fbprogram.fatalform == FatalWithSqlerror)
        isc_print_sqlerror(static_cast<ISC_SHORT>(isc_sqlcode(status)), status);
    else
        isc_print_status(status);
    endfatal(label);
}

void fbendfatal(const char* label) {
    reporting.lock();
    endfatal(label);
}
