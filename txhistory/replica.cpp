// The replicas' readers and the lag and loss measured from their reads.
#include "replica.h"
#include "fbwrap.h"
#include "platform.h"
#include "stop.h"
#include "workload.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

namespace {

struct Reader : Worker {
    Replica replica;
    int16_t number; // its "replica" number in the history
    isc_db_handle db;
    History h; // its reads, in completion order
    long long reads, errors;
    std::unordered_map<int64_t, size_t> seen; // each key's list length at its last read
};

Reader readers[maxreplicas];
int nreaders = 0;
std::atomic<bool> stopreading{false};
Worker holder; // the primary's attachment held through the run
isc_db_handle holderdb = 0;

// A read-only snapshot, and a read never waits for a lock.
const char readtpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency, isc_tpb_nowait};
const int valuesize = 8000;
const int pausems = 20; // between one reader's reads

void sleepms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One read of the whole table on rec's replica; true when it completed and was added to rec->h.
// A read while the workload runs keeps the keys of each slot's latest two generations and every
// row that changed since the reader's last read (so that each commit's first showing is kept:
// the lag), not the older rows again, which would only lengthen the history; a catch-up read
// (all) keeps every row and every key the workload used. Reads of a replica number their
// transactions downwards from its own block, so that they are unique in the file and never the
// primary's.
const int keptgenerations = 2;
bool readonce(Reader* rec, long long n, bool all) {
    if (!rec->db && fbconnect(rec, rec->replica.database.c_str(), &rec->db) != 0) {
        rec->db = 0;
        return false;
    }
    std::vector<int64_t> used;
    double start;
    if (!workloadclock(&start))
        return false;
    workloadkeys(&used, all ? 0 : keptgenerations);
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    XSQLDA* out = nullptr;
    std::map<int64_t, std::vector<int64_t>> rows;
    bool ok = fbbeginwith(rec, &rec->db, &tr, readtpb, sizeof readtpb) == 0 &&
              fballocstmt(rec, &rec->db, &stmt) == 0 &&
              fbprepare(rec, &tr, &stmt, "select k, v from txh") == 0;
    if (ok) {
        fballocsqlda(rec, &stmt, &out);
        ok = fbexecute(rec, &tr, &stmt, nullptr) == 0;
    }
    std::vector<char> buf(valuesize + 1);
    ISC_STATUS rc = 0;
    while (ok && (rc = fbfetch(rec, &stmt, out)) == 0) {
        std::vector<int64_t>& list = rows[fbcolumnint64(&out->sqlvar[0])];
        fbvarcharcpy(buf.data(), out->sqlvar[1].sqldata);
        parselist(buf.data(), &list);
    }
    ok = ok && rc == 100;
    if (out)
        fbfreesqlda(rec, &out);
    if (stmt)
        fbfreestmt(rec, &stmt, DSQL_drop);
    ok = ok && fbcommit(rec, &tr) == 0;
    if (!ok) {
        if (tr)
            fbrollback(rec, &tr);
        // The table may not be on the replica yet; anything else: attach afresh next time.
        if (fbping(rec, &rec->db) != 0) {
            fbdisconnect(rec, &rec->db);
            rec->db = 0;
        }
        return false;
    }
    double end;
    workloadclock(&end);
    for (const auto& row : rows) {
        size_t& was = rec->seen[row.first];
        if (all || was != row.second.size())
            used.push_back(row.first);
        was = row.second.size();
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    History* h = &rec->h;
    Txn t = {};
    t.id = -((static_cast<int64_t>(rec->threadnum) + 1) * (1ll << 40) + n + 1) - (1ll << 50);
    t.process = maxthreads + 1 + rec->threadnum;
    t.start = start;
    t.end = end;
    t.status = Committed;
    t.replica = rec->number;
    t.firstop = static_cast<int32_t>(h->ops.size());
    for (int64_t k : used) {
        Op op = {};
        op.read = true;
        op.key = k;
        op.count = -1;
        op.writer = nowriter;
        auto it = rows.find(k);
        if (it != rows.end()) {
            op.first = static_cast<int32_t>(h->values.size());
            op.count = static_cast<int32_t>(it->second.size());
            h->values.insert(h->values.end(), it->second.begin(), it->second.end());
            // The replica's record version is its own transaction's number: the writer is the
            // primary's transaction that appended the last value (value = number * 16 + op).
            if (op.count > 0)
                op.writer = it->second.back() / maxopsper;
        }
        h->ops.push_back(op);
    }
    t.nops = static_cast<int32_t>(h->ops.size()) - t.firstop;
    h->txns.push_back(t);
    rec->reads++;
    return true;
}

int readerfn(Reader* rec) {
    for (long long n = 0; !stopreading.load(std::memory_order_acquire) && !fbstopping();) {
        double now;
        if (!workloadclock(&now)) {
            sleepms(5);
            continue;
        }
        // Until the replica has the table (its creation replicated), a failed read is no error.
        if (readonce(rec, n, false))
            n++;
        else if (rec->reads > 0)
            rec->errors++;
        sleepms(pausems);
    }
    rec->done.store(1, std::memory_order_release);
    return 0;
}

// The lists of the last final read of the primary, by key.
std::unordered_map<int64_t, std::vector<int64_t>> finallists(const History* h) {
    std::unordered_map<int64_t, std::vector<int64_t>> lists;
    for (const Txn& t : h->txns) {
        if (!t.final || t.replica)
            continue;
        for (int32_t i = 0; i < t.nops; i++) {
            const Op& op = h->ops[t.firstop + i];
            std::vector<int64_t>& l = lists[op.key];
            l.clear();
            if (op.count > 0)
                l.assign(h->values.begin() + op.first, h->values.begin() + op.first + op.count);
        }
    }
    return lists;
}

// What of the primary's final lists the replica's last read lacks; the first few in words.
long long missingof(const Reader* rec,
                    const std::unordered_map<int64_t, std::vector<int64_t>>& want,
                    std::vector<std::string>* lines) {
    const History& h = rec->h;
    std::unordered_map<int64_t, std::vector<int64_t>> have;
    if (!h.txns.empty()) {
        const Txn& t = h.txns.back();
        for (int32_t i = 0; i < t.nops; i++) {
            const Op& op = h.ops[t.firstop + i];
            if (op.count > 0)
                have[op.key].assign(h.values.begin() + op.first,
                                    h.values.begin() + op.first + op.count);
        }
    }
    long long missing = 0;
    for (const auto& kv : want)
        for (int64_t v : kv.second) {
            const std::vector<int64_t>& l = have[kv.first];
            if (std::find(l.begin(), l.end(), v) != l.end())
                continue;
            missing++;
            if (lines->size() < 3) {
                char line[200];
                snprintf(line, sizeof line,
                         "%s: key %lld lacks %lld, appended by T%lld and read by the primary's "
                         "final reads",
                         rec->replica.name.c_str(), static_cast<long long>(kv.first),
                         static_cast<long long>(v), static_cast<long long>(v / maxopsper));
                lines->push_back(line);
            }
        }
    return missing;
}

// Lags of the primary's committed transactions: from the end of the commit to the start of
// the first read of the replica that shows one of its appends (0 when it showed before the
// commit returned, as a synchronous replica may).
void lagsof(const History* h, int16_t replica, ReplicaStats* s) {
    std::unordered_map<int64_t, double> end; // a primary transaction's end, by number
    for (const Txn& t : h->txns)
        if (!t.replica && !t.final && t.status == Committed)
            end[t.id] = t.end;
    std::unordered_map<int64_t, double> seen; // the first read that showed it
    for (const Txn& t : h->txns) {
        if (t.replica != replica)
            continue;
        for (int32_t i = 0; i < t.nops; i++) {
            const Op& op = h->ops[t.firstop + i];
            for (int32_t j = 0; j < std::max(op.count, 0); j++) {
                int64_t writer = h->values[op.first + j] / maxopsper;
                auto it = seen.find(writer);
                if (it == seen.end())
                    seen[writer] = t.start;
                else
                    it->second = std::min(it->second, t.start);
            }
        }
    }
    std::vector<double> lags;
    for (const auto& kv : seen) {
        auto e = end.find(kv.first);
        if (e != end.end())
            lags.push_back(std::max(0.0, kv.second - e->second));
    }
    std::sort(lags.begin(), lags.end());
    s->lagged = static_cast<long long>(lags.size());
    const double at[3] = {0.5, 0.9, 0.99};
    for (int i = 0; i < 3; i++)
        s->lag[i] = lags.empty()
                        ? -1
                        : lags[std::min(lags.size() - 1,
                                        static_cast<size_t>(std::ceil(at[i] * lags.size())) - 1)];
    s->lag[3] = lags.empty() ? -1 : lags.back();
}

} // namespace

