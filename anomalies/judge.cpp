// Verdicts drawn from a test's record: the versions each transaction wrote are ordered by its
// commit, the reads (with the writer each saw) give write-read and read-write edges, and the
// test's anomaly is a cycle of the class it seeks, named with its transactions and rows.
#include "anomalies.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <cstring>

const char* const resultnames[nresults] = {"anomaly",  "prevented", "unreliable",
                                           "untested", "stuck",     "error"};

unsigned modelprohibits(const char* model) {
    int m = findmodel(model ? model : "");
    unsigned bits = 0;
    for (int a = 0; a < ncycleclasses; a++)
        if (m < 0 || prohibits(static_cast<Model>(m), static_cast<Anomaly>(a)))
            bits |= 1u << a;
    return bits;
}

const char* refusaltext(const StepRecord* s) {
    switch (s->kind) {
    case RefusedConflict:
        if (s->erased)
            return "cannot update erased record";
        if (s->updateconflict)
            return "update conflict";
        return s->readconflict ? "read conflict" : "deadlock";
    case RefusedLockConflict:
        return "lock conflict";
    case RefusedLockTimeout:
        return "lock time-out";
    case RefusedUniqueKey:
        return "unique key violation";
    case RefusedReservation:
        return "transaction start refused";
    default:
        return "error";
    }
}

static bool finished(const StepRecord* s) {
    return s->ran && !s->refused && !s->skipped;
}

static bool releases(const AnomalyTest* t, const TestRecord* r, int k) {
    const StepRecord* s = &r->steps[k];
    if (!s->ran || s->skipped)
        return false;
    return s->refused || t->steps[k].kind == StepCommit || t->steps[k].kind == StepRollback;
}

bool overtaken(const AnomalyTest* t, const TestRecord* r, int i) {
    const StepRecord* s = &r->steps[i];
    if (!s->ran || s->skipped)
        return false;
    for (int j = i + 1; j < t->nsteps; j++) {
        const StepRecord* o = &r->steps[j];
        if (t->steps[j].txn != t->steps[i].txn && o->ran && !o->skipped && o->startseq < s->endseq)
            return true;
    }
    return false;
}

static bool firststep(const AnomalyTest* t, int i) {
    for (int k = 0; k < i; k++)
        if (t->steps[k].txn == t->steps[i].txn)
            return false;
    return true;
}

static int probeids(const char* probe, int* out, int max);

// Whether the rows two steps may touch meet: a write's are its probe's, any other statement
// may visit every row.
static bool samerows(const AnomalyTest* t, int a, int b) {
    if (t->steps[a].kind != StepWrite || t->steps[b].kind != StepWrite)
        return true;
    int ia[maxrows], ib[maxrows];
    int na = probeids(t->steps[a].probe, ia, maxrows);
    int nb = probeids(t->steps[b].probe, ib, maxrows);
    for (int x = 0; x < na; x++)
        for (int y = 0; y < nb; y++)
            if (ia[x] == ib[y])
                return true;
    return false;
}

