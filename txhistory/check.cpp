// The history checker. Every step is linear in the history but for the search for cycles with a
// single anti-dependency, which is pruned by the graph's depth and bounded in its total work.
#include "check.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <ibase.h>
#include <unordered_map>

#ifdef isc_tpb_read_consistency
const char tpbreadconsistency = isc_tpb_read_consistency;
#else
const char tpbreadconsistency = 22; // Firebird 4.0's value; the 3.0 header lacks it
#endif

const char* const anomalynames[nanomalies] = {"G0",
                                              "G1c",
                                              "G-single",
                                              "G2-item",
                                              "G1a",
                                              "G1b",
                                              "lost-append",
                                              "duplicate-append",
                                              "garbage-read",
                                              "incompatible-order",
                                              "internal",
                                              "writer-mismatch",
                                              "replica-prefix"};

// Columns: G0, G1c, G-single, G2-item allowed. Snapshot isolation takes its snapshot when the
// transaction starts, so every commit acknowledged before the start must be visible: real time.
const Level levels[] = {
    {"snapshot", {false, false, false, true}, true, {isc_tpb_concurrency, 0}, 1},
    {"read_committed",
     {false, false, true, true},
     false,
     {isc_tpb_read_committed, isc_tpb_rec_version},
     2},
    {"read_committed_no_rec_version",
     {false, false, true, true},
     false,
     {isc_tpb_read_committed, isc_tpb_no_rec_version},
     2},
    // Table stability locks a table at its first use, not at the start that took the snapshot:
    // a transaction whose first access follows another's commit may still write skew, as
    // documented and measured by the anomaly table (G2-item-late-lock), so G2-item is allowed.
    {"consistency", {false, false, false, true}, true, {isc_tpb_consistency, 0}, 1},
    {"read_committed_read_consistency",
     {false, false, true, true},
     false,
     {isc_tpb_read_committed, tpbreadconsistency},
     2},
};
const int nlevels = sizeof levels / sizeof levels[0];

const Level* findlevel(const char* name) {
    for (const Level& l : levels)
        if (strcmp(l.name, name) == 0)
            return &l;
    return nullptr;
}

bool promised(const Level* level, Anomaly a) {
    return a >= ncycleclasses || !level->allows[a];
}

namespace {

typedef long long ll;

// Appended values by key and value: who appended them and where the version order has them.
struct AppendEntry {
    int64_t value;
    int32_t key; // dense key number, -1 for a free slot
    int32_t txn;
    int32_t op;
    bool last; // the transaction's last append to the key
};

struct AppendTable {
    std::vector<AppendEntry> slots;
    size_t mask = 0;
};

inline size_t hashkv(int32_t key, int64_t value) {
    uint64_t x = static_cast<uint64_t>(value) * 0x9E3779B97F4A7C15ull ^
                 (static_cast<uint64_t>(key) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(x ^ (x >> 29));
}

AppendEntry* lookup(AppendTable* t, int32_t key, int64_t value) {
    for (size_t i = hashkv(key, value) & t->mask;; i = (i + 1) & t->mask) {
        AppendEntry* e = &t->slots[i];
        if (e->key < 0 || (e->key == key && e->value == value))
            return e;
    }
}

const AppendEntry* find(const AppendTable* t, int32_t key, int64_t value) {
    const AppendEntry* e = lookup(const_cast<AppendTable*>(t), key, value);
    return e->key < 0 ? nullptr : e;
}

// EdgeReplicaRW: an anti-dependency out of a replica's read. A replica's state is a prefix of
// the primary's commits, and every other edge orders commits, so a cycle whose anti-dependencies
// all leave replica reads shows a state the primary never had.
enum EdgeKind : uint8_t { EdgeWW, EdgeWR, EdgeRW, EdgeProcess, EdgeTime, EdgeReplicaRW };
const uint8_t maskall = 0x3f;
const uint8_t maskrw = (1 << EdgeRW) | (1 << EdgeReplicaRW);
const uint8_t masknorw = maskall & ~maskrw;
const uint8_t maskg0 = (1 << EdgeWW) | (1 << EdgeProcess) | (1 << EdgeTime);
const uint8_t maskprefix = maskall & ~(1 << EdgeRW);
inline bool antidependency(uint8_t kind) {
    return (maskrw >> kind) & 1;
}

struct Graph {
    int32_t n = 0; // nodes: the transactions, then the real-time chain
    std::vector<int64_t> off;
    std::vector<int32_t> to;
    std::vector<uint8_t> kind;
    std::vector<int32_t> why; // WW: key; WR, RW: the read op
    std::vector<int32_t> at;  // WW, RW: the position in the key's order of the later value
};

// Strongly connected components over the edges of the kinds in mask, numbered in the order
// Tarjan's algorithm completes them (a component reaches only lower numbers).
int32_t components(const Graph* g, uint8_t mask, std::vector<int32_t>* comp) {
    int32_t n = g->n;
    comp->assign(n, -1);
    std::vector<int32_t> index(n, -1), low(n, 0), stack;
    std::vector<std::pair<int32_t, int64_t>> call; // node, next edge
    int32_t next = 0, ncomp = 0;
    for (int32_t root = 0; root < n; root++) {
        if (index[root] >= 0)
            continue;
        call.push_back({root, g->off[root]});
        index[root] = low[root] = next++;
        stack.push_back(root);
        while (!call.empty()) {
            int32_t v = call.back().first;
            int64_t& e = call.back().second;
            bool descended = false;
            for (; e < g->off[v + 1]; e++) {
                if (!(mask & (1 << g->kind[e])))
                    continue;
                int32_t w = g->to[e];
                if (index[w] < 0) {
                    index[w] = low[w] = next++;
                    stack.push_back(w);
                    e++;
                    call.push_back({w, g->off[w]});
                    descended = true;
                    break;
                }
                if ((*comp)[w] < 0)
                    low[v] = std::min(low[v], index[w]);
            }
            if (descended)
                continue;
            if (low[v] == index[v]) {
                int32_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    (*comp)[w] = ncomp;
                } while (w != v);
                ncomp++;
            }
            call.pop_back();
            if (!call.empty()) {
                int32_t u = call.back().first;
                low[u] = std::min(low[u], low[v]);
            }
        }
    }
    return ncomp;
}

struct Checker {
    const History* h;
    const Level* level;
    CheckResult* r;
    int32_t ntx;
    std::vector<int32_t> opkey; // dense key of each op
    std::vector<int64_t> keys;  // key number by dense key
    AppendTable appends;
    std::vector<bool> included; // committed, or unknown and seen
    std::vector<int32_t> optxn; // the transaction of each op
    // Per key: the longest committed read (its op, -1 none) and, along it, the writer of each
    // value (-1: no one) and where the run of values of that writer ends.
    std::vector<int32_t> longest;
    std::vector<int64_t> orderoff;
    std::vector<int32_t> orderwriter, runend;
    std::vector<int32_t> readoff, readops; // reads of each key by transactions not aborted
    std::vector<bool> compatible;          // per op: a read that is a prefix of the order
    // Keys no read saw a value of: their appends (op), every one after the empty state.
    std::vector<std::vector<int32_t>> unseen;
    Graph g;

