// The driver and the workers of the anomaly table. The driver hands each step to its worker and
// waits the settle time; a step still running then is left waiting and the driver goes on, so
// that a later step may release it; a released step is awaited before the next is handed out.
// Every step records its start and end on one clock and one sequence, every read the writer of
// each version it saw, every transaction its number. Every wait is bounded: a lock time-out in
// the transaction block and a limit per test, past which the test is stuck.
#include "run.h"
#include "fbwrap.h"
#include "platform.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>

static_assert(nlevels <= maxlevels, "the expectations hold every level");

Mode levelmode(const Level* l, bool nowait, bool readconsistency) {
    Mode m = {};
    m.nowait = nowait;
    m.tablelocks = l->isolation[0] == isc_tpb_consistency;
    m.readswait =
        l->nisolation == 2 && l->isolation[1] == isc_tpb_no_rec_version && !readconsistency;
    m.prohibited = modelprohibits(l->model);
    return m;
}

struct ThreadParams : Worker {
    const char* dbpath;
    TestRun* run;
    int32_t txn;
    isc_db_handle db;
    char attacherror[messagesize]; // why the attach failed
};

const int sqlsize = 1024;
static ThreadParams workers[maxruns * maxtxns];
static int nworkers = 0;
static ThreadParams mainrec;
static isc_db_handle maindb = 0;
static const RunSettings* settings = nullptr;
static std::atomic<long long> sequence(0); // orders every step's start and end

static void sleepms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The client library's description of status, its lines joined by "; ", cut to size.
static void describestatus(const ISC_STATUS* status, char* buf, size_t size) {
    const ISC_STATUS* p = status;
    char line[messagesize];
    size_t used = 0;
    buf[0] = '\0';
    while (used + 3 < size && fb_interpret(line, sizeof line, &p) > 0) {
        int n = snprintf(buf + used, size - used, "%s%s", used ? "; " : "", line);
        if (n < 0)
            break;
        used += static_cast<size_t>(n);
    }
    if (used == 0)
        snprintf(buf, size, "GDS code %ld", static_cast<long>(status[1]));
}

static bool namescode(const ISC_STATUS* status, ISC_STATUS code) {
    for (int i = 0; i < ISC_STATUS_LENGTH - 1 && status[i] != isc_arg_end;) {
        if (status[i] == isc_arg_gds && status[i + 1] == code)
            return true;
        i += status[i] == isc_arg_cstring ? 3 : 2;
    }
    return false;
}

static void refuse(ThreadParams* rec, StepRecord* s, bool starting) {
    s->refused = true;
    s->kind = classifyrefusal(rec->status, starting);
    s->code = rec->status[0] == isc_arg_gds ? rec->status[1] : 0;
    s->updateconflict = namescode(rec->status, isc_update_conflict);
    s->readconflict = namescode(rec->status, isc_read_conflict);
    describestatus(rec->status, s->message, sizeof s->message);
    if (s->kind == RefusedOther && s->code == isc_random &&
        strcmp(s->message, "cannot update erased record") == 0) {
        s->kind = RefusedConflict;
        s->erased = true;
    }
}

// Runs a select of id, value and writer and keeps its rows; returns the failing call's status.
static ISC_STATUS readrows(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt,
                           const char* sql, Row* rows, int* nrows) {
    XSQLDA* sqlda = nullptr;
    *nrows = 0;
    ISC_STATUS rc = fbprepexec(rec, tr, stmt, sql);
    if (rc != 0)
        return rc;
    fballocsqlda(rec, stmt, &sqlda);
    while ((rc = fbfetch(rec, stmt, sqlda)) == 0) {
        long long v[3] = {0, 0, 0};
        for (int c = 0; c < 3 && c < sqlda->sqld; c++)
            v[c] = fbcolumnint64(&sqlda->sqlvar[c]);
        if (*nrows < maxrows)
            rows[*nrows] = {static_cast<int>(v[0]), static_cast<int>(v[1]), v[2]};
        ++*nrows;
    }
    fbfreesqlda(rec, &sqlda);
    if (rc != 100)
        return rc;
    return fbfreestmt(rec, stmt, DSQL_close);
}