bool heldstep(const AnomalyTest* t, const TestRecord* r, const Mode* m, int i) {
    const Step* st = &t->steps[i];
    const StepRecord* s = &r->steps[i];
    if (m->nowait || !s->ran || s->skipped)
        return false;
    int x = st->txn;
    bool statement = st->kind == StepRead || st->kind == StepWrite;
    // A transaction that reserves a table takes its lock at its start, its first step.
    bool reservesnow = (t->reserving & (1u << x)) && firststep(t, i);
    if (!statement && !reservesnow)
        return false;
    bool lockstep = st->kind == StepWrite || st->locks;
    bool waitrefused =
        s->refused && (s->kind == RefusedLockTimeout ||
                       (s->kind == RefusedConflict && !s->updateconflict && !s->erased));
    // A write request already made by another transaction, behind which a table lock request
    // queues even where it is compatible with what is held.
    bool queued = false;
    for (int k = 0; k < t->nsteps; k++) {
        const StepRecord* o = &r->steps[k];
        queued =
            queued || (t->steps[k].txn != x && o->ran && !o->skipped && o->startseq < s->startseq &&
                       (t->steps[k].kind == StepWrite || t->steps[k].locks));
    }
    for (int y = 0; y < maxtxns; y++) {
        if (y == x)
            continue;
        // y's end came while the step ran: its commit, rollback or refusal (whose release came
        // somewhere inside its call) overlapped the step.
        bool released = false;
        for (int k = 0; k < t->nsteps; k++) {
            const StepRecord* e = &r->steps[k];
            if (t->steps[k].txn == y && releases(t, r, k) && e->startseq < s->endseq &&
                e->endseq > s->startseq)
                released = true;
        }
        // A wait the level ended with a refusal (a lock time-out, a deadlock) needs no release.
        if (!released && !waitrefused)
            continue;
        // What y held when the step started.
        bool started = false, touched = false, wrote = false, wrotehere = false;
        for (int k = 0; k < t->nsteps; k++) {
            const StepRecord* o = &r->steps[k];
            if (t->steps[k].txn != y || !o->ran || o->skipped || o->startseq > s->startseq)
                continue;
            started = true;
            StepKind kind = t->steps[k].kind;
            touched = touched || kind == StepRead || kind == StepWrite;
            bool writes = kind == StepWrite || t->steps[k].locks;
            wrote = wrote || writes;
            wrotehere = wrotehere || (writes && samerows(t, k, i));
        }
        if (!started)
            continue;
        if (t->reserving & (1u << y))
            return true; // its reservation locks out every other use of the table
        if (reservesnow && (wrote || (m->tablelocks && touched)))
            return true;
        if (!statement)
            continue;
        // A write waits for any table lock; a read for a write lock, or for a read lock that a
        // write request made before it waits for.
        if (m->tablelocks && (lockstep ? touched : wrote || (touched && queued)))
            return true;
        if (wrotehere && (lockstep || (st->kind == StepRead && m->readswait)))
            return true; // it met y's uncommitted version
    }
    return false;
}

// The judge's picture of the record.
const int maxids = 12;
const int initialtxn = -1; // the writer of the table's first rows
struct Version {
    int txn;
    bool present;
    int value;
    long long commitseq;
};
struct Chain {
    int id;
    Version v[maxtxns + 1];
    int n;
};
struct Edge {
    int from, to;
    EdgeKind kind;
    int id;
    int step;       // the read (or write) that made it, -1 for a write-write edge
    bool predicate; // from a row the condition did not select
};
const int maxedges = 64;

struct Picture {
    const AnomalyTest* t;
    const TestRecord* r;
    bool committed[maxtxns];
    bool wrote[maxtxns][maxids]; // its last version of each row
    Version last[maxtxns][maxids];
    int ids[maxids];
    int nids;
    Chain chains[maxids];
    Edge edges[maxedges];
    int nedges;
    char fault[howsize]; // a record no history explains
    bool g1a, g1b;
    char g1how[howsize];
    char dirty[howsize]; // a read of a version before its writer's commit started
};

static int idindex(Picture* p, int id) {
    for (int i = 0; i < p->nids; i++)
        if (p->ids[i] == id)
            return i;
    if (p->nids == maxids)
        return -1;
    p->ids[p->nids] = id;
    return p->nids++;
}

static int txnof(const Picture* p, long long writer) {
    for (int k = 0; k < maxtxns; k++)
        if (p->r->txns[k].started && p->r->txns[k].number == writer)
            return k;
    return initialtxn;
}

static void addedge(Picture* p, int from, int to, EdgeKind kind, int id, int step, bool pred) {
    if (from == to || from < 0 || to < 0 || !p->committed[from] || !p->committed[to])
        return;
    if (p->nedges < maxedges)
        p->edges[p->nedges++] = {from, to, kind, id, step, pred};
}

// The ids a write's probe names.
static int probeids(const char* probe, int* out, int max) {
    int n = 0;
    for (const char* q = probe; q && *q && n < max;) {
        char* end;
        long v = strtol(q, &end, 10);
        if (end == q) {
            q++;
            continue;
        }
        out[n++] = static_cast<int>(v);
        q = end;
    }
    return n;
}

static bool isdelete(const Step* s) {
    return s->sql && strncmp(s->sql, "delete", 6) == 0;
}

static const Row* findrow(const StepRecord* s, int id) {
    for (int i = 0; i < s->nrows && i < maxrows; i++)
        if (s->rows[i].id == id)
            return &s->rows[i];
    return nullptr;
}

// Whether txn had written row id before step (its own version is what it sees).
static bool wrotebefore(const Picture* p, int txn, int id, int step) {
    for (int i = 0; i < step; i++) {
        const Step* st = &p->t->steps[i];
        const StepRecord* s = &p->r->steps[i];
        if (st->txn != txn || !finished(s))
            continue;
        const Row* row = findrow(s, id);
        if (row && row->writer == p->r->txns[txn].number)
            return true;
        if (st->kind == StepWrite && isdelete(st) && s->affected > 0 && !row) {
            int ids[maxids];
            int n = probeids(st->probe, ids, maxids);
            for (int k = 0; k < n; k++)
                if (ids[k] == id)
                    return true;
        }
    }
    return false;
}

