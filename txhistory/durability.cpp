// The faults' tallies. A committed append is lost when the last final read of its key in its
// file began after the append's transaction ended and does not hold the value; it is charged to
// the first fault after its commit, the first that could have lost it.
#include "durability.h"
#include "faults.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace {

// The fault (index into h->nemeses, sorted by start) last started at or before t in file, -1.
int faultat(const History* h, const std::vector<int>& order, int32_t file, double t) {
    int at = -1;
    for (int i : order)
        if (h->nemeses[i].file == file && h->nemeses[i].start <= t)
            at = i;
    return at;
}

// The first fault of file that started after t, -1.
int faultafter(const History* h, const std::vector<int>& order, int32_t file, double t) {
    for (int i : order)
        if (h->nemeses[i].file == file && h->nemeses[i].start > t)
            return i;
    return -1;
}

} // namespace

double firstloss(const History* h) {
    double at = NAN;
    for (const Nemesis& n : h->nemeses) {
        const FaultKind* k = findfault(n.kind.c_str());
        if (k && k->losescache && n.forcedwrites == 0 && n.file == 0 && !(n.start >= at))
            at = n.start;
    }
    return at;
}

bool anyloss(const History* h) {
    for (const Nemesis& n : h->nemeses) {
        const FaultKind* k = findfault(n.kind.c_str());
        if (k && k->losescache && n.forcedwrites == 0)
            return true;
    }
    return false;
}

std::vector<FaultTally> tallyfaults(const History* h, const Outcome* out) {
    std::vector<FaultTally> rows;
    if (h->nemeses.empty())
        return rows;
    std::vector<int> order(h->nemeses.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(),
                     [h](int a, int b) { return h->nemeses[a].start < h->nemeses[b].start; });
    std::vector<int> rowof(h->nemeses.size());
    for (int i : order) {
        const Nemesis& n = h->nemeses[i];
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const FaultTally& t) { return t.kind == n.kind; });
        if (it == rows.end()) {
            rows.push_back(FaultTally{n.kind, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            it = rows.end() - 1;
        }
        rowof[i] = static_cast<int>(it - rows.begin());
        it->count++;
        if (!std::isnan(n.start) && !std::isnan(n.end))
            it->seconds += n.end - n.start;
    }
    // The run's own losses are on the file of its history: the first.
    if (out)
        for (const Loss& l : out->losses) {
            int f = faultat(h, order, 0, l.lost);
            if (f < 0)
                continue;
            FaultTally& t = rows[rowof[f]];
            t.lost++;
            t.refused += l.refused;
            if (std::isnan(l.back))
                t.neverback++;
            else
                t.reconnectmax = std::max(t.reconnectmax, l.back - l.lost);
            if (!std::isnan(l.back))
                t.afterheal = std::max(t.afterheal, l.back - h->nemeses[f].end);
            if (l.lost <= h->nemeses[f].end)
                t.noticemax = std::max(t.noticemax, l.lost - h->nemeses[f].start);
        }
    // What was running at a heal: how long after it each went on.
    for (const Txn& x : h->txns)
        for (int i : order) {
            const Nemesis& n = h->nemeses[i];
            if (n.file == x.file && x.start < n.end && x.end > n.end)
                rows[rowof[i]].afterheal = std::max(rows[rowof[i]].afterheal, x.end - n.end);
        }
    for (const Txn& x : h->txns) {
        if (x.status != Unknown)
            continue;
        int f = faultat(h, order, x.file, x.end);
        if (f >= 0)
            rows[rowof[f]].unknown++;
    }
    // The last final read of each key, per file.
    struct Final {
        double start;
        const Op* op;
    };
    bool anyfinal = false;
    for (const Txn& x : h->txns)
        anyfinal |= x.final && x.status == Committed;
    if (!anyfinal) {
        for (FaultTally& t : rows)
            t.appendslost = -1;
        return rows;
    }
    std::unordered_map<int64_t, Final> finals; // key * files + file
    int64_t nfiles = static_cast<int64_t>(h->files.size()) + 1;
    for (const Txn& x : h->txns) {
        if (!x.final || x.status != Committed)
            continue;
        for (int32_t i = x.firstop; i < x.firstop + x.nops; i++) {
            const Op& o = h->ops[i];
            if (!o.read)
                continue;
            Final& f = finals[o.key * nfiles + x.file];
            if (!f.op || x.start >= f.start)
                f = Final{x.start, &o};
        }
    }
    for (const Txn& x : h->txns) {
        if (x.status != Committed || x.final)
            continue;
        for (int32_t i = x.firstop; i < x.firstop + x.nops; i++) {
            const Op& o = h->ops[i];
            if (o.read)
                continue;
            auto it = finals.find(o.key * nfiles + x.file);
            if (it == finals.end() || !(it->second.start > x.end))
                continue;
            const Op* fr = it->second.op;
            bool there = false;
            for (int32_t j = 0; fr->count > 0 && j < fr->count && !there; j++)
                there = h->values[fr->first + j] == o.value;
            if (there)
                continue;
            int f = faultafter(h, order, x.file, x.end);
            if (f >= 0)
                rows[rowof[f]].appendslost++;
        }
    }
    return rows;
}