// Reads one integer of a one-row select.
static ISC_STATUS readnumber(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt,
                             const char* sql, long long* out) {
    Row row = {0, 0, 0};
    int n = 0;
    XSQLDA* sqlda = nullptr;
    ISC_STATUS rc = fbprepexec(rec, tr, stmt, sql);
    if (rc != 0)
        return rc;
    fballocsqlda(rec, stmt, &sqlda);
    while ((rc = fbfetch(rec, stmt, sqlda)) == 0)
        if (n++ == 0)
            row.writer = fbcolumnint64(&sqlda->sqlvar[0]);
    fbfreesqlda(rec, &sqlda);
    if (rc != 100)
        return rc;
    *out = row.writer;
    return fbfreestmt(rec, stmt, DSQL_close);
}

// What a worker holds for its transaction.
struct Txn {
    isc_tr_handle tr;
    isc_stmt_handle stmt;
    bool started;
    bool lost; // rolled back after a refusal: its later steps are skipped
    char tpb[tpbsize];
    unsigned short tpblen;
};

static void formatsql(const char* fmt, const char* table, char* buf, size_t size) {
    // A statement may name the table more than once.
    snprintf(buf, size, fmt, table, table, table, table);
}

static ISC_STATUS dostep(ThreadParams* rec, Txn* t, const Step* step, StepRecord* s) {
    TestRun* run = rec->run;
    char sql[sqlsize];
    if (!t->started) {
        if (fbbeginwith(rec, &rec->db, &t->tr, t->tpb, t->tpblen) != 0) {
            refuse(rec, s, true);
            t->lost = true;
            return 0;
        }
        t->started = true;
        TxnRecord* tx = &run->record.txns[rec->txn];
        ISC_STATUS rc = readnumber(rec, &t->tr, &t->stmt,
                                   "select current_transaction from rdb$database", &tx->number);
        if (rc != 0)
            return rc;
        tx->started = true;
    }
    if (step->sql)
        formatsql(step->sql, run->table, sql, sizeof sql);
    switch (step->kind) {
    case StepBegin:
        return 0;
    case StepRead:
        return readrows(rec, &t->tr, &t->stmt, sql, s->rows, &s->nrows);
    case StepWrite: {
        ISC_STATUS rc = fbprepexec(rec, &t->tr, &t->stmt, sql);
        if (rc == 0)
            rc = fbrowsaffected(rec, &t->stmt, &s->affected);
        if (rc != 0 || !step->probe)
            return rc;
        // The rows it may have changed, as its own transaction now sees them.
        char probe[sqlsize];
        snprintf(probe, sizeof probe,
                 "select id, \"value\", rdb$record_version from %s where id in (%s) order by id",
                 run->table, step->probe);
        return readrows(rec, &t->tr, &t->stmt, probe, s->rows, &s->nrows);
    }
    case StepCommit: {
        ISC_STATUS rc = fbcommit(rec, &t->tr);
        if (rc == 0)
            t->started = false;
        return rc;
    }
    case StepRollback: {
        ISC_STATUS rc = fbrollback(rec, &t->tr);
        if (rc == 0)
            t->started = false;
        return rc;
    }
    }
    return 0;
}

static void runstep(ThreadParams* rec, Txn* t, const Step* step, StepRecord* s) {
    s->ran = true;
    s->startms = tickms();
    s->startseq = sequence.fetch_add(1);
    if (t->lost) {
        s->skipped = true;
    } else if (dostep(rec, t, step, s) != 0) {
        // A refused transaction is given up whole, so no later step stands on part of its work.
        refuse(rec, s, false);
        StatusVector keep;
        memcpy(keep, rec->status, sizeof keep);
        if (t->tr != 0 && fbrollback(rec, &t->tr) != 0)
            t->tr = 0;
        memcpy(rec->status, keep, sizeof keep);
        t->lost = true;
    }
    s->endseq = sequence.fetch_add(1);
    s->endms = tickms();
}

// The lock time-out outlasts the whole schedule, so no wait that a later step releases times
// out first: the outcome does not depend on how fast the schedule ran.
static int locktimeout(const AnomalyTest* t) {
    return static_cast<int>(ceil(settings->settle * (t->nsteps + 1))) + 1;
}