// Collects each transaction's last version of every row it wrote.
static void collectwrites(Picture* p) {
    const AnomalyTest* t = p->t;
    const TestRecord* r = p->r;
    for (int i = 0; i < t->nsteps; i++) {
        const Step* st = &t->steps[i];
        const StepRecord* s = &r->steps[i];
        if (!finished(s))
            continue;
        long long own = r->txns[st->txn].number;
        for (int k = 0; k < s->nrows && k < maxrows; k++) {
            int x = idindex(p, s->rows[k].id);
            if (x >= 0 && s->rows[k].writer == own) {
                p->wrote[st->txn][x] = true;
                p->last[st->txn][x] = {st->txn, true, s->rows[k].value, 0};
            }
        }
        if (st->kind != StepWrite)
            continue;
        int ids[maxids];
        int n = probeids(st->probe, ids, maxids);
        int gone = 0;
        for (int k = 0; k < n; k++) {
            int x = idindex(p, ids[k]);
            if (x >= 0 && !findrow(s, ids[k]) && isdelete(st) &&
                (s->affected > 0 || p->wrote[st->txn][x])) {
                if (!p->wrote[st->txn][x] || p->last[st->txn][x].present)
                    gone++;
                p->wrote[st->txn][x] = true;
                p->last[st->txn][x] = {st->txn, false, 0, 0};
            }
        }
        if (isdelete(st) && gone != s->affected && !p->fault[0])
            snprintf(p->fault, sizeof p->fault, "'%s' deleted %lld rows, its probe shows %d",
                     st->label, s->affected, gone);
    }
}

// Orders every row's committed versions: first the table's own, then by commit.
static void buildchains(Picture* p) {
    for (int x = 0; x < p->nids; x++) {
        Chain* c = &p->chains[x];
        c->id = p->ids[x];
        c->n = 0;
        Version first = {initialtxn, false, 0, -1};
        for (const Pair& row : initialrows)
            if (row.id == c->id)
                first = {initialtxn, true, row.value, -1};
        c->v[c->n++] = first;
        for (int k = 0; k < maxtxns; k++) {
            if (!p->committed[k] || !p->wrote[k][x])
                continue;
            Version v = p->last[k][x];
            for (int i = 0; i < p->t->nsteps; i++)
                if (p->t->steps[i].txn == k && p->t->steps[i].kind == StepCommit &&
                    finished(&p->r->steps[i]))
                    v.commitseq = p->r->steps[i].startseq;
            int at = c->n++;
            while (at > 1 && c->v[at - 1].commitseq > v.commitseq) {
                c->v[at] = c->v[at - 1];
                at--;
            }
            c->v[at] = v;
        }
    }
}

// Where txn's finished commit started, or -1.
static long long commitstart(const Picture* p, int txn) {
    for (int i = 0; i < p->t->nsteps; i++)
        if (p->t->steps[i].txn == txn && p->t->steps[i].kind == StepCommit &&
            finished(&p->r->steps[i]))
            return p->r->steps[i].startseq;
    return -1;
}

// A read at step of a committed version row of w before w's commit started: the version was
// shown while it was uncommitted.
static void dirtyread(Picture* p, int step, int w, const Row* row) {
    if (w == initialtxn || p->dirty[0] || commitstart(p, w) < p->r->steps[step].endseq)
        return;
    snprintf(p->dirty, sizeof p->dirty,
             "dirty read: '%s' saw id %d = %d of T%d before T%d's commit started",
             p->t->steps[step].label, row->id, row->value, w + 1, w + 1);
}

static int position(const Chain* c, int txn) {
    for (int i = 0; i < c->n; i++)
        if (c->v[i].txn == txn)
            return i;
    return -1;
}

// A read by txn at step of the version at chain position at.
static void readversion(Picture* p, int txn, int step, const Chain* c, int at) {
    addedge(p, c->v[at].txn, txn, EdgeWR, c->id, step, false);
    if (at + 1 < c->n && c->v[at + 1].txn != txn)
        addedge(p, txn, c->v[at + 1].txn, EdgeRW, c->id, step, false);
}

