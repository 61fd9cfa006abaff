// The history checker: each key's version order from the lists read, the anomalies a read shows
// alone, and the dependency edges between transactions, which the judge turns into cycles and a
// verdict for the model. Every step is linear in the history.
#include "check.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <malloc.h>
#include <unordered_map>

namespace {

typedef long long ll;

// Appended values by key and value: who appended them and where the version order has them.
// In 16 bytes: the op (its transaction is optxn's) and, in the top bit, whether it is its
// transaction's last append to the key.
struct AppendEntry {
    int64_t value;
    int32_t key; // dense key number, -1 for a free slot
    uint32_t tag;
};
inline uint32_t tagof(int32_t op, bool last) {
    return static_cast<uint32_t>(op) | (last ? 1u << 31 : 0u);
}
inline int32_t opof(const AppendEntry* e) {
    return static_cast<int32_t>(e->tag & ~(1u << 31));
}
inline bool lastof(const AppendEntry* e) {
    return e->tag >> 31;
}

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

struct Checker {
    const History* h;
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
    std::vector<bool> orderlast; // per place in the orders: its writer's last append to the key
    std::vector<int32_t> readoff, readops; // reads of each key by transactions not aborted
    std::vector<int32_t> seenby;           // per read there: the writer of its last value, or -1
    std::vector<bool> compatible;          // per op: a read that is a prefix of the order
    // Keys no read saw a value of: their appends (op), every one after the empty state.
    std::vector<std::vector<int32_t>> unseen;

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

// The dense numbers of the keys: open addressing over the key's hash, -1 for a free slot.
struct KeyTable {
    std::vector<int64_t> key;
    std::vector<int32_t> number;
    size_t mask = 0, used = 0;
};

int32_t keynumber(KeyTable* t, int64_t key, std::vector<int64_t>* keys) {
    if ((t->used + 1) * 2 > t->key.size()) {
        KeyTable bigger;
        size_t cap = t->key.empty() ? 1024 : t->key.size() * 2;
        bigger.key.assign(cap, 0);
        bigger.number.assign(cap, -1);
        bigger.mask = cap - 1;
        for (size_t i = 0; i < t->key.size(); i++)
            if (t->number[i] >= 0) {
                size_t j = hashkv(0, t->key[i]) & bigger.mask;
                while (bigger.number[j] >= 0)
                    j = (j + 1) & bigger.mask;
                bigger.key[j] = t->key[i];
                bigger.number[j] = t->number[i];
            }
        bigger.used = t->used;
        *t = std::move(bigger);
    }
    size_t j = hashkv(0, key) & t->mask;
    for (; t->number[j] >= 0; j = (j + 1) & t->mask)
        if (t->key[j] == key)
            return t->number[j];
    t->key[j] = key;
    t->number[j] = static_cast<int32_t>(keys->size());
    t->used++;
    keys->push_back(key);
    return t->number[j];
}

// The numbering of transactions and keys and the table of appends; false on a malformed history.
bool index(Checker* c, std::string* error) {
    const History* h = c->h;
    // A transaction number given twice: the first line that repeats one, and the line it repeats.
    {
        std::vector<std::pair<int64_t, int32_t>> ids(c->ntx);
        for (int32_t t = 0; t < c->ntx; t++)
            ids[t] = {h->txns[t].id, t};
        std::sort(ids.begin(), ids.end());
        int32_t again = -1, first = -1;
        for (size_t i = 1; i < ids.size(); i++)
            if (ids[i].first == ids[i - 1].first && (again < 0 || ids[i].second < again)) {
                size_t g = i - 1;
                while (g > 0 && ids[g - 1].first == ids[i].first)
                    g--;
                again = ids[i].second;
                first = ids[g].second;
            }
        if (again >= 0) {
            const Txn &x = h->txns[again], &y = h->txns[first];
            *error = judgefmt("transaction %lld appears twice: %s:%d and %s:%d", (ll)x.id,
                              h->files[y.file].c_str(), y.line, h->files[x.file].c_str(), x.line);
            return false;
        }
    }
    KeyTable keyindex;
    c->opkey.resize(h->ops.size());
    c->optxn.resize(h->ops.size());
    size_t nappends = 0;
    int64_t lastkey = 0;
    int32_t lastnumber = -1;
    for (int32_t t = 0; t < c->ntx; t++) {
        const Txn& x = h->txns[t];
        for (int32_t i = x.firstop; i < x.firstop + x.nops; i++) {
            int64_t key = h->ops[i].key;
            if (lastnumber < 0 || key != lastkey) {
                lastnumber = keynumber(&keyindex, key, &c->keys);
                lastkey = key;
            }
            c->opkey[i] = lastnumber;
            c->optxn[i] = t;
            nappends += !h->ops[i].read;
        }
    }
    size_t cap = 16;
    while (cap < nappends + nappends / 2)
        cap <<= 1;
    c->appends.slots.assign(cap, AppendEntry{0, -1, 0});
    c->appends.mask = cap - 1;
    for (int32_t t = 0; t < c->ntx; t++) {
        const Txn& x = h->txns[t];
        for (int32_t i = x.firstop + x.nops - 1; i >= x.firstop; i--) {
            const Op& op = h->ops[i];
            if (op.read)
                continue;
            AppendEntry* e = lookup(&c->appends, c->opkey[i], op.value);
            if (e->key >= 0) {
                const Txn& y = h->txns[c->optxn[opof(e)]];
                *error = judgefmt("value %lld is appended to key %lld twice: %s:%d and %s:%d",
                                  (ll)op.value, (ll)op.key, h->files[y.file].c_str(), y.line,
                                  h->files[x.file].c_str(), x.line);
                return false;
            }
            bool last = true;
            for (int32_t j = i + 1; j < x.firstop + x.nops && last; j++)
                last = h->ops[j].read || c->opkey[j] != c->opkey[i];
            *e = AppendEntry{op.value, c->opkey[i], tagof(i, last)};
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
    c->orderlast.assign(c->orderoff[nk], false);
    for (int32_t k = 0; k < nk; k++) {
        const int64_t* m = c->order(k);
        int32_t len = c->orderlen(k);
        int32_t* w = c->orderwriter.data() + c->orderoff[k];
        for (int32_t i = 0; i < len; i++) {
            const AppendEntry* e = find(&c->appends, k, m[i]);
            w[i] = e ? c->optxn[opof(e)] : -1;
            c->orderlast[c->orderoff[k] + i] = e && lastof(e);
            if (e && h->txns[w[i]].status == Unknown)
                c->included[w[i]] = true;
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
    return e ? c->optxn[opof(e)] : -1;
}

// The anomalies a single read shows, for reads of transactions in the graph.
void checkreads(Checker* c) {
    const History* h = c->h;
    int32_t nk = static_cast<int32_t>(c->keys.size());
    c->compatible.assign(h->ops.size(), false);
    c->seenby.assign(c->readops.size(), -1);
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
                        judgefmt(
                            "%s read %s from key %lld, and %s read %s: neither is a prefix of the "
                            "other",
                            tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                            tname(c, c->optxn[c->longest[k]]).c_str(),
                            listtext(m, c->orderlen(k)).c_str()));
            } else {
                c->compatible[op] = true;
            }
            c->seenby[ri] = n > 0 ? writerat(c, op, n - 1) : -1;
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
                    c->explain(
                        GarbageRead,
                        judgefmt("%s read %s from key %lld, and no transaction appended %lld",
                                 tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                                 (ll)l[g]));
            if (a >= 0) {
                int32_t w = writerat(c, op, a);
                if (c->note(G1a))
                    c->explain(
                        G1a,
                        judgefmt("%s read %s from key %lld, and %lld was appended by %s, which "
                                 "aborted",
                                 tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                                 (ll)l[a], tname(c, w).c_str()));
            }
            if (d >= 0)
                if (c->note(DuplicateAppend))
                    c->explain(DuplicateAppend,
                               judgefmt("%s read %s from key %lld, which holds %lld twice",
                                        tname(c, t).c_str(), listtext(l, o.count).c_str(),
                                        (ll)o.key, (ll)l[d]));
            if (n > 0) {
                int32_t w = c->seenby[ri];
                bool last;
                if (within) {
                    last = c->orderlast[c->orderoff[k] + n - 1];
                } else {
                    const AppendEntry* e = find(&c->appends, k, l[n - 1]);
                    last = e && lastof(e);
                }
                if (w >= 0 && w != t && !last && h->txns[w].status != Aborted)
                    if (c->note(G1b))
                        c->explain(
                            G1b,
                            judgefmt("%s read %s from key %lld, but %s appended %lld there later "
                                     "in the same transaction",
                                     tname(c, t).c_str(), listtext(l, o.count).c_str(), (ll)o.key,
                                     tname(c, w).c_str(), (ll)l[n - 1]));
                if (w >= 0 && o.writer != nowriter && o.writer != c->id(w))
                    if (c->note(WriterMismatch))
                        c->explain(
                            WriterMismatch,
                            judgefmt(
                                "%s read %s from key %lld in a version written by T%lld, but %s "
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
                           judgefmt("%s appended %s to key %lld, then read %s there",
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
                        judgefmt(
                            "%s appended %lld to key %lld and committed, but the final read %s "
                            "found %s",
                            tname(c, t).c_str(), (ll)o.value, (ll)o.key,
                            tname(c, c->optxn[fop]).c_str(),
                            listtext(c->listof(fop), fo.count).c_str()));
        }
    }
}

// Calls emit(from, to, kind, why) for every dependency: why is a read's op, or for a write-write
// edge the later value's place in the orders (orderoff[k] + i).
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
                emit(prev, t, EdgeWW, static_cast<int32_t>(c->orderoff[k] + i));
            prev = t;
        }
        for (int32_t ri = c->readoff[k]; ri < c->readoff[k + 1]; ri++) {
            int32_t op = c->readops[ri];
            int32_t r = c->optxn[op];
            if (!c->included[r] || !c->compatible[op])
                continue;
            int32_t n = std::max(h->ops[op].count, 0);
            int32_t seenby = c->seenby[ri];
            if (seenby >= 0 && seenby != r && c->included[seenby])
                emit(seenby, r, EdgeWR, op);
            if (n > len || (n > 0 && seenby == r))
                continue;
            // An empty state read where no read saw a value: every append came after it.
            if (n == 0 && len == 0)
                for (int32_t a : c->unseen[k])
                    if (c->optxn[a] != r)
                        emit(r, c->optxn[a], EdgeRW, op);
            int32_t next = n == 0 ? 0 : c->runend[c->orderoff[k] + n - 1];
            if (next < len) {
                int32_t t = w[next];
                if (t >= 0 && t != r && c->included[t])
                    emit(r, t, EdgeRW, op);
            }
        }
    }
}

// Why dependency e holds, in words, after "Ta < Tb because ".
std::string because(const Checker* c, const JudgeEdge& e) {
    const History* h = c->h;
    int32_t from = e.from, to = e.to;
    switch (e.kind) {
    case EdgeWW: {
        int32_t k =
            static_cast<int32_t>(std::upper_bound(c->orderoff.begin(), c->orderoff.end(), e.why) -
                                 c->orderoff.begin() - 1);
        int32_t i = static_cast<int32_t>(e.why - c->orderoff[k]);
        const int64_t* m = c->order(k);
        const int32_t* w = c->orderwriter.data() + c->orderoff[k];
        int32_t p = i - 1;
        while (p > 0 && w[p] != from)
            p--;
        return judgefmt("%s appended %lld to key %lld and %s appended %lld after it (read as %s)",
                        tname(c, from).c_str(), (ll)m[p], (ll)c->keys[k], tname(c, to).c_str(),
                        (ll)m[i], listtext(m, i + 1).c_str());
    }
    case EdgeWR: {
        const Op& o = h->ops[e.why];
        return judgefmt("%s read %s from key %lld and %s appended %lld", tname(c, to).c_str(),
                        listtext(c->listof(e.why), o.count).c_str(), (ll)o.key,
                        tname(c, from).c_str(), (ll)c->listof(e.why)[o.count - 1]);
    }
    default: {
        const Op& o = h->ops[e.why];
        int32_t k = c->opkey[e.why];
        std::string seen = listtext(c->listof(e.why), o.count);
        if (c->orderlen(k) == 0) {
            // No read saw a value of the key: the edge goes to the target's first append there.
            const Txn& x = h->txns[to];
            int64_t v = 0;
            for (int32_t i = x.firstop + x.nops - 1; i >= x.firstop; i--)
                if (!h->ops[i].read && c->opkey[i] == k)
                    v = h->ops[i].value;
            return judgefmt("%s read %s from key %lld and %s appended %lld there",
                            tname(c, from).c_str(), seen.c_str(), (ll)o.key, tname(c, to).c_str(),
                            (ll)v);
        }
        int32_t n = std::max(o.count, 0);
        int32_t next = n == 0 ? 0 : c->runend[c->orderoff[k] + n - 1];
        return judgefmt("%s read %s from key %lld and %s appended %lld, the next value",
                        tname(c, from).c_str(), seen.c_str(), (ll)o.key, tname(c, to).c_str(),
                        (ll)c->order(k)[next]);
    }
    }
}

} // namespace

bool checkhistory(const History* h, Model model, CheckResult* r, std::string* error) {
    *r = CheckResult{};
    Checker c;
    c.h = h;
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

    JudgeInput in;
    in.txns.resize(c.ntx);
    for (int32_t t = 0; t < c.ntx; t++) {
        const Txn& x = h->txns[t];
        in.txns[t] = {x.id, x.process, x.file, x.line, c.included[t], x.status == Committed};
    }
    // The edges know every writer they need from seenby and the orders.
    std::vector<AppendEntry>().swap(c.appends.slots);
    malloc_trim(0);
    in.deps = [&c](const JudgeEmit& emit) { edges(&c, emit); };
    // What only the edges needed goes once they are placed.
    in.placed = [&c]() {
        std::vector<int32_t>().swap(c.optxn);
        std::vector<int32_t>().swap(c.seenby);
        std::vector<bool>().swap(c.orderlast);
        std::vector<int32_t>().swap(c.readoff);
        std::vector<int32_t>().swap(c.readops);
        std::vector<bool>().swap(c.compatible);
        std::vector<std::vector<int32_t>>().swap(c.unseen);
        malloc_trim(0);
    };
    in.explain = [&c](const JudgeEdge& e) { return because(&c, e); };
    in.times = [h](int32_t t, double* start, double* end) {
        *start = h->txns[t].start;
        *end = h->txns[t].end;
    };
    JudgeResult jr;
    judgegraph(&in, model, explainmax, &jr);
    r->dependencies = jr.dependencies;
    r->cutshort = jr.cutshort;
    for (int a = 0; a < ncycleclasses; a++) {
        r->findings[a].count = jr.components[a];
        r->findings[a].lines = std::move(jr.lines[a]);
    }

    bool broken = false;
    for (int a = 0; a < nanomalies; a++)
        broken |= prohibits(model, static_cast<Anomaly>(a)) && r->findings[a].count > 0;
    // An unknown transaction seen to commit did commit.
    if (r->committed + r->unknownseen < 2)
        r->untested = "fewer than two transactions committed";
    else if (r->dependencies == 0)
        r->untested = "no transaction read or overwrote what another wrote";
    r->verdict = broken ? JudgedBroken : r->untested ? JudgedUntested : JudgedPass;
    return true;
}

void printresult(FILE* f, const History* h, const char* level, Model model, const CheckResult* r) {
    fprintf(f,
            "History: %zu file%s, %lld transactions: %lld committed, %lld aborted, %lld unknown "
            "(%lld seen to commit), %lld final; %lld operations.\n",
            h->files.size(), h->files.size() == 1 ? "" : "s", r->transactions, r->committed,
            r->aborted, r->unknown, r->unknownseen, r->finals, r->operations);
    for (int a = 0; a < nanomalies; a++) {
        const Found& x = r->findings[a];
        if (x.count == 0)
            continue;
        fprintf(f, "%s: %lld (%s by %s)\n", anomalynames[a], x.count,
                prohibits(model, static_cast<Anomaly>(a)) ? "PROHIBITED" : "allowed",
                modelnames[model]);
        for (const std::string& l : x.lines)
            fprintf(f, "  %s\n", l.c_str());
    }
    if (r->cutshort > 0)
        fprintf(f,
                "The search for cycles with a single anti-dependency gave up in %lld "
                "components; they are named by the cycles found otherwise.\n",
                r->cutshort);
    std::string at =
        level ? std::string(level) + " (" + modelnames[model] + ")" : modelnames[model];
    if (r->verdict == JudgedUntested)
        fprintf(f, "Verdict at %s: untested (%s).\n", at.c_str(), r->untested);
    else
        fprintf(f, "Verdict at %s: %s.\n", at.c_str(),
                r->verdict == JudgedBroken ? "broken" : "pass");
}