static double testlimit(const AnomalyTest* t) {
    if (settings->limit > 0)
        return settings->limit;
    return settings->settle * t->nsteps * 2 + locktimeout(t) * t->nsteps + 5;
}

static void buildtpb(const TestRun* run, int txn, Txn* t) {
    char* p = t->tpb;
    char* end = t->tpb + sizeof t->tpb;
    *p++ = isc_tpb_version3;
    for (int i = 0; i < run->level->nisolation; i++)
        *p++ = run->level->isolation[i];
    *p++ = run->test->readonly & (1u << txn) ? isc_tpb_read : isc_tpb_write;
    if (settings->nowait) {
        *p++ = isc_tpb_nowait;
    } else {
        *p++ = isc_tpb_wait;
        *p++ = isc_tpb_lock_timeout;
        *p++ = 4;
        int32_t secs = locktimeout(run->test);
        for (int b = 0; b < 4; b++)
            *p++ = static_cast<char>((secs >> (8 * b)) & 0xff);
    }
    if (run->test->reserving & (1u << txn)) {
        // The table's stored name is upper case.
        size_t n = strlen(run->table);
        if (p + 3 + n <= end) {
            *p++ = isc_tpb_lock_write;
            *p++ = static_cast<char>(n);
            for (size_t i = 0; i < n; i++)
                *p++ = static_cast<char>(toupper(static_cast<unsigned char>(run->table[i])));
            *p++ = isc_tpb_protected;
        }
    }
    t->tpblen = static_cast<unsigned short>(p - t->tpb);
}

// The worker of one transaction: attaches, runs its steps as the driver hands them out, ends its
// transaction when the schedule is over, detaches.
static int workerfn(ThreadParams* rec) {
    TestRun* run = rec->run;
    const AnomalyTest* test = run->test;
    if (fbconnect(rec, rec->dbpath, &rec->db) != 0) {
        describestatus(rec->status, rec->attacherror, sizeof rec->attacherror);
        run->ready[rec->txn].store(-1, std::memory_order_release);
        rec->done.store(1, std::memory_order_release);
        return 0;
    }
    Txn t = {};
    buildtpb(run, rec->txn, &t);
    if (fballocstmt(rec, &rec->db, &t.stmt) != 0)
        fbfatal(rec, "alloc statement");
    run->ready[rec->txn].store(1, std::memory_order_release);
    for (int i = 0; i < test->nsteps; i++) {
        if (test->steps[i].txn != rec->txn)
            continue;
        while (run->posted.load(std::memory_order_acquire) <= i &&
               !run->ending.load(std::memory_order_acquire))
            sleepms(1);
        if (run->posted.load(std::memory_order_acquire) <= i)
            break; // the schedule ended before this step: an attach failed or the test is stuck
        runstep(rec, &t, &test->steps[i], &run->record.steps[i]);
        run->stepdone[i].store(1, std::memory_order_release);
    }
    while (!run->ending.load(std::memory_order_acquire))
        sleepms(1);
    if (t.tr != 0)
        fbrollback(rec, &t.tr);
    fbfreestmt(rec, &t.stmt, DSQL_drop);
    fbdisconnect(rec, &rec->db);
    rec->done.store(1, std::memory_order_release);
    return 0;
}

// The main connection's own calls are bounded too: a watchdog ends the run when one of them
// has not come back within mainlimit seconds.
const int mainlimit = 60;
static std::atomic<long long> watchuntil(0);
static std::atomic<const char*> watchlabel(nullptr);

static void watch(const char* label) {
    watchlabel.store(label, std::memory_order_relaxed);
    watchuntil.store(tickms() + mainlimit * 1000LL, std::memory_order_release);
}

static void unwatch() {
    watchuntil.store(0, std::memory_order_release);
}

static void watchdog() {
    for (;;) {
        sleepms(100);
        long long until = watchuntil.load(std::memory_order_acquire);
        if (until == 0 || tickms() < until)
            continue;
        const char* label = watchlabel.load(std::memory_order_relaxed);
        printf("Error:\tthe database did not answer within %d s (%s).\n", mainlimit, label);
        fbendfatal(label);
    }
}