// A read of own version whose value came from an older one (a locked read, an increment): the
// latest version before txn's own that holds value.
static void readbyvalue(Picture* p, int txn, int step, const Chain* c, int value) {
    int own = position(c, txn);
    if (own < 1)
        return;
    for (int at = own - 1; at >= 0; at--)
        if (c->v[at].present && c->v[at].value == value) {
            if (c->v[at].txn != initialtxn && c->v[at].commitseq > p->r->steps[step].endseq &&
                !p->dirty[0])
                snprintf(p->dirty, sizeof p->dirty,
                         "dirty read: '%s' read id %d = %d of T%d before T%d's commit started",
                         p->t->steps[step].label, c->id, value, c->v[at].txn + 1, c->v[at].txn + 1);
            addedge(p, c->v[at].txn, txn, EdgeWR, c->id, step, false);
            if (at + 1 < own)
                addedge(p, txn, c->v[at + 1].txn, EdgeRW, c->id, step, false);
            return;
        }
    if (!p->fault[0])
        snprintf(p->fault, sizeof p->fault, "'%s' read id %d = %d, which no version held",
                 p->t->steps[step].label, c->id, value);
}

// A row the condition of step did not select: txn saw one of its versions that do not match.
static void notselected(Picture* p, int txn, int step, const Chain* c) {
    const Step* st = &p->t->steps[step];
    const StepRecord* s = &p->r->steps[step];
    int first = -1, latest = -1;
    for (int i = 0; i < c->n; i++) {
        const Version* v = &c->v[i];
        if (v->txn == txn || (v->present && st->match(c->id, v->value)))
            continue;
        if (v->txn != initialtxn && v->commitseq > s->endseq)
            continue;
        if (first < 0)
            first = i;
        latest = i;
    }
    if (first < 0) {
        if (!p->fault[0])
            snprintf(p->fault, sizeof p->fault, "'%s' passed over id %d, which it matched",
                     st->label, c->id);
        return;
    }
    addedge(p, c->v[first].txn, txn, EdgeWR, c->id, step, true);
    for (int i = latest + 1; i < c->n; i++)
        if (c->v[i].present && st->match(c->id, c->v[i].value)) {
            if (c->v[i].txn != txn)
                addedge(p, txn, c->v[i].txn, EdgeRW, c->id, step, true);
            break;
        }
}

static void readsof(Picture* p) {
    const AnomalyTest* t = p->t;
    const TestRecord* r = p->r;
    for (int i = 0; i < t->nsteps; i++) {
        const Step* st = &t->steps[i];
        const StepRecord* s = &r->steps[i];
        if (!finished(s) || (st->kind != StepRead && st->kind != StepWrite))
            continue;
        int txn = st->txn;
        long long own = r->txns[txn].number;
        bool seen[maxids] = {};
        for (int k = 0; k < s->nrows && k < maxrows; k++) {
            const Row* row = &s->rows[k];
            int x = idindex(p, row->id);
            if (x < 0)
                continue;
            seen[x] = true;
            if (st->kind == StepRead && st->match && !st->match(row->id, row->value) &&
                !p->fault[0])
                snprintf(p->fault, sizeof p->fault,
                         "'%s' returned id %d = %d, which its condition does not select", st->label,
                         row->id, row->value);
            if (wrotebefore(p, txn, row->id, i))
                continue;
            const Chain* c = &p->chains[x];
            if (row->writer == own) {
                // A locked read, or an increment: the value tells which version it read. A
                // constant write tells nothing.
                if (p->committed[txn] && (st->kind == StepRead || st->increment != 0))
                    readbyvalue(p, txn, i, c, row->value - st->increment);
                continue;
            }
            int w = txnof(p, row->writer);
            if (st->kind == StepWrite) {
                dirtyread(p, i, w, row);
                continue; // a probe row the write did not change: seen after it
            }
            if (w != initialtxn && !p->committed[w]) {
                if (!p->g1a)
                    snprintf(p->g1how, sizeof p->g1how,
                             "G1a: T%d read id %d = %d of T%d, which rolled back", txn + 1, row->id,
                             row->value, w + 1);
                p->g1a = true;
                continue;
            }
            int at = position(c, w);
            if (at < 0 || !c->v[at].present || c->v[at].value != row->value) {
                if (w != initialtxn && p->wrote[w][x]) {
                    if (!p->g1b)
                        snprintf(p->g1how, sizeof p->g1how,
                                 "G1b: T%d read id %d = %d of T%d, which it replaced", txn + 1,
                                 row->id, row->value, w + 1);
                    p->g1b = true;
                } else if (!p->fault[0]) {
                    snprintf(p->fault, sizeof p->fault,
                             "'%s' read id %d = %d of writer %lld, a version no transaction "
                             "wrote",
                             st->label, row->id, row->value, row->writer);
                }
                continue;
            }
            dirtyread(p, i, w, row);
            if (p->committed[txn])
                readversion(p, txn, i, c, at);
        }
        if (!p->committed[txn] || !st->match)
            continue;
        // The rows its condition passed over: every row for a read, the probed ones for a write.
        int ids[maxids];
        int n = 0;
        if (st->kind == StepRead) {
            for (int x = 0; x < p->nids; x++)
                ids[n++] = p->ids[x];
        } else {
            n = probeids(st->probe, ids, maxids);
        }
        for (int k = 0; k < n; k++) {
            int x = idindex(p, ids[k]);
            if (x < 0 || (st->kind == StepRead && seen[x]) || wrotebefore(p, txn, ids[k], i + 1))
                continue;
            notselected(p, txn, i, &p->chains[x]);
        }
    }
}