    const int64_t* listof(int32_t op) const { return h->values.data() + h->ops[op].first; }
    int32_t orderlen(int32_t k) const {
        return static_cast<int32_t>(orderoff[k + 1] - orderoff[k]);
    }
    const int64_t* order(int32_t k) const { return longest[k] < 0 ? nullptr : listof(longest[k]); }
    int64_t id(int32_t t) const { return h->txns[t].id; }

    // Counts one finding of a; true when it is among the first few, to be explained.
    bool note(Anomaly a) {
        Found& f = r->findings[a];
        f.count++;
        return static_cast<int>(f.lines.size()) < explainmax;
    }
    void explain(Anomaly a, std::string line) { r->findings[a].lines.push_back(std::move(line)); }
};

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// A list as the explanations print it: its last few values.
std::string listtext(const int64_t* v, int32_t n, int32_t most = 8) {
    if (n < 0)
        return "nothing (no row)";
    std::string s = "[";
    int32_t from = 0;
    if (n > most) {
        s += "...";
        from = n - most;
    }
    for (int32_t i = from; i < n; i++) {
        if (i > 0 || from > 0)
            s += ' ';
        s += std::to_string(v[i]);
    }
    return s + "]";
}

std::string tname(const Checker* c, int32_t t) {
    return "T" + std::to_string(c->id(t));
}

// The numbering of transactions and keys and the table of appends; false on a malformed history.
bool index(Checker* c, std::string* error) {
    const History* h = c->h;
    std::unordered_map<int64_t, int32_t> ids, keyindex;
    ids.reserve(h->txns.size() * 2);
    c->opkey.resize(h->ops.size());
    c->optxn.resize(h->ops.size());
    size_t nappends = 0;
    for (int32_t t = 0; t < c->ntx; t++) {
        const Txn& x = h->txns[t];
        auto [it, fresh] = ids.emplace(x.id, t);
        if (!fresh) {
            const Txn& y = h->txns[it->second];
            *error = fmt("transaction %lld appears twice: %s:%d and %s:%d", (ll)x.id,
                         h->files[y.file].c_str(), y.line, h->files[x.file].c_str(), x.line);
            return false;
        }
        for (int32_t i = x.firstop; i < x.firstop + x.nops; i++) {
            auto [k, knew] = keyindex.emplace(h->ops[i].key, (int32_t)c->keys.size());
            if (knew)
                c->keys.push_back(h->ops[i].key);
            c->opkey[i] = k->second;
            c->optxn[i] = t;
            nappends += !h->ops[i].read;
        }
    }
    size_t cap = 16;
    while (cap < nappends * 2)
        cap <<= 1;
    c->appends.slots.assign(cap, AppendEntry{0, -1, 0, 0, false});
    c->appends.mask = cap - 1;
    for (int32_t t = 0; t < c->ntx; t++) {
        const Txn& x = h->txns[t];
        for (int32_t i = x.firstop + x.nops - 1; i >= x.firstop; i--) {
            const Op& op = h->ops[i];
            if (op.read)
                continue;
            AppendEntry* e = lookup(&c->appends, c->opkey[i], op.value);
            if (e->key >= 0) {
                const Txn& y = h->txns[e->txn];
                *error = fmt("value %lld is appended to key %lld twice: %s:%d and %s:%d",
                             (ll)op.value, (ll)op.key, h->files[y.file].c_str(), y.line,
                             h->files[x.file].c_str(), x.line);
                return false;
            }
            bool last = true;
            for (int32_t j = i + 1; j < x.firstop + x.nops && last; j++)
                last = h->ops[j].read || c->opkey[j] != c->opkey[i];
            *e = AppendEntry{op.value, c->opkey[i], t, i, last};
        }
    }
    return true;
}

// The reads of each key by transactions that did not abort, and the longest committed one.
void orders(Checker* c) {
    const History* h = c->h;
    int32_t nk = static_cast<int32_t>(c->keys.size());
    c->readoff.assign(nk + 1, 0);
    for (size_t i = 0; i < h->ops.size(); i++)
        if (h->ops[i].read && h->txns[c->optxn[i]].status != Aborted)
            c->readoff[c->opkey[i] + 1]++;
    for (int32_t k = 0; k < nk; k++)
        c->readoff[k + 1] += c->readoff[k];
    c->readops.resize(c->readoff[nk]);
    std::vector<int32_t> fill(c->readoff.begin(), c->readoff.end() - 1);
    c->longest.assign(nk, -1);
    for (size_t i = 0; i < h->ops.size(); i++) {
        const Op& op = h->ops[i];
        if (!op.read || h->txns[c->optxn[i]].status == Aborted)
            continue;
        int32_t k = c->opkey[i];
        c->readops[fill[k]++] = static_cast<int32_t>(i);
        if (h->txns[c->optxn[i]].status == Committed &&
            (c->longest[k] < 0 || op.count > h->ops[c->longest[k]].count))
            c->longest[k] = static_cast<int32_t>(i);
    }
    // The writer of every value along each order; an unknown transaction seen there committed.
    c->orderoff.assign(nk + 1, 0);
    for (int32_t k = 0; k < nk; k++)
        c->orderoff[k + 1] =
            c->orderoff[k] + (c->longest[k] < 0 ? 0 : std::max(0, h->ops[c->longest[k]].count));
    c->orderwriter.resize(c->orderoff[nk]);
    c->runend.resize(c->orderoff[nk]);
    for (int32_t k = 0; k < nk; k++) {
        const int64_t* m = c->order(k);
        int32_t len = c->orderlen(k);
        int32_t* w = c->orderwriter.data() + c->orderoff[k];
        for (int32_t i = 0; i < len; i++) {
            const AppendEntry* e = find(&c->appends, k, m[i]);
            w[i] = e ? e->txn : -1;
            if (e && h->txns[e->txn].status == Unknown)
                c->included[e->txn] = true;
        }
        int32_t* run = c->runend.data() + c->orderoff[k];
        for (int32_t i = len - 1; i >= 0; i--)
            run[i] = i + 1 < len && w[i + 1] == w[i] ? run[i + 1] : i + 1;
    }
    c->unseen.assign(nk, {});
    for (size_t i = 0; i < h->ops.size(); i++) {
        int32_t k = c->opkey[i];
        if (!h->ops[i].read && c->orderlen(k) == 0 && c->included[c->optxn[i]] &&
            (c->unseen[k].empty() || c->optxn[c->unseen[k].back()] != c->optxn[i]))
            c->unseen[k].push_back(static_cast<int32_t>(i));
    }
}

// Whether the read's list and the key's order are prefixes one of the other.
bool prefixes(const Checker* c, int32_t op) {
    const Op& o = c->h->ops[op];
    int32_t k = c->opkey[op];
    int32_t n = std::min(std::max(o.count, 0), c->orderlen(k));
    return n == 0 || memcmp(c->listof(op), c->order(k), n * sizeof(int64_t)) == 0;
}

// The appender of the value at position i of op's list, -1 when no one appended it.
int32_t writerat(const Checker* c, int32_t op, int32_t i) {
    int32_t k = c->opkey[op];
    if (c->compatible[op] && i < c->orderlen(k))
        return c->orderwriter[c->orderoff[k] + i];
    const AppendEntry* e = find(&c->appends, k, c->listof(op)[i]);
    return e ? e->txn : -1;
}

// The anomalies a single read shows, for reads of transactions in the graph.
void checkreads(Checker* c) {
    const History* h = c->h;
    int32_t nk = static_cast<int32_t>(c->keys.size());
    c->compatible.assign(h->ops.size(), false);
    // Where each key's order first holds a value no one appended, one an aborted transaction
    // appended, and a value for the second time.
    std::vector<int32_t> garbage(nk), aborted(nk), dup(nk);
    std::unordered_map<int64_t, int32_t> seen;
    for (int32_t k = 0; k < nk; k++) {
        int32_t len = c->orderlen(k);
        const int32_t* w = c->orderwriter.data() + c->orderoff[k];
        garbage[k] = aborted[k] = dup[k] = len;
        for (int32_t i = 0; i < len; i++) {
            if (w[i] < 0)
                garbage[k] = std::min(garbage[k], i);
            else if (h->txns[w[i]].status == Aborted)
                aborted[k] = std::min(aborted[k], i);
        }
        // A value given twice: its second position; the appends are unique, so a run of a
        // writer is where a repeat would show, and a repeat elsewhere is caught by a set.
        seen.clear();
        const int64_t* m = c->order(k);
        for (int32_t i = 0; i < len && dup[k] == len; i++)
            if (!seen.emplace(m[i], i).second)
                dup[k] = i;
    }
    for (int32_t k = 0; k < nk; k++) {
        const int64_t* m = c->order(k);
        for (int32_t ri = c->readoff[k]; ri < c->readoff[k + 1]; ri++) {
            int32_t op = c->readops[ri];
            int32_t t = c->optxn[op];
            if (!c->included[t])
                continue;
            const Op& o = h->ops[op];
            const int64_t* l = c->listof(op);
            int32_t n = std::max(o.count, 0);
            if (!prefixes(c, op)) {
                if (c->note(IncompatibleOrder))
                    c->explain(
                        IncompatibleOrder,
                        fmt("%s read %s from key %lld, and %s read %s: neither is a prefix of the "
                            "other",
                            tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                            tname(c, c->optxn[c->longest[k]]).c_str(),
                            listtext(m, c->orderlen(k)).c_str()));
            } else {
                c->compatible[op] = true;
            }
            int32_t len = c->orderlen(k);
            bool within = c->compatible[op] && n <= len;
            // Values beyond the order (or in a list off it) are looked up one by one.
            int32_t g = within ? (n > garbage[k] ? garbage[k] : -1) : -1;
            int32_t a = within ? (n > aborted[k] ? aborted[k] : -1) : -1;
            int32_t d = within ? (n > dup[k] ? dup[k] : -1) : -1;
            if (!within) {
                seen.clear();
                for (int32_t i = 0; i < n; i++) {
                    int32_t w = writerat(c, op, i);
                    if (w < 0 && g < 0)
                        g = i;
                    if (w >= 0 && h->txns[w].status == Aborted && a < 0)
                        a = i;
                    if (!seen.emplace(l[i], i).second && d < 0)
                        d = i;
                }
            }
            if (g >= 0)
                if (c->note(GarbageRead))
                    c->explain(GarbageRead,
                               fmt("%s read %s from key %lld, and no transaction appended %lld",
                                   tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                                   (ll)l[g]));
            if (a >= 0) {
                int32_t w = writerat(c, op, a);
                if (c->note(G1a))
                    c->explain(G1a,
                               fmt("%s read %s from key %lld, and %lld was appended by %s, which "
                                   "aborted",
                                   tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                                   (ll)l[a], tname(c, w).c_str()));
            }
            if (d >= 0)
                if (c->note(DuplicateAppend))
                    c->explain(DuplicateAppend,
                               fmt("%s read %s from key %lld, which holds %lld twice",
                                   tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                                   (ll)l[d]));
            if (n > 0) {
                int32_t w = writerat(c, op, n - 1);
                const AppendEntry* e = find(&c->appends, k, l[n - 1]);
                if (w >= 0 && w != t && e && !e->last && h->txns[w].status != Aborted)
                    if (c->note(G1b))
                        c->explain(G1b,
                                   fmt("%s read %s from key %lld, but %s appended %lld there later "
                                       "in the same transaction",
                                       tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                                       tname(c, w).c_str(), (ll)l[n - 1]));
                if (w >= 0 && o.writer != nowriter && o.writer != c->id(w))
                    if (c->note(WriterMismatch))
                        c->explain(
                            WriterMismatch,
                            fmt("%s read %s from key %lld in a version written by T%lld, but %s "
                                "appended %lld",
                                tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                                (ll)o.writer, tname(c, w).c_str(), (ll)l[n - 1]));
            }
        }
    }
}

// A transaction's read of a key it appended to must end with its own appends, in order.
void checkinternal(Checker* c) {
    const History* h = c->h;
    std::vector<int64_t> own;
    std::unordered_map<int32_t, std::vector<int64_t>> bykey;
    for (int32_t t = 0; t < c->ntx; t++) {
        if (!c->included[t])
            continue;
        const Txn& x = h->txns[t];
        bool appends = false;
        for (int32_t i = x.firstop; i < x.firstop + x.nops && !appends; i++)
            appends = !h->ops[i].read;
        if (!appends)
            continue;
        // Few operations are scanned; many (a final read of every key, say) go by key.
        bool many = x.nops > 32;
        bykey.clear();
        for (int32_t i = x.firstop; i < x.firstop + x.nops; i++) {
            const Op& o = h->ops[i];
            if (!o.read) {
                if (many)
                    bykey[c->opkey[i]].push_back(o.value);
                continue;
            }
            own.clear();
            if (many) {
                auto it = bykey.find(c->opkey[i]);
                if (it != bykey.end())
                    own = it->second;
            } else {
                for (int32_t j = x.firstop; j < i; j++)
                    if (!h->ops[j].read && c->opkey[j] == c->opkey[i])
                        own.push_back(h->ops[j].value);
            }
            if (own.empty())
                continue;
            int32_t n = o.count;
            int32_t m = static_cast<int32_t>(own.size());
            bool ok =
                n >= m && memcmp(c->listof(i) + (n - m), own.data(), m * sizeof(int64_t)) == 0;
            if (!ok && c->note(Internal))
                c->explain(Internal,
                           fmt("%s appended %s to key %lld, then read %s there",
                               tname(c, t).c_str(), listtext(own.data(), m).c_str(), (ll)o.key,
                               listtext(n >= 0 ? c->listof(i) : nullptr, n).c_str()));
        }
    }
}

// A committed append missing from the final read of its key in its own file, when that read
// began after the append's transaction ended.
void checklost(Checker* c) {
    const History* h = c->h;
    int32_t nk = static_cast<int32_t>(c->keys.size());
    // The final reads of each key: per key, its file and op (the latest-starting final read).
    std::vector<std::vector<std::pair<int32_t, int32_t>>> finals(nk);
    for (int32_t t = 0; t < c->ntx; t++) {
        const Txn& x = h->txns[t];
        if (!x.final || x.status != Committed)
            continue;
        for (int32_t i = x.firstop; i < x.firstop + x.nops; i++) {
            if (!h->ops[i].read)
                continue;
            auto& f = finals[c->opkey[i]];
            auto it = std::find_if(f.begin(), f.end(), [&](auto& p) { return p.first == x.file; });
            if (it == f.end())
                f.push_back({x.file, i});
            else if (!(h->txns[c->optxn[it->second]].start > x.start))
                it->second = i;
        }
    }
    std::unordered_map<int64_t, bool> inlist;
    for (int32_t t = 0; t < c->ntx; t++) {
        const Txn& x = h->txns[t];
        if (x.status != Committed || x.final)
            continue;
        for (int32_t i = x.firstop; i < x.firstop + x.nops; i++) {
            const Op& o = h->ops[i];
            if (o.read)
                continue;
            int32_t k = c->opkey[i];
            int32_t fop = -1;
            for (auto& p : finals[k])
                if (p.first == x.file)
                    fop = p.second;
            if (fop < 0)
                continue;
            const Txn& f = h->txns[c->optxn[fop]];
            if (f.start <= x.end)
                continue;
            const Op& fo = h->ops[fop];
            bool present = false;
            int32_t n = std::max(fo.count, 0);
            for (int32_t j = n - 1; j >= 0 && !present; j--)
                present = c->listof(fop)[j] == o.value;
            if (!present)
                if (c->note(LostAppend))
                    c->explain(
                        LostAppend,
                        fmt("%s appended %lld to key %lld and committed, but the final read %s "
                            "found %s",
                            tname(c, t).c_str(), (ll)o.value, (ll)o.key,
                            tname(c, c->optxn[fop]).c_str(),
                            listtext(c->listof(fop), fo.count).c_str()));
        }
    }
}

// Calls emit(from, to, kind, why, at) for every edge.
template <class Emit> void edges(const Checker* c, Emit emit) {
    const History* h = c->h;
    int32_t nk = static_cast<int32_t>(c->keys.size());
    for (int32_t k = 0; k < nk; k++) {
        int32_t len = c->orderlen(k);
        const int32_t* w = c->orderwriter.data() + c->orderoff[k];
        int32_t prev = -1;
        for (int32_t i = 0; i < len; i++) {
            int32_t t = w[i];
            if (t < 0 || !c->included[t])
                continue;
            if (prev >= 0 && prev != t)
                emit(prev, t, EdgeWW, k, i);
            prev = t;
        }
        for (int32_t ri = c->readoff[k]; ri < c->readoff[k + 1]; ri++) {
            int32_t op = c->readops[ri];
            int32_t r = c->optxn[op];
            if (!c->included[r] || !c->compatible[op])
                continue;
            int32_t n = std::max(h->ops[op].count, 0);
            int32_t seenby = n > 0 ? writerat(c, op, n - 1) : -1;
            if (seenby >= 0 && seenby != r && c->included[seenby])
                emit(seenby, r, EdgeWR, op, n - 1);
            if (n > len || (n > 0 && seenby == r))
                continue;
            // An empty state read where no read saw a value: every append came after it.
            EdgeKind rw = h->txns[r].replica > 0 ? EdgeReplicaRW : EdgeRW;
            if (n == 0 && len == 0)
                for (int32_t a : c->unseen[k])
                    if (c->optxn[a] != r)
                        emit(r, c->optxn[a], rw, op, -a - 1);
            int32_t next = n == 0 ? 0 : c->runend[c->orderoff[k] + n - 1];
            if (next < len) {
                int32_t t = w[next];
                if (t >= 0 && t != r && c->included[t])
                    emit(r, t, rw, op, next);
            }
        }
    }
    if (!c->level->realtime)
        return;
    // Process order, and real time through a chain of the ends in time order: T -> its end,
    // each end -> the next, the last end before U's start -> U. Within one file only; an
    // unknown transaction's commit may have come at any time, so nothing follows it. A replica's
    // reads lag behind the primary by design: no real time to or from them, only their process
    // order (a replica read's own processes).
    std::vector<int32_t> byfile;
    for (int32_t t = 0; t < c->ntx; t++)
        if (c->included[t] && !std::isnan(h->txns[t].start) && !std::isnan(h->txns[t].end))
            byfile.push_back(t);
    std::sort(byfile.begin(), byfile.end(), [h](int32_t a, int32_t b) {
        const Txn &x = h->txns[a], &y = h->txns[b];
        if (x.file != y.file)
            return x.file < y.file;
        if (x.process != y.process)
            return x.process < y.process;
        return x.start < y.start;
    });
    for (size_t i = 1; i < byfile.size(); i++) {
        const Txn &x = h->txns[byfile[i - 1]], &y = h->txns[byfile[i]];
        if (x.file == y.file && x.process == y.process && x.process >= 0 && x.status != Unknown &&
            x.end < y.start)
            emit(byfile[i - 1], byfile[i], EdgeProcess, 0, 0);
    }
    int32_t chain = c->ntx;
    std::vector<int32_t> ends;
    for (size_t lo = 0; lo < byfile.size();) {
        size_t hi = lo;
        while (hi < byfile.size() && h->txns[byfile[hi]].file == h->txns[byfile[lo]].file)
            hi++;
        ends.clear();
        for (size_t i = lo; i < hi; i++)
            if (h->txns[byfile[i]].status != Unknown && h->txns[byfile[i]].replica == 0)
                ends.push_back(byfile[i]);
        std::sort(ends.begin(), ends.end(),
                  [h](int32_t a, int32_t b) { return h->txns[a].end < h->txns[b].end; });
        for (size_t i = 0; i < ends.size(); i++) {
            emit(ends[i], chain + static_cast<int32_t>(i), EdgeTime, 0, 0);
            if (i + 1 < ends.size())
                emit(chain + static_cast<int32_t>(i), chain + static_cast<int32_t>(i) + 1, EdgeTime,
                     0, 0);
        }
        for (size_t i = lo; i < hi; i++) {
            if (h->txns[byfile[i]].replica > 0)
                continue;
            double s = h->txns[byfile[i]].start;
            auto it = std::lower_bound(ends.begin(), ends.end(), s,
                                       [h](int32_t a, double v) { return h->txns[a].end < v; });
            if (it != ends.begin())
                emit(chain + static_cast<int32_t>(it - ends.begin()) - 1, byfile[i], EdgeTime, 0,
                     0);
        }
        chain += static_cast<int32_t>(ends.size());
        lo = hi;
    }
}

void buildgraph(Checker* c) {
    Graph* g = &c->g;
    struct Edge {
        int32_t from, to, why, at;
        EdgeKind kind;
    };
    std::vector<Edge> list;
    list.reserve(c->h->ops.size() * 3);
    int32_t n = c->ntx;
    edges(c, [&](int32_t from, int32_t to, EdgeKind k, int32_t why, int32_t at) {
        list.push_back({from, to, why, at, k});
        n = std::max(n, std::max(from, to) + 1);
        if (k != EdgeTime && k != EdgeProcess)
            c->r->dependencies++;
    });
    // Grouped by the node they leave (a counting sort).
    g->n = n;
    g->off.assign(n + 1, 0);
    for (const Edge& e : list)
        g->off[e.from + 1]++;
    for (int32_t i = 0; i < n; i++)
        g->off[i + 1] += g->off[i];
    size_t m = list.size();
    g->to.resize(m);
    g->kind.resize(m);
    g->why.resize(m);
    g->at.resize(m);
    std::vector<int64_t> fill(g->off.begin(), g->off.end() - 1);
    for (const Edge& e : list) {
        int64_t x = fill[e.from]++;
        g->to[x] = e.to;
        g->kind[x] = e.kind;
        g->why[x] = e.why;
        g->at[x] = e.at;
    }
}

// Why edge e (from -> its target) holds, in words.
std::string because(const Checker* c, int32_t from, int64_t e, int32_t to) {
    const History* h = c->h;
    const Graph& g = c->g;
    std::string head = tname(c, from) + " < " + tname(c, to) + " because ";
    switch (g.kind[e]) {
    case EdgeWW: {
        int32_t k = g.why[e], i = g.at[e];
        const int64_t* m = c->order(k);
        const int32_t* w = c->orderwriter.data() + c->orderoff[k];
        int32_t p = i - 1;
        while (p > 0 && w[p] != from)
            p--;
        return head + fmt("%s appended %lld to key %lld and %s appended %lld after it (read as %s)",
                          tname(c, from).c_str(), (ll)m[p], (ll)c->keys[k], tname(c, to).c_str(),
                          (ll)m[i], listtext(m, i + 1).c_str());
    }
    case EdgeWR: {
        int32_t op = g.why[e];
        const Op& o = h->ops[op];
        return head + fmt("%s read %s from key %lld and %s appended %lld", tname(c, to).c_str(),
                          listtext(c->listof(op), o.count).c_str(), (ll)o.key,
                          tname(c, from).c_str(), (ll)c->listof(op)[o.count - 1]);
    }
    case EdgeRW:
    case EdgeReplicaRW: {
        int32_t op = g.why[e];
        const Op& o = h->ops[op];
        if (g.at[e] < 0)
            return head + fmt("%s read %s from key %lld and %s appended %lld there",
                              tname(c, from).c_str(), listtext(c->listof(op), o.count).c_str(),
                              (ll)o.key, tname(c, to).c_str(), (ll)h->ops[-g.at[e] - 1].value);
        return head + fmt("%s read %s from key %lld and %s appended %lld, the next value",
                          tname(c, from).c_str(), listtext(c->listof(op), o.count).c_str(),
                          (ll)o.key, tname(c, to).c_str(), (ll)c->order(c->opkey[op])[g.at[e]]);
    }
    case EdgeProcess:
        return head + fmt("process %d ran %s, then %s", h->txns[from].process,
                          tname(c, from).c_str(), tname(c, to).c_str());
    default:
        return head + fmt("%s ended at %.6f s, before %s started at %.6f s", tname(c, from).c_str(),
                          h->txns[from].end, tname(c, to).c_str(), h->txns[to].start);
    }
}

// Breadth-first search for a shortest path src ~> dst over the edges in mask whose targets
// pass keep; the path's edges into *path. Work counts the edges looked at.
struct Search {
    std::vector<int32_t> stamp, parent;
    std::vector<int64_t> via;
    std::vector<int32_t> queue;
    int32_t gen = 0;
    long long work = 0;
};

template <class Keep>
bool shortest(const Checker* c, Search* s, int32_t src, int32_t dst, uint8_t mask, Keep keep,
              std::vector<int64_t>* path) {
    const Graph& g = c->g;
    if (s->stamp.empty()) {
        s->stamp.assign(g.n, 0);
        s->parent.assign(g.n, -1);
        s->via.assign(g.n, -1);
    }
    s->gen++;
    s->queue.clear();
    s->queue.push_back(src);
    s->stamp[src] = s->gen;
    for (size_t qi = 0; qi < s->queue.size(); qi++) {
        int32_t v = s->queue[qi];
        for (int64_t e = g.off[v]; e < g.off[v + 1]; e++) {
            s->work++;
            if (!(mask & (1 << g.kind[e])))
                continue;
            int32_t w = g.to[e];
            if (s->stamp[w] == s->gen || !keep(w))
                continue;
            s->stamp[w] = s->gen;
            s->parent[w] = v;
            s->via[w] = e;
            if (w == dst) {
                path->clear();
                for (int32_t x = dst; x != src; x = s->parent[x])
                    path->push_back(s->via[x]);
                std::reverse(path->begin(), path->end());
                return true;
            }
            s->queue.push_back(w);
        }
    }
    return false;
}

// A cycle (its edges, from a transaction back to it) in words: the chain's steps are merged
// into one step of real time.
std::string cycletext(const Checker* c, Anomaly a, const std::vector<int64_t>& cycle) {
    const Graph& g = c->g;
    // The node each edge leaves: the previous edge's target, the last edge's target for the first.
    std::vector<int32_t> from(cycle.size());
    for (size_t i = 0; i < cycle.size(); i++)
        from[(i + 1) % cycle.size()] = g.to[cycle[i]];
    size_t startat = 0;
    while (startat < cycle.size() && from[startat] >= c->ntx)
        startat++;
    std::string steps;
    int ntx = 0;
    for (size_t j = 0; j < cycle.size(); j++) {
        size_t i = (startat + j) % cycle.size();
        int32_t f = from[i];
        if (f >= c->ntx)
            continue;
        // Follow the chain to the next transaction.
        size_t last = i;
        while (g.to[cycle[last]] >= c->ntx)
            last = (last + 1) % cycle.size();
        int32_t to = g.to[cycle[last]];
        if (!steps.empty())
            steps += "; ";
        steps += because(c, f, cycle[i], to);
        ntx++;
    }
    return fmt("%s cycle of %d transactions: ", anomalynames[a], ntx) + steps;
}

// Replica reads that are no prefix of the primary's commits: a cycle through a replica read
// over the edges that order commits and the anti-dependencies out of replica reads. Counted
// once per replica read.
void findprefixes(Checker* c, Search* s, std::vector<int64_t>* path) {
    const Graph& g = c->g;
    bool any = false;
    for (int32_t t = 0; t < c->ntx && !any; t++)
        any = c->h->txns[t].replica > 0;
    if (!any)
        return;
    std::vector<int32_t> comp;
    components(&g, maskprefix, &comp);
    for (int32_t v = 0; v < c->ntx; v++) {
        if (c->h->txns[v].replica == 0)
            continue;
        for (int64_t e = g.off[v]; e < g.off[v + 1]; e++) {
            int32_t w = g.to[e];
            if (g.kind[e] != EdgeReplicaRW || comp[w] != comp[v])
                continue;
            int32_t cc = comp[v];
            if (!shortest(
                    c, s, w, v, maskprefix, [&](int32_t x) { return comp[x] == cc; }, path))
                continue;
            if (c->note(ReplicaPrefix)) {
                std::vector<int64_t> cycle(1, e);
                cycle.insert(cycle.end(), path->begin(), path->end());
                c->explain(ReplicaPrefix, cycletext(c, ReplicaPrefix, cycle));
            }
            break;
        }
    }
}

void findcycles(Checker* c) {
    const Graph& g = c->g;
    std::vector<int32_t> all, nr, g0;
    int32_t nall = components(&g, maskall, &all);
    // Each component of the whole graph with two transactions or more holds a cycle; it is named
    // by the worst class it holds (the levels' prohibitions nest: G0, G1c, G-single, G2-item).
    std::vector<int32_t> size(nall, 0);
    for (int32_t t = 0; t < c->ntx; t++)
        size[all[t]]++;
    std::vector<int8_t> cls(nall, -1);
    Search s;
    std::vector<int64_t> path;
    auto found = [&](int32_t comp, Anomaly a, const std::vector<int64_t>& cycle) {
        cls[comp] = a;
        if (c->note(a))
            c->explain(a, cycletext(c, a, cycle));
    };
    // The cycle of edge e (v -> w) and the path w ~> v in path.
    auto closed = [&](int64_t e) {
        std::vector<int64_t> cycle(1, e);
        cycle.insert(cycle.end(), path.begin(), path.end());
        return cycle;
    };
    // A cycle through an edge of kind inside a component of the edges in mask (every such edge
    // closes one): G0 through a write-write edge over writes and time alone, G1c through a
    // write-read edge without anti-dependencies.
    auto through = [&](EdgeKind kind, uint8_t mask, const std::vector<int32_t>& sub, Anomaly a) {
        for (int32_t v = 0; v < c->ntx; v++) {
            if (cls[all[v]] >= 0)
                continue;
            for (int64_t e = g.off[v]; e < g.off[v + 1]; e++) {
                int32_t w = g.to[e];
                if (g.kind[e] != kind || sub[w] != sub[v])
                    continue;
                int32_t comp = sub[v];
                if (shortest(
                        c, &s, w, v, mask, [&](int32_t x) { return sub[x] == comp; }, &path)) {
                    found(all[v], a, closed(e));
                    break;
                }
            }
        }
    };
    components(&g, maskg0, &g0);
    through(EdgeWW, maskg0, g0, G0);
    int32_t nnr = components(&g, masknorw, &nr);
    through(EdgeWR, masknorw, nr, G1c);
    // G-single: an anti-dependency v -> w closed by a path w ~> v without one. Such a path only
    // climbs in depth (the longest path to a node over those edges), which prunes the search.
    std::vector<int32_t> depth(nnr, 0);
    {
        std::vector<int32_t> bycomp(g.n), start(nnr + 1, 0);
        for (int32_t x = 0; x < g.n; x++)
            start[nr[x] + 1]++;
        for (int32_t i = 0; i < nnr; i++)
            start[i + 1] += start[i];
        std::vector<int32_t> fill(start.begin(), start.end() - 1);
        for (int32_t x = 0; x < g.n; x++)
            bycomp[fill[nr[x]]++] = x;
        // Tarjan completes a component after every one it reaches: highest number first.
        for (int32_t cc = nnr - 1; cc >= 0; cc--)
            for (int32_t i = start[cc]; i < start[cc + 1]; i++) {
                int32_t x = bycomp[i];
                for (int64_t e = g.off[x]; e < g.off[x + 1]; e++)
                    if (!antidependency(g.kind[e]) && nr[g.to[e]] != cc)
                        depth[nr[g.to[e]]] = std::max(depth[nr[g.to[e]]], depth[cc] + 1);
            }
    }
    const long long budget = 50 * static_cast<long long>(g.to.size()) + 50000000;
    std::vector<bool> cut(nall, false);
    for (int32_t v = 0; v < c->ntx; v++) {
        int32_t comp = all[v];
        if (size[comp] < 2 || cls[comp] >= 0 || cut[comp])
            continue;
        for (int64_t e = g.off[v]; e < g.off[v + 1] && cls[comp] < 0; e++) {
            int32_t w = g.to[e];
            if (!antidependency(g.kind[e]) || all[w] != comp)
                continue;
            int32_t top = depth[nr[v]];
            if (depth[nr[w]] > top || (depth[nr[w]] == top && nr[w] != nr[v]))
                continue;
            if (s.work > budget) {
                cut[comp] = true;
                break;
            }
            if (shortest(
                    c, &s, w, v, masknorw,
                    [&](int32_t x) { return all[x] == comp && depth[nr[x]] <= top; }, &path))
                found(comp, GSingle, closed(e));
        }
    }
    findprefixes(c, &s, &path);
    // G2-item: what is left holds only cycles of two anti-dependencies or more.
    for (int32_t v = 0; v < c->ntx; v++) {
        int32_t comp = all[v];
        if (size[comp] < 2 || cls[comp] >= 0)
            continue;
        if (cut[comp])
            c->r->cutshort++;
        for (int64_t e = g.off[v]; e < g.off[v + 1]; e++) {
            int32_t w = g.to[e];
            if (all[w] != comp)
                continue;
            cls[comp] = G2Item;
            if (c->note(G2Item) &&
                shortest(
                    c, &s, w, v, maskall, [&](int32_t x) { return all[x] == comp; }, &path))
                c->explain(G2Item, cycletext(c, G2Item, closed(e)));
            break;
        }
    }
}

} // namespace

