// The workload's threads. Each records its own transactions; the main thread merges them once
// every thread has ended, then reads every key in one last transaction.
#include "workload.h"
#include "fbwrap.h"
#include "platform.h"
#include "solo.h"
#include "stop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iberror.h>

struct ThreadParams : Worker {
    const Workload* w;
    const char* dbpath;
    isc_db_handle db;
    long long count; // transactions to run; -1 until the deadline
    History h;       // its own transactions, in completion order
};

static ThreadParams threads[maxthreads];
static ThreadParams mainrec;
static long long startms = 0;
static long long deadline = 0;

const int sqlsize = 256;
const int valuesize = 8000; // the list column's length; maxretire values of 20 characters fit

// Each slot holds its key's generation (high bits) and the appends it has taken (low 16 bits).
static std::atomic<uint64_t> slots[1 << 16];
const int maxkeys = 1 << 16;

// Seconds since the workers started, to the microsecond the history file keeps, so that the
// run checks the same times a later check of its file reads.
static double seconds() {
    using namespace std::chrono;
    long long us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<double>(us - startms * 1000) / 1e6;
}

int workloadtpb(const Workload* w, char* tpb, int size) {
    int n = 0;
    auto put = [&](char c) {
        if (n < size)
            tpb[n++] = c;
    };
    put(isc_tpb_version3);
    put(isc_tpb_write);
    for (int i = 0; i < w->level->nisolation; i++)
        put(w->level->isolation[i]);
    put(w->wait ? isc_tpb_wait : isc_tpb_nowait);
    if (w->wait && w->locktimeout > 0) {
        put(isc_tpb_lock_timeout);
        put(4);
        for (int i = 0; i < 4; i++)
            put(static_cast<char>((w->locktimeout >> (8 * i)) & 0xff));
    }
    return n;
}

std::vector<const Tally*> workloadtallies() {
    return talliesof(threads, maxthreads);
}


// The refusals a transaction of this workload meets and rolls back: conflicts, deadlocks, lock
// waits cut short, two inserts of one key.
static bool refusal(const ISC_STATUS* status) {
    Refusal r = classifyrefusal(status, false);
    return r == RefusedConflict || r == RefusedLockConflict || r == RefusedLockTimeout ||
           r == RefusedUniqueKey;
}

// A commit whose answer the connection lost: it may or may not have happened.
static bool lostanswer(const ISC_STATUS* status) {
    for (int i = 0; i < ISC_STATUS_LENGTH - 1 && status[i] == isc_arg_gds; i += 2) {
        ISC_STATUS c = status[i + 1];
        if (c == isc_network_error || c == isc_net_read_err || c == isc_net_write_err ||
            c == isc_lost_db_connection || c == isc_att_shutdown || c == isc_shutdown)
            return true;
        break;
    }
    return false;
}

// A key's list and writer, and the reading transaction's number: one row whether or not the key
// has one, so that the number comes with every read.
static const char readsql[] =
    "select current_transaction, t.v, t.rdb$record_version from rdb$database "
    "left join txh t on t.k = ?";

// Statements with parameters, prepared once per thread; the parameters are 64-bit integers.
struct Statement {
    isc_stmt_handle stmt = 0;
    XSQLDA* in = nullptr;
    XSQLDA* out = nullptr;
    int64_t param[2];
    short ind[2];
};

static void prepare(ThreadParams* rec, isc_tr_handle* tr, Statement* s, const char* sql,
                    int nparams, bool columns) {
    fbcheck(fballocstmt(rec, &rec->db, &s->stmt), rec, "allocate statement");
    fbcheck(fbprepare(rec, tr, &s->stmt, sql), rec, "prepare");
    s->in = static_cast<XSQLDA*>(calloc(1, XSQLDA_LENGTH(nparams)));
    s->in->version = SQLDA_VERSION1;
    s->in->sqln = s->in->sqld = static_cast<ISC_SHORT>(nparams);
    for (int i = 0; i < nparams; i++) {
        XSQLVAR* v = &s->in->sqlvar[i];
        v->sqltype = SQL_INT64;
        v->sqllen = sizeof(int64_t);
        v->sqldata = reinterpret_cast<ISC_SCHAR*>(&s->param[i]);
        v->sqlind = &s->ind[i];
        s->ind[i] = 0;
    }
    if (columns)
        fbcheck(fballocsqlda(rec, &s->stmt, &s->out), rec, "describe");
}

static void release(ThreadParams* rec, Statement* s) {
    fbfreesqlda(rec, &s->out);
    free(s->in);
    s->in = nullptr;
    fbcheck(fbfreestmt(rec, &s->stmt, DSQL_drop), rec, "drop statement");
}