static void writeedges(Picture* p) {
    for (int x = 0; x < p->nids; x++) {
        const Chain* c = &p->chains[x];
        for (int i = 2; i < c->n; i++)
            addedge(p, c->v[i - 1].txn, c->v[i].txn, EdgeWW, c->id, -1, false);
    }
}

// Whether the table after the test differs from the last committed version of a row the history
// knows (the table's own rows and those a committed transaction wrote): a committed write lost,
// or a rolled-back one kept. Writes the difference into how.
static bool lostwrite(const Picture* p, char* how, size_t size) {
    if (!p->r->haveend)
        return false;
    for (int x = 0; x < p->nids; x++) {
        const Chain* c = &p->chains[x];
        bool initial = false;
        for (const Pair& row : initialrows)
            initial = initial || row.id == c->id;
        if (!initial && c->n == 1)
            continue;
        const Version* last = &c->v[c->n - 1];
        const Row* found = nullptr;
        for (int i = 0; i < p->r->nend && i < maxrows; i++)
            if (p->r->end[i].id == c->id)
                found = &p->r->end[i];
        int writer = found ? txnof(p, found->writer) : initialtxn;
        if (found ? last->present && last->value == found->value && writer == last->txn
                  : !last->present)
            continue;
        char want[64], got[64];
        if (last->present)
            snprintf(want, sizeof want, "%d of T%d", last->value, last->txn + 1);
        else
            snprintf(want, sizeof want, "no row");
        if (found)
            snprintf(got, sizeof got, "%d of T%d", found->value, writer + 1);
        else
            snprintf(got, sizeof got, "no row");
        snprintf(how, size, "end state: id %d is %s, the last committed version %s", c->id, got,
                 want);
        return true;
    }
    return false;
}

static int rwcount(const Edge* const* e, int n) {
    int k = 0;
    for (int i = 0; i < n; i++)
        k += e[i]->kind == EdgeRW;
    return k;
}

// The shape of a cycle, as the cell names the sought one: the judge's classes, with a cycle of
// more anti-dependencies through a row a condition passed over told apart as G2.
enum Shape { ShapeG0, ShapeG1c, ShapeGsingle, ShapeG2item, ShapeG2 };
static const char* const shapenames[] = {"G0", "G1c", "G-single", "G2-item", "G2"};
static const Anomaly shapeclass[] = {G0, G1c, GSingle, G2Item, G2Item};

static Shape shapeof(const Edge* const* e, int n) {
    int rw = rwcount(e, n);
    bool onlyww = true, pred = false;
    for (int i = 0; i < n; i++) {
        onlyww = onlyww && e[i]->kind == EdgeWW;
        pred = pred || e[i]->predicate;
    }
    return onlyww    ? ShapeG0
           : rw == 0 ? ShapeG1c
           : rw == 1 ? ShapeGsingle
           : pred    ? ShapeG2
                     : ShapeG2item;
}

static bool fits(Sought s, const Edge* const* e, int n) {
    int rw = rwcount(e, n);
    bool onlyww = true;
    for (int i = 0; i < n; i++)
        onlyww = onlyww && e[i]->kind == EdgeWW;
    switch (s) {
    case SeekG0:
        return onlyww;
    case SeekG1c:
        return rw == 0;
    case SeekGsingle:
        return rw <= 1;
    case SeekG2:
        return true;
    case SeekVanish:
        // The one read-write edge leaves a reader that had read the other's write first.
        if (rw != 1)
            return false;
        for (int i = 0; i < n; i++)
            if (e[i]->kind == EdgeRW) {
                const Edge* in = e[(i + n - 1) % n];
                return in->kind == EdgeWR && in->step <= e[i]->step;
            }
        return false;
    default:
        return false;
    }
}

