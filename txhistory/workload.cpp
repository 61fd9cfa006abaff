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
#include <mutex>
#include <thread>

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
static Outcome* outcome = nullptr;
static std::atomic<bool> ending{false}; // a thread could not go on: every thread stops
static std::atomic<bool> started{false};
static int nkeys = 0;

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

bool workloadclock(double* now) {
    if (!started.load(std::memory_order_acquire))
        return false;
    *now = seconds();
    return true;
}

void workloadkeys(std::vector<int64_t>* keys, int generations) {
    for (int s = 0; s < nkeys; s++) {
        uint64_t v = slots[s].load(std::memory_order_acquire);
        uint64_t end = (v >> 16) + ((v & 0xffff) > 0);
        uint64_t from = generations > 0 && end > static_cast<uint64_t>(generations)
                            ? end - static_cast<uint64_t>(generations)
                            : 0;
        for (uint64_t j = from; j < end; j++)
            keys->push_back(s + static_cast<int64_t>(j) * nkeys);
    }
}

std::vector<const Tally*> workloadtallies() {
    return talliesof(threads, maxthreads);
}

// What a failed call means for the transaction and the connection.
enum Fail {
    FailNone,
    FailRefusal, // a conflict the workload provokes: roll back, go on
    FailLost,    // the connection is gone: aborted, or unknown at the commit; attach again
    FailServer,  // the engine's own failure: a finding; the transaction ends
    FailOther,   // anything else: fatal
};

static bool hascode(const ISC_STATUS* status, const ISC_STATUS* codes, int n) {
    for (int i = 0; i + 1 < ISC_STATUS_LENGTH && status[i] != isc_arg_end;) {
        if (status[i] == isc_arg_gds)
            for (int j = 0; j < n; j++)
                if (status[i + 1] == codes[j])
                    return true;
        i += status[i] == isc_arg_cstring ? 3 : 2;
    }
    return false;
}

// A key's list and writer, and the reading transaction's number: one row whether or not the key
// has one, so that the number comes with every read.
static const char readsql[] =
    "select current_transaction, t.v, t.rdb$record_version from rdb$database "
    "left join txh t on t.k = ?";

// An I/O error whose operation is a read of the database (not its open: a file missing).
static bool ioread(const ISC_STATUS* status) {
    return status[0] == isc_arg_gds && status[1] == isc_io_error && status[2] == isc_arg_string &&
           strcmp(reinterpret_cast<const char*>(status[3]), "read") == 0;
}

// The connection loss comes first: a rollback on a dead connection can still carry an earlier
// refusal in its status.
static Fail classify(const ISC_STATUS* status) {
    // A cursor that the client still holds open was closed by a packet whose answer a server
    // shutting down never gave (measured on 3.0.11 during a clean shutdown): the connection's
    // state is lost with it.
    static const ISC_STATUS lost[] = {
        isc_network_error,  isc_net_read_err,  isc_net_write_err,       isc_lost_db_connection,
        isc_att_shutdown,   isc_shutdown,      isc_conn_lost,           isc_net_connect_err,
        isc_connect_reject, isc_bad_db_handle, isc_net_server_shutdown, isc_dsql_cursor_open_err};
    // A record the engine cannot fetch, a page it cannot read ("I/O error during "read"",
    // as a database that lost writes at a power cut gives): its own failure.
    static const ISC_STATUS engine[] = {isc_no_cur_rec, isc_io_read_err};
    if (hascode(status, lost, sizeof lost / sizeof lost[0]))
        return FailLost;
    if (isserverfault(status) || hascode(status, engine, 2) || ioread(status))
        return FailServer;
    Refusal r = classifyrefusal(status, false);
    if (r == RefusedConflict || r == RefusedLockConflict || r == RefusedLockTimeout ||
        r == RefusedUniqueKey)
        return FailRefusal;
    return FailOther;
}

// A commit refused with Firebird 4.0's "Replication error" (a primary with report_errors whose
// replica failed): whether the primary kept the transaction is not known from the answer.
static bool replicationrefused(const ISC_STATUS* status) {
    const ISC_STATUS replerror = 335545271; // isc_repl_error
    return status[0] == isc_arg_gds && status[1] == replerror;
}

// Statements with parameters, prepared once per thread; the parameters are 64-bit integers.
struct Statement {
    isc_stmt_handle stmt = 0;
    XSQLDA* in = nullptr;
    XSQLDA* out = nullptr;
    int64_t param[2];
    short ind[2];
};