// A small fast generator (splitmix64): same seed, same choices.
static uint64_t nextrand(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static double uniform(uint64_t* state) {
    return (nextrand(state) >> 11) * (1.0 / 9007199254740992.0);
}

// The key of a slot, now; an append takes one of the key's appends, or retires it.
static int64_t keyof(int slot, int keys) {
    uint64_t g = slots[slot].load(std::memory_order_acquire) >> 16;
    return slot + static_cast<int64_t>(g) * keys;
}

static int64_t appendkey(int slot, int keys, int retire) {
    uint64_t cur = slots[slot].load(std::memory_order_acquire);
    for (;;) {
        uint64_t want = (cur & 0xffff) < static_cast<uint64_t>(retire)
                            ? cur + 1
                            : (((cur >> 16) + 1) << 16) + 1;
        if (slots[slot].compare_exchange_weak(cur, want, std::memory_order_acq_rel))
            return slot + static_cast<int64_t>(want >> 16) * keys;
    }
}

// The values of a list read as text: "41,7,3" or ",41,7".
static void parselist(const char* text, std::vector<int64_t>* out) {
    const char* p = text;
    while (*p) {
        if (*p == ',') {
            p++;
            continue;
        }
        char* e = nullptr;
        long long v = strtoll(p, &e, 10);
        if (e == p)
            break;
        out->push_back(v);
        p = e;
    }
}

// Reads key into op (list and writer) through the prepared singleton select, whose one row also
// carries the transaction's number into *id; false on a refusal.
static bool readkey(ThreadParams* rec, isc_tr_handle* tr, Statement* s, int64_t key, Op* op,
                    History* h, std::vector<char>* buf, int64_t* id) {
    s->param[0] = key;
    if (fbexecsingleton(rec, tr, &s->stmt, s->in, s->out) != 0)
        return false;
    op->read = true;
    op->key = key;
    op->count = -1;
    op->writer = nowriter;
    *id = fbcolumnint64(&s->out->sqlvar[0]);
    XSQLVAR* v = &s->out->sqlvar[1];
    XSQLVAR* w = &s->out->sqlvar[2];
    // The key's row is there when its list is: the column is NOT NULL.
    if (!fbcolumnnull(v)) {
        bump(rec->tally.rows);
        fbvarcharcpy(buf->data(), v->sqldata);
        op->first = static_cast<int32_t>(h->values.size());
        parselist(buf->data(), &h->values);
        op->count = static_cast<int32_t>(h->values.size()) - op->first;
    }
    if (!fbcolumnnull(w))
        op->writer = fbcolumnint64(w);
    return true;
}

// Appends op's value (the transaction's number x maxopsper + index, made by the server) to its
// key's list, or inserts the key's row when there is none; *id is the transaction's number, from
// the statement's RETURNING. False on a refusal.
static bool append(ThreadParams* rec, isc_tr_handle* tr, Statement* upd, Statement* ins,
                   const Op* op, int index, int64_t* id) {
    upd->param[0] = index;
    upd->param[1] = op->key;
    if (fbexecsingleton(rec, tr, &upd->stmt, upd->in, upd->out) != 0)
        return false;
    // NULL: no row had the key.
    if (!fbcolumnnull(&upd->out->sqlvar[0])) {
        *id = fbcolumnint64(&upd->out->sqlvar[0]);
        return true;
    }
    ins->param[0] = op->key;
    ins->param[1] = index;
    if (fbexecsingleton(rec, tr, &ins->stmt, ins->in, ins->out) != 0)
        return false;
    *id = fbcolumnint64(&ins->out->sqlvar[0]);
    return true;
}

static int threadfn(ThreadParams* rec) {
    const Workload* w = rec->w;
    History* h = &rec->h;
    char sql[sqlsize];
    fbcheck(fbconnect(rec, rec->dbpath, &rec->db), rec, "connect");
    isc_tr_handle tr = 0;
    Statement sel, upd, ins;
    fbcheck(fbbegintran(rec, &rec->db, &tr), rec, "start transaction");
    // Every statement answers with the transaction's number, so none is asked for it apart.
    prepare(rec, &tr, &sel, readsql, 1, true);
    snprintf(sql, sizeof sql,
             "update txh set v = v || ',' || (current_transaction * %d + cast(? as bigint)) "
             "where k = ? returning current_transaction",
             maxopsper);
    prepare(rec, &tr, &upd, sql, 2, true);
    snprintf(sql, sizeof sql,
             "insert into txh (k, v) values (?, (current_transaction * %d + cast(? as bigint))) "
             "returning current_transaction",
             maxopsper);
    prepare(rec, &tr, &ins, sql, 2, true);
    fbcheck(fbcommit(rec, &tr), rec, "commit");
    std::vector<char> buf(valuesize + 1);
    uint64_t rng = w->seed * 1000003ull + static_cast<uint64_t>(rec->threadnum) + 1;
    for (long long n = 0; !fbstopping(); n++) {
        if (rec->count >= 0 ? n >= rec->count : tickms() >= deadline)
            break;
        bump(rec->tally.iterations);
        Txn t = {};
        t.process = rec->threadnum;
        t.firstop = static_cast<int32_t>(h->ops.size());
        int nops = 1 + static_cast<int>(nextrand(&rng) % w->maxops);
        t.start = seconds();
        bool ok = fbbegintran(rec, &rec->db, &tr) == 0;
        if (!ok && !refusal(rec->status))
            fbfatal(rec, "start transaction");
        for (int i = 0; ok && i < nops && !fbstopping(); i++) {
            // A skewed slot: low slots are hot.
            double u = uniform(&rng);
            int slot = static_cast<int>(u * u * w->keys);
            bool read = nextrand(&rng) & 1;
            Op op = {};
            int64_t id = 0;
            if (read) {
                ok = readkey(rec, &tr, &sel, keyof(slot, w->keys), &op, h, &buf, &id);
                if (!ok && !refusal(rec->status))
                    fbfatal(rec, "read");
                if (ok) {
                    t.id = id;
                    h->ops.push_back(op);
                }
                continue;
            }
            op.key = appendkey(slot, w->keys, w->retire);
            op.value = i; // the index, until the transaction's number is known
            op.count = -1;
            h->ops.push_back(op);
            ok = append(rec, &tr, &upd, &ins, &op, i, &id);
            if (ok)
                t.id = id;
            if (!ok && !refusal(rec->status))
                fbfatal(rec, "append");
        }
        t.status = Aborted;
        if (ok && !fbstopping()) {
            ISC_STATUS rc = fbcommit(rec, &tr);
            if (rc == 0)
                t.status = Committed;
            else if (lostanswer(rec->status))
                t.status = Unknown;
            else if (!refusal(rec->status))
                fbfatal(rec, "commit");
        }
        if (t.status == Aborted && tr != 0)
            fbcheck(fbrollback(rec, &tr), rec, "rollback");
        t.end = seconds();
        if (t.id == 0)
            t.id = -(static_cast<int64_t>(rec->threadnum) * (1ll << 40) + n + 1);
        t.nops = static_cast<int32_t>(h->ops.size()) - t.firstop;
        // The server wrote number x maxopsper + index; an aborted first append is named so too.
        for (int32_t o = t.firstop; o < t.firstop + t.nops; o++)
            if (!h->ops[o].read)
                h->ops[o].value += t.id * maxopsper;
        h->txns.push_back(t);
        if (t.status == Unknown)
            break; // the connection is gone
    }
    // After a lost answer the connection is gone: nothing left to release.
    if (h->txns.empty() || h->txns.back().status != Unknown) {
        release(rec, &sel);
        release(rec, &upd);
        release(rec, &ins);
        fbcheck(fbdisconnect(rec, &rec->db), rec, "disconnect");
    }
    rec->tally.endms.store(tickms(), std::memory_order_relaxed);
    rec->done.store(1, std::memory_order_release);
    return 0;
}

// The table, made afresh: a key and its list.
static char engine[256]; // the engine's version, a VARCHAR(255)

static void preparetable(const Workload* w) {
    ThreadParams* rec = &mainrec;
    isc_tr_handle tr = 0;
    fbcheck(fbconnect(rec, w->database, &rec->db), rec, "connect");
    fbcheck(fbbegintran(rec, &rec->db, &tr), rec, "start transaction");
    // Missing on a first run: nothing to report then.
    fbexecimmed(rec, &rec->db, &tr, "drop table txh");
    fbcheck(fbcommit(rec, &tr), rec, "commit after drop table");
    char sql[sqlsize];
    snprintf(sql, sizeof sql,
             "create table txh (k bigint not null primary key, v varchar(%d) not null)", valuesize);
    fbcheck(fbbegintran(rec, &rec->db, &tr), rec, "start transaction");
    fbcheck(fbexecimmed(rec, &rec->db, &tr, sql), rec, "create table txh");
    fbcheck(fbcommit(rec, &tr), rec, "commit");
    // The engine's version, for the history's first line.
    Statement v;
    fbcheck(fbbegintran(rec, &rec->db, &tr), rec, "start transaction");
    prepare(rec, &tr, &v, "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from rdb$database", 0,
            true);
    fbcheck(fbexecute(rec, &tr, &v.stmt, v.in), rec, "read the engine version");
    if (fbfetch(rec, &v.stmt, v.out) == 0 && !fbcolumnnull(&v.out->sqlvar[0]))
        fbvarcharcpy(engine, v.out->sqlvar[0].sqldata);
    fbcheck(fbfreestmt(rec, &v.stmt, DSQL_close), rec, "close cursor");
    release(rec, &v);
    fbcheck(fbcommit(rec, &tr), rec, "commit");
    fbcheck(fbdisconnect(rec, &rec->db), rec, "disconnect");
}

const char* workloadengine() {
    return engine;
}

// The final reads: one snapshot transaction reads every key any thread touched.
static void finalreads(const Workload* w, History* h) {
    ThreadParams* rec = &mainrec;
    static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency, isc_tpb_wait};
    std::vector<int64_t> keys;
    for (const Op& op : h->ops)
        keys.push_back(op.key);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    isc_tr_handle tr = 0;
    Txn t = {};
    t.process = w->threads;
    t.final = true;
    t.start = seconds();
    t.firstop = static_cast<int32_t>(h->ops.size());
    fbcheck(fbbeginwith(rec, &rec->db, &tr, tpb, sizeof tpb), rec, "start final reads");
    Statement txn, sel;
    prepare(rec, &tr, &txn, "select current_transaction from rdb$database", 0, true);
    prepare(rec, &tr, &sel, readsql, 1, true);
    fbcheck(fbexecute(rec, &tr, &txn.stmt, nullptr), rec, "current_transaction");
    fbcheck(fbfetch(rec, &txn.stmt, txn.out), rec, "current_transaction");
    t.id = fbcolumnint64(&txn.out->sqlvar[0]);
    fbcheck(fbfreestmt(rec, &txn.stmt, DSQL_close), rec, "close cursor");
    std::vector<char> buf(valuesize + 1);
    for (int64_t k : keys) {
        Op op = {};
        int64_t id = 0;
        if (!readkey(rec, &tr, &sel, k, &op, h, &buf, &id))
            fbfatal(rec, "final read");
        h->ops.push_back(op);
    }
    fbcheck(fbcommit(rec, &tr), rec, "commit final reads");
    t.end = seconds();
    t.status = Committed;
    t.nops = static_cast<int32_t>(h->ops.size()) - t.firstop;
    h->txns.push_back(t);
    release(rec, &sel);
    release(rec, &txn);
    fbcheck(fbdisconnect(rec, &rec->db), rec, "disconnect");
}