static void edgetext(const Edge* e, char* buf, size_t size) {
    switch (e->kind) {
    case EdgeWW:
        snprintf(buf, size, "T%d overwrote T%d's id %d", e->to + 1, e->from + 1, e->id);
        break;
    case EdgeWR:
        snprintf(buf, size, "T%d read T%d's id %d", e->to + 1, e->from + 1, e->id);
        break;
    case EdgeRW:
        snprintf(buf, size, "T%d %s id %d after T%d read it", e->to + 1,
                 e->predicate ? "changed" : "overwrote", e->id, e->from + 1);
        break;
    default:
        snprintf(buf, size, "T%d followed T%d", e->to + 1, e->from + 1);
        break;
    }
}

// Appends text to buf, which holds used characters.
static void append(char* buf, size_t size, size_t* used, const char* text) {
    if (*used >= size)
        return;
    int n = snprintf(buf + *used, size - *used, "%s", text);
    *used = n < 0 ? size : std::min(size, *used + static_cast<size_t>(n));
}

static void cycletext(const char* name, const Edge* const* e, int n, char* buf, size_t size) {
    size_t used = 0;
    append(buf, size, &used, name);
    append(buf, size, &used, ": ");
    // From the first read-write edge, so the text starts where the cycle's reasoning does.
    int start = 0;
    for (int i = 0; i < n; i++)
        if (e[i]->kind == EdgeRW) {
            start = i;
            break;
        }
    for (int k = 0; k < n; k++) {
        char one[96];
        edgetext(e[(start + k) % n], one, sizeof one);
        if (k)
            append(buf, size, &used, "; ");
        append(buf, size, &used, one);
    }
}

// Finds a cycle of the sought class among at most maxtxns transactions, shortest first; its edges
// go to path, their number is returned (0: none).
static int findcycle(const Picture* p, Sought sought, const Edge** path) {
    int order[maxtxns];
    // Every cycle visits 2 or 3 distinct transactions; each is tried from its lowest member.
    for (int len = 2; len <= maxtxns; len++) {
        for (int a = 0; a < maxtxns; a++)
            for (int b = 0; b < maxtxns; b++)
                for (int c = 0; c < (len == 3 ? maxtxns : 1); c++) {
                    order[0] = a;
                    order[1] = b;
                    order[2] = c;
                    if (b == a || (len == 3 && (c == a || c == b || a > b || a > c)) ||
                        (len == 2 && a > b))
                        continue;
                    // Each hop's edges, tried in every combination (there are few).
                    int counts[maxtxns];
                    const Edge* choice[maxtxns][maxedges];
                    bool none = false;
                    for (int h = 0; h < len; h++) {
                        counts[h] = 0;
                        for (int i = 0; i < p->nedges; i++)
                            if (p->edges[i].from == order[h] &&
                                p->edges[i].to == order[(h + 1) % len])
                                choice[h][counts[h]++] = &p->edges[i];
                        none = none || counts[h] == 0;
                    }
                    if (none)
                        continue;
                    int pick[maxtxns] = {};
                    for (;;) {
                        for (int h = 0; h < len; h++)
                            path[h] = choice[h][pick[h]];
                        if (fits(sought, path, len))
                            return len;
                        int h = 0;
                        while (h < len && ++pick[h] == counts[h])
                            pick[h++] = 0;
                        if (h == len)
                            break;
                    }
                }
    }
    return 0;
}

// Every class of cycle the record holds, as the judge finds and words them.
static void judgepicture(const Picture* p, JudgeResult* out) {
    JudgeInput in;
    for (int k = 0; k < maxtxns; k++)
        in.txns.push_back({k + 1, -1, 0, 0, p->committed[k], true});
    in.deps = [p](const JudgeEmit& emit) {
        for (int i = 0; i < p->nedges; i++)
            emit(p->edges[i].from, p->edges[i].to, p->edges[i].kind, i);
    };
    in.explain = [p](const JudgeEdge& e) {
        char text[96];
        edgetext(&p->edges[e.why], text, sizeof text);
        return std::string(text);
    };
    // Serializable orders by dependencies alone: no times are asked for.
    in.times = [](int32_t, double* start, double* end) { *start = *end = NAN; };
    judgegraph(&in, Serializable, 1, out);
}