// Prepares sql on s; the first failing call's status, 0 when prepared.
static ISC_STATUS prepare(ThreadParams* rec, isc_tr_handle* tr, Statement* s, const char* sql,
                          int nparams, bool columns) {
    ISC_STATUS rc = fballocstmt(rec, &rec->db, &s->stmt);
    if (rc == 0)
        rc = fbprepare(rec, tr, &s->stmt, sql);
    if (rc != 0)
        return rc;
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
    return 0;
}

// Frees what the client holds for s; false (the status kept) when the server refused the drop.
static bool release(ThreadParams* rec, Statement* s) {
    fbfreesqlda(rec, &s->out);
    free(s->in);
    s->in = nullptr;
    if (s->stmt == 0)
        return true;
    return fbfreestmt(rec, &s->stmt, DSQL_drop) == 0;
}

// A thread's attachment and its statements; txn only the final reads prepare.
struct Conn {
    Statement sel, upd, ins, txn;
};

// Attaches rec and prepares its statements; the kind of the failure, FailNone when attached.
static Fail attach(ThreadParams* rec, Conn* c) {
    char sql[sqlsize];
    ISC_STATUS rc = fbconnect(rec, rec->dbpath, &rec->db);
    isc_tr_handle tr = 0;
    if (rc == 0)
        rc = fbbegintran(rec, &rec->db, &tr);
    // Every statement answers with the transaction's number, so none is asked for it apart.
    if (rc == 0)
        rc = prepare(rec, &tr, &c->sel, readsql, 1, true);
    if (rc == 0) {
        snprintf(sql, sizeof sql,
                 "update txh set v = v || ',' || (current_transaction * %d + cast(? as bigint)) "
                 "where k = ? returning current_transaction",
                 maxopsper);
        rc = prepare(rec, &tr, &c->upd, sql, 2, true);
    }
    if (rc == 0) {
        snprintf(sql, sizeof sql,
                 "insert into txh (k, v) values (?, (current_transaction * %d + cast(? as "
                 "bigint))) returning current_transaction",
                 maxopsper);
        rc = prepare(rec, &tr, &c->ins, sql, 2, true);
    }
    if (rc == 0)
        rc = fbcommit(rec, &tr);
    return rc == 0 ? FailNone : classify(rec->status);
}