bool parsereplica(const char* text, Replica* r) {
    const char* eq = strchr(text, '=');
    if (!eq || eq == text)
        return false;
    const char* colon = strchr(eq + 1, ':');
    if (!colon)
        return false;
    std::string mode(eq + 1, colon);
    if (mode != "sync" && mode != "async")
        return false;
    r->name.assign(text, eq);
    r->sync = mode == "sync";
    r->database = colon + 1;
    for (char c : r->name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return !r->database.empty();
}

void startreplicas(const std::vector<Replica>& replicas, const char* primary, History* h) {
    fbcheck(fbconnect(&holder, primary, &holderdb), &holder, "connect to the primary");
    nreaders = static_cast<int>(replicas.size());
    for (int k = 0; k < nreaders; k++) {
        Reader* rec = &readers[k];
        rec->replica = replicas[k];
        rec->threadnum = k;
        rec->number = replicanumber(h, replicas[k].name);
        rec->db = 0;
        rec->done.store(0, std::memory_order_relaxed);
        startworker(readerfn, rec, k);
    }
}

void finishreplicas(History* h, double wait, std::vector<ReplicaStats>* stats) {
    stopreading.store(true, std::memory_order_release);
    for (int k = 0; k < nreaders; k++)
        waitfordone(readers[k].done);
    auto want = finallists(h);
    stats->assign(nreaders, ReplicaStats{});
    std::vector<bool> caught(nreaders, false);
    long long begin = tickms();
    // Every replica is read until it shows every final list, or the wait is over.
    for (long long n = 1 << 20;; n++) {
        bool all = true;
        for (int k = 0; k < nreaders; k++) {
            if (caught[k])
                continue;
            Reader* rec = &readers[k];
            if (!readonce(rec, n, true)) {
                rec->errors++;
                all = false;
                continue;
            }
            std::vector<std::string> none;
            if (missingof(rec, want, &none) == 0) {
                caught[k] = true;
                (*stats)[k].caughtup = (tickms() - begin) / 1000.0;
            } else {
                all = false;
            }
        }
        if (all || fbstopping() || tickms() - begin > wait * 1000)
            break;
        sleepms(200);
    }
    for (int k = 0; k < nreaders; k++) {
        Reader* rec = &readers[k];
        ReplicaStats* s = &(*stats)[k];
        if (!caught[k])
            s->caughtup = -1;
        s->reads = rec->reads;
        s->errors = rec->errors;
        s->missing = missingof(rec, want, &s->lines);
        if (rec->db)
            fbdisconnect(rec, &rec->db);
        // Into the history after the primary's transactions, values renumbered.
        for (Txn t : rec->h.txns) {
            int32_t first = t.firstop;
            t.firstop = static_cast<int32_t>(h->ops.size());
            for (int32_t i = 0; i < t.nops; i++) {
                Op op = rec->h.ops[first + i];
                if (op.count > 0) {
                    int32_t at = static_cast<int32_t>(h->values.size());
                    h->values.insert(h->values.end(), rec->h.values.begin() + op.first,
                                     rec->h.values.begin() + op.first + op.count);
                    op.first = at;
                }
                h->ops.push_back(op);
            }
            t.line = static_cast<int32_t>(h->txns.size()) + 1;
            h->txns.push_back(t);
        }
        lagsof(h, rec->number, s);
    }
    fbdisconnect(&holder, &holderdb);
}