static bool anycycle(const JudgeResult* j) {
    for (int a = 0; a < ncycleclasses; a++)
        if (j->components[a] > 0)
            return true;
    return false;
}

// Appends "; also CLASS cycle of N transactions: ..." for every class of cycle the record holds
// but skip.
static void alsocycles(const JudgeResult* j, int skip, char* buf, size_t size) {
    size_t used = strlen(buf);
    for (int a = 0; a < ncycleclasses; a++) {
        if (a == skip || j->lines[a].empty())
            continue;
        append(buf, size, &used, used ? "; also " : "also ");
        append(buf, size, &used, j->lines[a][0].c_str());
    }
}

// The dependencies between the transactions in words, each once: what an acyclic record shows.
static void edgelist(const Picture* p, char* buf, size_t size) {
    size_t used = 0;
    append(buf, size, &used, "no cycle: ");
    int listed = 0;
    for (int i = 0; i < p->nedges; i++) {
        char one[96];
        edgetext(&p->edges[i], one, sizeof one);
        bool again = false;
        for (int k = 0; k < i && !again; k++) {
            char other[96];
            edgetext(&p->edges[k], other, sizeof other);
            again = strcmp(one, other) == 0;
        }
        if (again)
            continue;
        if (listed++)
            append(buf, size, &used, "; ");
        append(buf, size, &used, one);
    }
    if (listed == 0)
        append(buf, size, &used, "no dependency between the transactions");
}

static void steplabel(const AnomalyTest* t, int i, char* buf, size_t size) {
    snprintf(buf, size, "'%s'", t->steps[i].label);
}

// The first order the run broke, in words; false when it kept them all.
static bool brokenorder(const AnomalyTest* t, const TestRecord* r, const Mode* m, char* how,
                        size_t size) {
    for (int k = 0; k < t->norders; k++) {
        int a = findstep(t, t->orders[k].before);
        int b = findstep(t, t->orders[k].after);
        if (a < 0 || b < 0) {
            snprintf(how, size, "no step '%s'", a < 0 ? t->orders[k].before : t->orders[k].after);
            return true;
        }
        // A step skipped after its transaction's refusal stands for that refusal: the refusal
        // ended the transaction where the question needed it to go on, and came in the
        // realized order like any step.
        if (r->steps[a].skipped)
            for (int i = a - 1; i >= 0; i--)
                if (t->steps[i].txn == t->steps[a].txn && r->steps[i].refused) {
                    a = i;
                    break;
                }
        const StepRecord* sa = &r->steps[a];
        const StepRecord* sb = &r->steps[b];
        if (!sa->ran || !sb->ran || sa->skipped || sb->skipped)
            continue;
        bool start = t->orders[k].start;
        if (sb->startseq > (start ? sa->startseq : sa->endseq))
            continue;
        // The level's lock held a's transaction at a step already under way when b started:
        // the wait, not the load, moved a past b.
        bool held = false;
        for (int i = 0; i <= a && !held; i++)
            held = t->steps[i].txn == t->steps[a].txn && r->steps[i].startseq < sb->startseq &&
                   heldstep(t, r, m, i);
        if (held)
            continue;
        char la[80], lb[80];
        steplabel(t, a, la, sizeof la);
        steplabel(t, b, lb, sizeof lb);
        snprintf(how, size, "%s started before %s %s", lb, la, start ? "started" : "ended");
        return true;
    }
    return false;
}

static const char* soughtname(Sought s) {
    switch (s) {
    case SeekG0:
        return "G0";
    case SeekG1c:
        return "G1c";
    case SeekGsingle:
        return "G-single";
    case SeekVanish:
        return "OTV";
    default:
        return "G2";
    }
}