bool checkhistory(const History* h, const Level* level, CheckResult* r, std::string* error) {
    *r = CheckResult{};
    Checker c;
    c.h = h;
    c.level = level;
    c.r = r;
    c.ntx = static_cast<int32_t>(h->txns.size());
    if (!index(&c, error))
        return false;
    c.included.assign(c.ntx, false);
    for (int32_t t = 0; t < c.ntx; t++) {
        const Txn& x = h->txns[t];
        c.included[t] = x.status == Committed;
        r->committed += x.status == Committed && !x.final;
        r->aborted += x.status == Aborted;
        r->unknown += x.status == Unknown;
        r->finals += x.final;
    }
    r->transactions = c.ntx;
    r->operations = static_cast<long long>(h->ops.size());
    orders(&c);
    for (int32_t t = 0; t < c.ntx; t++)
        r->unknownseen += h->txns[t].status == Unknown && c.included[t];
    checkreads(&c);
    checkinternal(&c);
    checklost(&c);
    buildgraph(&c);
    findcycles(&c);

    bool broken = false;
    for (int a = 0; a < nanomalies; a++)
        broken |= promised(level, static_cast<Anomaly>(a)) && r->findings[a].count > 0;
    if (r->committed < 2)
        r->untested = "fewer than two transactions committed";
    else if (r->dependencies == 0)
        r->untested = "no transaction read or overwrote what another wrote";
    else if (r->cutshort > 0 && !level->allows[GSingle])
        r->untested = "the search for cycles with a single anti-dependency was cut short";
    r->verdict = broken ? VerdictBroken : r->untested ? VerdictUntested : VerdictPass;
    return true;
}