// Lets go of a connection that is lost or refused: whatever the calls answer, the handles are
// gone afterwards. The status of the failure that led here is kept.
static void dropconn(ThreadParams* rec, Conn* c, isc_tr_handle* tr) {
    StatusVector kept;
    memcpy(kept, rec->status, sizeof kept);
    Statement* all[] = {&c->sel, &c->upd, &c->ins, &c->txn};
    for (Statement* s : all) {
        fbfreesqlda(rec, &s->out);
        free(s->in);
        s->in = nullptr;
        s->stmt = 0; // freed with the attachment
    }
    if (rec->db != 0)
        fbdisconnect(rec, &rec->db);
    rec->db = 0;
    *tr = 0;
    memcpy(rec->status, kept, sizeof kept);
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
void parselist(const char* text, std::vector<int64_t>* out) {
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
    ISC_STATUS rc = fbexecsingleton(rec, tr, &upd->stmt, upd->in, upd->out);
    if (rc != 0 && rc != 100)
        return false;
    // No row had the key: a NULL through 4.0; no row at all from 5.0, whose RETURNING may give
    // several.
    if (rc == 0 && !fbcolumnnull(&upd->out->sqlvar[0])) {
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

static std::mutex streamlock;

void streamwrite(const Workload* w, const std::function<void(FILE*)>& write) {
    if (!w->stream)
        return;
    std::lock_guard<std::mutex> g(streamlock);
    write(w->stream);
    if (fflush(w->stream) != 0 || ferror(w->stream))
        outcome->streamfailed = true;
}

double workloadseconds() {
    return seconds();
}

static std::atomic<int> running{0};
static int8_t forcedwrites = -1;

int8_t workloadforcedwrites() {
    return forcedwrites;
}

void workloadend() {
    ending.store(true, std::memory_order_relaxed);
}

bool workloadrunning() {
    return running.load(std::memory_order_acquire) > 0 && !fbstopping();
}

static bool pastdeadline(const ThreadParams* rec) {
    return fbstopping() || ending.load(std::memory_order_relaxed) ||
           (rec->count < 0 && tickms() >= deadline);
}

static std::mutex outcomelock;

// The engine's own failure during label in transaction t: a finding, in words for the first.
static void serverfault(ThreadParams* rec, const Txn* t, const char* label) {
    char text[512] = "";
    const ISC_STATUS* p = rec->status;
    fb_interpret(text, sizeof text, &p);
    std::lock_guard<std::mutex> g(outcomelock);
    outcome->serverfaults++;
    outcome->faulttimes.push_back(seconds());
    if (outcome->faultlines.size() < 3) {
        char line[700];
        snprintf(line, sizeof line, "process %d, transaction %lld, during \"%s\": %s",
                 rec->threadnum, static_cast<long long>(t->id), label, text);
        outcome->faultlines.push_back(line);
    }
}

// Attaches again after a lost connection, waiting longer between attempts up to a second;
// false when the run ends first, or (the run then ends fatal) when the bound passes.
static bool reconnect(ThreadParams* rec, Conn* c, isc_tr_handle* tr) {
    const Workload* w = rec->w;
    dropconn(rec, c, tr);
    Loss l = {rec->threadnum, seconds(), NAN, 0};
    long long since = tickms();
    long long bound = static_cast<long long>(w->reconnectbound * 1000);
    int wait = 50;
    bool ok = false;
    for (;;) {
        if (pastdeadline(rec))
            break;
        if (tickms() - since > bound) {
            std::lock_guard<std::mutex> g(outcomelock);
            if (!outcome->fatal) {
                outcome->fatal = "reconnect";
                printf("ERROR: thread %d could not attach again within %.0f s of losing its "
                       "connection:\n",
                       rec->threadnum, w->reconnectbound);
                fflush(stdout);
                isc_print_status(rec->status);
            }
            ending.store(true, std::memory_order_relaxed);
            break;
        }
        Fail f = attach(rec, c);
        if (f == FailNone) {
            l.back = seconds();
            ok = true;
            break;
        }
        // A server that lets the thread in but refuses what it needs (a table a power cut
        // took, say) will not change its mind: the run ends. A refused login is tried again:
        // a server shutting down or starting refuses it for a while.
        if (f == FailOther && rec->db != 0) {
            std::lock_guard<std::mutex> g(outcomelock);
            if (!outcome->fatal) {
                outcome->fatal = "reconnect";
                printf("ERROR: thread %d could attach again but not prepare its work:\n",
                       rec->threadnum);
                fflush(stdout);
                isc_print_status(rec->status);
            }
            ending.store(true, std::memory_order_relaxed);
            dropconn(rec, c, tr);
            break;
        }
        dropconn(rec, c, tr);
        l.refused++;
        long long left = bound - (tickms() - since);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::max(1ll, std::min<long long>(wait, left))));
        wait = std::min(wait * 2, 1000);
    }
    std::lock_guard<std::mutex> g(outcomelock);
    outcome->losses.push_back(l);
    return ok;
}

static int threadfn(ThreadParams* rec) {
    const Workload* w = rec->w;
    History* h = &rec->h;
    Conn c;
    isc_tr_handle tr = 0;
    if (attach(rec, &c) != FailNone)
        fbfatal(rec, "connect");
    std::vector<char> buf(valuesize + 1);
    uint64_t rng = w->seed * 1000003ull + static_cast<uint64_t>(rec->threadnum) + 1;
    bool connected = true;
    for (long long n = 0; !fbstopping(); n++) {
        if (pastdeadline(rec) || (rec->count >= 0 && n >= rec->count))
            break;
        if (!connected && !(connected = reconnect(rec, &c, &tr)))
            break;
        bump(rec->tally.iterations);
        Txn t = {};
        t.process = rec->threadnum;
        t.firstop = static_cast<int32_t>(h->ops.size());
        int nops = 1 + static_cast<int>(nextrand(&rng) % w->maxops);
        t.start = seconds();
        const char* label = "start transaction";
        Fail f = fbbegintran(rec, &rec->db, &tr) == 0 ? FailNone : classify(rec->status);
        for (int i = 0; f == FailNone && i < nops && !fbstopping(); i++) {
            // A skewed slot: low slots are hot.
            double u = uniform(&rng);
            int slot = static_cast<int>(u * u * w->keys);
            bool read = nextrand(&rng) & 1;
            Op op = {};
            int64_t id = 0;
            if (read) {
                label = "read";
                if (readkey(rec, &tr, &c.sel, keyof(slot, w->keys), &op, h, &buf, &id)) {
                    t.id = id;
                    h->ops.push_back(op);
                } else {
                    f = classify(rec->status);
                }
                continue;
            }
            label = "append";
            op.key = appendkey(slot, w->keys, w->retire);
            op.value = i; // the index, until the transaction's number is known
            op.count = -1;
            h->ops.push_back(op);
            if (append(rec, &tr, &c.upd, &c.ins, &op, i, &id))
                t.id = id;
            else
                f = classify(rec->status);
        }
        t.status = Aborted;
        bool replication = false; // a commit refused by a failed replica
        if (f == FailNone && !fbstopping()) {
            label = "commit";
            if (fbcommit(rec, &tr) == 0) {
                t.status = Committed;
            } else if (replicationrefused(rec->status)) {
                // The rollback below ends it if it is still open; when that fails too, what the
                // attachment holds is not known: it attaches again.
                t.status = Unknown;
                replication = true;
            } else {
                f = classify(rec->status);
                // Its answer lost: the commit may or may not have happened.
                if (f == FailLost || f == FailServer)
                    t.status = Unknown;
            }
        }
        if (f == FailOther)
            fbfatal(rec, label);
        if (f == FailServer)
            serverfault(rec, &t, label);
        if (f != FailLost && t.status != Committed && tr != 0 && fbrollback(rec, &tr) != 0) {
            Fail r = classify(rec->status);
            if (r == FailOther && !replication)
                fbfatal(rec, "rollback");
            f = FailLost; // attach again, whatever the engine still holds
        }
        if (f == FailLost)
            connected = false;
        t.end = seconds();
        if (t.id == 0)
            t.id = -(static_cast<int64_t>(rec->threadnum) * (1ll << 40) + n + 1);
        t.nops = static_cast<int32_t>(h->ops.size()) - t.firstop;
        // The server wrote number x maxopsper + index; an aborted first append is named so too.
        for (int32_t o = t.firstop; o < t.firstop + t.nops; o++)
            if (!h->ops[o].read)
                h->ops[o].value += t.id * maxopsper;
        h->txns.push_back(t);
        streamwrite(w, [&](FILE* out) { writetxn(out, h, &t); });
    }
    if (connected) {
        Statement* all[] = {&c.sel, &c.upd, &c.ins, &c.txn};
        bool ok = true;
        for (Statement* s : all)
            ok = release(rec, s) && ok;
        if (ok)
            ok = fbdisconnect(rec, &rec->db) == 0;
        // A server that went away at the end is a lost connection like any other.
        if (!ok && classify(rec->status) != FailLost)
            fbfatal(rec, "disconnect");
    } else {
        dropconn(rec, &c, &tr);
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
    // Whether a commit waits for its pages to reach the disk: what a power cut may take.
    Statement fw;
    fbcheck(fbbegintran(rec, &rec->db, &tr), rec, "start transaction");
    fbcheck(prepare(rec, &tr, &fw, "select mon$forced_writes from mon$database", 0, true), rec,
            "forced writes");
    fbcheck(fbexecute(rec, &tr, &fw.stmt, nullptr), rec, "forced writes");
    fbcheck(fbfetch(rec, &fw.stmt, fw.out), rec, "forced writes");
    forcedwrites = fbcolumnint64(&fw.out->sqlvar[0]) != 0;
    fbcheck(fbfreestmt(rec, &fw.stmt, DSQL_close), rec, "close cursor");
    fbcheck(fbcommit(rec, &tr), rec, "commit");
    fbcheck(release(rec, &fw) ? 0 : 1, rec, "drop statement");
    // The engine's version, for the history's first line.
    Statement v;
    fbcheck(fbbegintran(rec, &rec->db, &tr), rec, "start transaction");
    fbcheck(prepare(rec, &tr, &v,
                    "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from rdb$database", 0,
                    true),
            rec, "read the engine version");
    fbcheck(fbexecute(rec, &tr, &v.stmt, v.in), rec, "read the engine version");
    if (fbfetch(rec, &v.stmt, v.out) == 0 && !fbcolumnnull(&v.out->sqlvar[0]))
        fbvarcharcpy(engine, v.out->sqlvar[0].sqldata);
    fbcheck(fbfreestmt(rec, &v.stmt, DSQL_close), rec, "close cursor");
    fbcheck(release(rec, &v) ? 0 : 1, rec, "drop statement");
    fbcheck(fbcommit(rec, &tr), rec, "commit");
    fbcheck(fbdisconnect(rec, &rec->db), rec, "disconnect");
}

const char* workloadengine() {
    return engine;
}

// The final reads: one snapshot transaction reads every key any thread touched, on a fresh
// connection. A lost one is tried again within the reconnect bound; false when it never worked.
static bool finalreads(const Workload* w, History* h) {
    ThreadParams* rec = &mainrec;
    static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency, isc_tpb_wait};
    std::vector<int64_t> keys;
    for (const Op& op : h->ops)
        keys.push_back(op.key);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<char> buf(valuesize + 1);
    long long since = tickms();
    for (int wait = 50;; wait = std::min(wait * 2, 1000)) {
        if (fbstopping())
            fbinterrupted();
        isc_tr_handle tr = 0;
        Txn t = {};
        t.process = w->threads;
        t.final = true;
        t.start = seconds();
        t.firstop = static_cast<int32_t>(h->ops.size());
        size_t nvalues = h->values.size();
        Statement txn, sel;
        const char* label = "";
        ISC_STATUS rc = 0;
        // Each step runs while the ones before it succeeded, and names itself for a failure.
        auto step = [&](const char* what, auto call) {
            if (rc != 0)
                return;
            label = what;
            rc = call();
        };
        step("connect", [&] { return fbconnect(rec, w->database, &rec->db); });
        step("start final reads", [&] { return fbbeginwith(rec, &rec->db, &tr, tpb, sizeof tpb); });
        step("prepare", [&] {
            return prepare(rec, &tr, &txn, "select current_transaction from rdb$database", 0, true);
        });
        step("prepare", [&] { return prepare(rec, &tr, &sel, readsql, 1, true); });
        step("current_transaction", [&] { return fbexecute(rec, &tr, &txn.stmt, nullptr); });
        step("current_transaction", [&] { return fbfetch(rec, &txn.stmt, txn.out); });
        step("close cursor", [&] {
            t.id = fbcolumnint64(&txn.out->sqlvar[0]);
            return fbfreestmt(rec, &txn.stmt, DSQL_close);
        });
        for (size_t i = 0; rc == 0 && i < keys.size(); i++) {
            Op op = {};
            step("final read", [&] {
                int64_t id = 0;
                bool read = readkey(rec, &tr, &sel, keys[i], &op, h, &buf, &id);
                if (read)
                    h->ops.push_back(op);
                return read ? 0 : 1;
            });
        }
        step("commit final reads", [&] { return fbcommit(rec, &tr); });
        if (rc == 0) {
            t.end = seconds();
            t.status = Committed;
            t.nops = static_cast<int32_t>(h->ops.size()) - t.firstop;
            h->txns.push_back(t);
            streamwrite(w, [&](FILE* out) { writetxn(out, h, &t); });
            bool ok = release(rec, &sel) && release(rec, &txn);
            if (ok)
                ok = fbdisconnect(rec, &rec->db) == 0;
            if (!ok && classify(rec->status) != FailLost)
                fbfatal(rec, "disconnect");
            return true;
        }
        h->ops.resize(t.firstop);
        h->values.resize(nvalues);
        Fail f = classify(rec->status);
        if (f == FailServer) {
            // A database the engine cannot read: a finding, and no final reads.
            serverfault(rec, &t, label);
            printf("ERROR: the final reads met the engine's own failure during \"%s\":\n", label);
            fflush(stdout);
            isc_print_status(rec->status);
            Conn c;
            c.sel = sel;
            c.txn = txn;
            dropconn(rec, &c, &tr);
            return false;
        }
        if (f != FailLost)
            fbfatal(rec, label);
        Conn c;
        c.sel = sel;
        c.txn = txn;
        dropconn(rec, &c, &tr);
        if (tickms() - since > static_cast<long long>(w->reconnectbound * 1000)) {
            printf("ERROR: the final reads could not attach within %.0f s:\n", w->reconnectbound);
            fflush(stdout);
            isc_print_status(rec->status);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
}

void runworkload(const Workload* w, History* h, Outcome* out) {
    outcome = out;
    *out = Outcome{};
    ending.store(false);
    for (int s = 0; s < maxkeys; s++)
        slots[s].store(0, std::memory_order_relaxed);
    preparetable(w);
    if (w->head)
        streamwrite(w, w->head);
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
    running.store(1, std::memory_order_release);
    nkeys = w->keys;
    started.store(true, std::memory_order_release);
    for (int k = 0; k < w->threads; k++)
        startworker(threadfn, &threads[k], k);
    std::thread faults;
    if (w->faults)
        faults = std::thread(w->faults);
    printf("Started %d threads ...\n", w->threads);
    for (int k = 0; k < w->threads; k++)
        waitfordone(threads[k].done);
    // The faults heal before the final reads.
    running.store(0, std::memory_order_release);
    if (faults.joinable())
        faults.join();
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
    // Back on the main record, on a fresh connection: the final reads after every worker ended.
    out->finalreads = finalreads(w, h);
    for (size_t i = 0; i < h->txns.size(); i++)
        h->txns[i].line = static_cast<int32_t>(i) + 1;
}