bool mainattach(const RunSettings* s) {
    settings = s;
    startthread(watchdog, -1);
    watch("attach");
    if (fbconnect(&mainrec, s->database, &maindb) != 0) {
        unwatch();
        fbrefuse("Error:\tcould not attach %s", s->database);
        isc_print_status(mainrec.status);
        return false;
    }
    unwatch();
    return true;
}

void maindetach() {
    fbdisconnect(&mainrec, &maindb);
}

// Runs statements on the main connection, each in a transaction of its own; on a failure writes
// its description into err and returns false.
static bool mainexec(const char* const* sqls, int n, char* err, size_t errsize) {
    for (int i = 0; i < n; i++) {
        isc_tr_handle tr = 0;
        fbcheck(fbbegintran(&mainrec, &maindb, &tr), &mainrec, "start transaction");
        if (fbexecimmed(&mainrec, &maindb, &tr, sqls[i]) != 0) {
            describestatus(mainrec.status, err, errsize);
            fbrollback(&mainrec, &tr);
            return false;
        }
        fbcheck(fbcommit(&mainrec, &tr), &mainrec, "commit");
    }
    return true;
}

// Runs a one-column select on the main connection into buf (text) or *number; false when it
// gave no row.
static bool mainvalue(const char* sql, const char* label, char* buf, size_t size,
                      long long* number) {
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    XSQLDA* sqlda = nullptr;
    watch(label);
    fbcheck(fballocstmt(&mainrec, &maindb, &stmt), &mainrec, "alloc statement");
    fbcheck(fbbegintran(&mainrec, &maindb, &tr), &mainrec, "start transaction");
    fbcheck(fbprepexec(&mainrec, &tr, &stmt, sql), &mainrec, label);
    fballocsqlda(&mainrec, &stmt, &sqlda);
    ISC_STATUS rc = fbfetch(&mainrec, &stmt, sqlda);
    if (rc != 0 && rc != 100)
        fbfatal(&mainrec, label);
    bool have = rc == 0;
    XSQLVAR* v = &sqlda->sqlvar[0];
    if (have && buf && (v->sqltype & ~1) == SQL_VARYING && v->sqllen < static_cast<int>(size))
        fbvarcharcpy(buf, v->sqldata);
    if (have && number)
        *number = fbcolumnint64(v);
    fbfreesqlda(&mainrec, &sqlda);
    fbcheck(fbfreestmt(&mainrec, &stmt, DSQL_drop), &mainrec, "drop statement");
    fbcheck(fbcommit(&mainrec, &tr), &mainrec, "commit");
    unwatch();
    return have;
}

void readengine(char* version, size_t size, int* major, int* minor) {
    version[0] = '\0';
    mainvalue("select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from rdb$database",
              "read the engine version", version, size, nullptr);
    *major = atoi(version);
    const char* dot = strchr(version, '.');
    *minor = dot ? atoi(dot + 1) : 0;
}

bool readconsistency(int* value) {
    char text[64] = "";
    if (!mainvalue("select cast(rdb$config_value as varchar(32)) from rdb$config where "
                   "rdb$config_name = 'ReadConsistency'",
                   "read ReadConsistency", text, sizeof text, nullptr))
        return false;
    // A boolean setting: the server gives "true" or "false".
    *value = strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0 ? 1 : 0;
    return true;
}

static int txnsof(const AnomalyTest* t) {
    int n = 0;
    for (int i = 0; i < t->nsteps; i++)
        if (t->steps[i].txn + 1 > n)
            n = t->steps[i].txn + 1;
    return n;
}

// Waits until flag reads non-zero or the tick passes deadline; returns whether it was set.
static bool waituntil(const std::atomic<int32_t>& flag, long long deadline) {
    for (;;) {
        if (flag.load(std::memory_order_acquire) != 0)
            return true;
        if (tickms() >= deadline)
            return false;
        sleepms(1);
    }
}

bool stepfinished(const TestRun* run, int i) {
    return run->stepdone[i].load(std::memory_order_acquire) != 0;
}

// Whether the finished step i may have let a waiting one go.
static bool mayrelease(const TestRun* run, int i) {
    StepKind k = run->test->steps[i].kind;
    return stepfinished(run, i) &&
           (k == StepCommit || k == StepRollback || run->record.steps[i].refused);
}