void printresult(FILE* f, const History* h, const Level* level, const CheckResult* r) {
    fprintf(f,
            "History: %zu file%s, %lld transactions: %lld committed, %lld aborted, %lld unknown "
            "(%lld seen to commit), %lld final; %lld operations.\n",
            h->files.size(), h->files.size() == 1 ? "" : "s", r->transactions, r->committed,
            r->aborted, r->unknown, r->unknownseen, r->finals, r->operations);
    for (int a = 0; a < nanomalies; a++) {
        const Found& x = r->findings[a];
        if (x.count == 0)
            continue;
        fprintf(f, "%s: %lld (%s at %s)\n", anomalynames[a], x.count,
                promised(level, static_cast<Anomaly>(a)) ? "PROHIBITED" : "allowed", level->name);
        for (const std::string& l : x.lines)
            fprintf(f, "  %s\n", l.c_str());
    }
    if (r->cutshort > 0)
        fprintf(f,
                "The search for cycles with a single anti-dependency gave up in %lld "
                "components.\n",
                r->cutshort);
    if (r->verdict == VerdictUntested)
        fprintf(f, "Verdict at %s: untested (%s).\n", level->name, r->untested);
    else
        fprintf(f, "Verdict at %s: %s.\n", level->name, verdictnames[r->verdict]);
}