void runworkload(const Workload* w, History* h) {
    for (int s = 0; s < maxkeys; s++)
        slots[s].store(0, std::memory_order_relaxed);
    preparetable(w);
    if (fbstopping())
        fbinterrupted();
    for (int k = 0; k < w->threads; k++) {
        ThreadParams* rec = &threads[k];
        rec->w = w;
        rec->threadnum = k;
        rec->dbpath = w->database;
        rec->count = w->transactions > 0
                         ? w->transactions / w->threads + (k < w->transactions % w->threads)
                         : -1;
        rec->done.store(0, std::memory_order_relaxed);
    }
    startms = solostart(w->transactions);
    if (w->duration > 0)
        deadline = startms + static_cast<long long>(w->duration * 1000);
    for (int k = 0; k < w->threads; k++)
        startworker(threadfn, &threads[k], k);
    printf("Started %d threads ...\n", w->threads);
    for (int k = 0; k < w->threads; k++)
        waitfordone(threads[k].done);
    if (fbstopping())
        fbinterrupted();
    // Merged in completion order; each thread's values are renumbered into the one list.
    struct Ref {
        double end;
        int thread;
        int txn;
    };
    std::vector<Ref> refs;
    for (int k = 0; k < w->threads; k++)
        for (size_t i = 0; i < threads[k].h.txns.size(); i++)
            refs.push_back({threads[k].h.txns[i].end, k, static_cast<int>(i)});
    std::stable_sort(refs.begin(), refs.end(),
                     [](const Ref& a, const Ref& b) { return a.end < b.end; });
    h->files.push_back("(this run)");
    for (const Ref& r : refs) {
        const History& from = threads[r.thread].h;
        Txn t = from.txns[r.txn];
        int32_t first = t.firstop;
        t.firstop = static_cast<int32_t>(h->ops.size());
        for (int32_t i = 0; i < t.nops; i++) {
            Op op = from.ops[first + i];
            if (op.read && op.count > 0) {
                int32_t at = static_cast<int32_t>(h->values.size());
                h->values.insert(h->values.end(), from.values.begin() + op.first,
                                 from.values.begin() + op.first + op.count);
                op.first = at;
            }
            h->ops.push_back(op);
        }
        h->txns.push_back(t);
    }
    // Back on the main record: the final reads after every worker ended.
    fbcheck(fbconnect(&mainrec, w->database, &mainrec.db), &mainrec, "connect");
    finalreads(w, h);
    for (size_t i = 0; i < h->txns.size(); i++)
        h->txns[i].line = static_cast<int32_t>(i) + 1;
}