static void readend(TestRun* run) {
    // The table stays until the next run recreates it: dropping it straight after the workers'
    // updates met Firebird 3.0.11's garbage collector under load ("pointer page vanished from
    // DPM_next (249)", an internal consistency check that ends the database).
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    char sql[sqlsize];
    watch("read the end state");
    fbcheck(fballocstmt(&mainrec, &maindb, &stmt), &mainrec, "alloc statement");
    fbcheck(fbbegintran(&mainrec, &maindb, &tr), &mainrec, "start transaction");
    snprintf(sql, sizeof sql, "select id, \"value\", rdb$record_version from %s order by id",
             run->table);
    fbcheck(readrows(&mainrec, &tr, &stmt, sql, run->record.end, &run->record.nend), &mainrec,
          "read the end state");
    run->record.haveend = true;
    fbcheck(fbcommit(&mainrec, &tr), &mainrec, "commit");
    fbcheck(fbfreestmt(&mainrec, &stmt, DSQL_drop), &mainrec, "drop statement");
    unwatch();
}

void runtest(TestRun* run) {
    const AnomalyTest* t = run->test;
    char create[sqlsize], fill[sqlsize];
    snprintf(create, sizeof create, "recreate table %s (id integer primary key, \"value\" integer)",
             run->table);
    snprintf(fill, sizeof fill,
             "insert into %s (id, \"value\") select %d, %d from rdb$database union all select %d, "
             "%d from rdb$database",
             run->table, initialrows[0].id, initialrows[0].value, initialrows[1].id,
             initialrows[1].value);
    const char* prep[] = {create, fill};
    watch("prepare the table");
    bool prepared = mainexec(prep, 2, run->errortext, sizeof run->errortext);
    unwatch();
    if (!prepared) {
        run->error = true;
        return;
    }

    long long start = tickms();
    long long deadline = start + static_cast<long long>(testlimit(t) * 1000);
    int ntx = txnsof(t);
    ThreadParams* recs = &workers[nworkers];
    nworkers += ntx;
    for (int k = 0; k < ntx; k++) {
        recs[k].threadnum = nworkers - ntx + k;
        recs[k].dbpath = settings->database;
        recs[k].run = run;
        recs[k].txn = k;
        startworker(workerfn, &recs[k], recs[k].threadnum);
    }
    bool stuck = false;
    for (int k = 0; k < ntx && !run->error; k++) {
        if (!waituntil(run->ready[k], deadline))
            stuck = true;
        else if (run->ready[k].load(std::memory_order_acquire) < 0) {
            run->error = true;
            snprintf(run->errortext, sizeof run->errortext, "T%d could not attach: %s", k + 1,
                     recs[k].attacherror);
        }
    }
    long long settlems = static_cast<long long>(settings->settle * 1000 + 0.5);
    for (int i = 0; i < t->nsteps && !stuck && !run->error; i++) {
        // A step that the previous one let go runs before the next is handed out.
        if (i > 0 && mayrelease(run, i - 1))
            for (int p = 0; p < i - 1; p++)
                if (!stepfinished(run, p))
                    waituntil(run->stepdone[p], std::min(tickms() + settlems, deadline));
        run->posted.store(i + 1, std::memory_order_release);
        long long until = std::min(tickms() + settlems, deadline);
        if (!waituntil(run->stepdone[i], until))
            stuck = tickms() >= deadline;
    }
    run->ending.store(1, std::memory_order_release);
    for (int k = 0; k < ntx; k++)
        if (!waituntil(recs[k].done, deadline))
            stuck = true;
    if (stuck) {
        // Ask the server to give up the calls still waiting, and leave the workers that do not
        // come back: the next test runs on a table and attachments of its own.
        StatusVector cancel;
        for (int k = 0; k < ntx; k++)
            if (!recs[k].done.load(std::memory_order_acquire) &&
                run->ready[k].load(std::memory_order_acquire) == 1)
                fbcancel(cancel, &recs[k].db);
        long long grace = tickms() + 2000;
        for (int k = 0; k < ntx; k++)
            waituntil(recs[k].done, grace);
        run->record.stuck = true;
        return;
    }
    if (!run->error)
        readend(run);
}