Verdict judge(const AnomalyTest* t, const TestRecord* r, const Mode* m) {
    Verdict v;
    v.how[0] = '\0';
    if (r->stuck) {
        v.result = ResultStuck;
        return v;
    }
    if (m->nowait && t->needswait) {
        v.result = ResultUntested;
        snprintf(v.how, sizeof v.how, "its question needs a statement that waits");
        return v;
    }
    // A refusal of no known kind is not a prevention we can vouch for.
    for (int i = 0; i < t->nsteps; i++) {
        const StepRecord* s = &r->steps[i];
        if (s->refused && s->kind == RefusedOther) {
            v.result = ResultError;
            snprintf(v.how, sizeof v.how, "'%s': %s", t->steps[i].label, s->message);
            return v;
        }
    }
    if (brokenorder(t, r, m, v.how, sizeof v.how)) {
        v.result = ResultUnreliable;
        return v;
    }
    static Picture p; // large; the judge runs on one thread
    memset(&p, 0, sizeof p);
    p.t = t;
    p.r = r;
    for (const Pair& row : initialrows)
        idindex(&p, row.id);
    for (int i = 0; i < t->nsteps; i++) {
        if (t->steps[i].kind == StepCommit && finished(&r->steps[i]))
            p.committed[t->steps[i].txn] = true;
        for (int k = 0; k < r->steps[i].nrows && k < maxrows; k++)
            idindex(&p, r->steps[i].rows[k].id);
        int ids[maxids];
        int n = probeids(t->steps[i].probe, ids, maxids);
        for (int k = 0; k < n; k++)
            idindex(&p, ids[k]);
    }
    collectwrites(&p);
    buildchains(&p);
    writeedges(&p);
    readsof(&p);
    if (p.fault[0]) {
        v.result = ResultError;
        snprintf(v.how, sizeof v.how, "%s", p.fault);
        return v;
    }
    if (lostwrite(&p, v.how, sizeof v.how)) {
        v.result = ResultAnomaly;
        return v;
    }
    // The sought anomaly; then every other class of cycle the record holds.
    int skip = -1;
    bool found = false;
    if (t->sought == SeekG1a || t->sought == SeekG1b) {
        found = t->sought == SeekG1a ? p.g1a : p.g1b;
        if (found)
            snprintf(v.how, sizeof v.how, "%s", p.g1how);
    } else {
        const Edge* path[maxtxns];
        int n = findcycle(&p, t->sought, path);
        if (n > 0) {
            found = true;
            Shape c = shapeof(path, n);
            skip = shapeclass[c];
            cycletext(t->sought == SeekVanish ? "OTV" : shapenames[c], path, n, v.how,
                      sizeof v.how);
        }
    }
    static JudgeResult cycles;
    judgepicture(&p, &cycles);
    // A dirty read is an anomaly of every level, named after the sought one.
    if (found || p.dirty[0]) {
        v.result = ResultAnomaly;
        size_t used = strlen(v.how);
        if (p.dirty[0])
            snprintf(v.how + used, sizeof v.how - used, "%s%s", used ? "; also " : "", p.dirty);
        alsocycles(&cycles, skip, v.how, sizeof v.how);
        return v;
    }
    v.result = ResultPrevented;
    // The cell names what the server decided, not how long a step took: whether a step waited
    // is timing, shown in the transcript.
    for (int i = 0; i < t->nsteps && !v.how[0]; i++) {
        const StepRecord* s = &r->steps[i];
        if (!s->ran || !s->refused)
            continue;
        // Waiting transactions refused with a deadlock, a read conflict or a lock time-out had
        // waited on each other: which of them is refused, and whether the deadlock timeout or
        // the lock time-out comes first, is the server's choice, so the cell names neither.
        bool deadlock = s->kind == RefusedConflict && !s->updateconflict && !s->erased;
        if (!m->nowait && (s->kind == RefusedLockTimeout || deadlock))
            snprintf(v.how, sizeof v.how, "a cycle of waits, ended by a refusal");
        else if (t->steps[i].kind == StepCommit)
            snprintf(v.how, sizeof v.how, "'%s' refused", t->steps[i].label);
        else
            snprintf(v.how, sizeof v.how, "%s at '%s'", refusaltext(s), t->steps[i].label);
    }
    if (!v.how[0]) {
        // What the record shows instead.
        if (t->sought == SeekG1a)
            snprintf(v.how, sizeof v.how,
                     "no read saw a version of a transaction that rolled back");
        else if (t->sought == SeekG1b)
            snprintf(v.how, sizeof v.how, "no read saw a version its writer replaced");
        else {
            if (!anycycle(&cycles))
                edgelist(&p, v.how, sizeof v.how);
            else
                snprintf(v.how, sizeof v.how, "no %s cycle", soughtname(t->sought));
        }
    }
    alsocycles(&cycles, -1, v.how, sizeof v.how);
    return v;
}

void celltext(const Verdict* v, char* buf, size_t size) {
    if (v->how[0] != '\0')
        snprintf(buf, size, "%s (%s)", resultnames[v->result], v->how);
    else
        snprintf(buf, size, "%s", resultnames[v->result]);
}
