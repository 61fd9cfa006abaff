// The judge's graph work. Every pass is linear in the graph but for the searches for a cycle
// with a single anti-dependency and for two adjacent ones, which are bounded in their total work.
// Whether a component breaks snapshot isolation is decided in linear time without them: a
// history is snapshot isolation exactly when the relation (ww | wr | order) ; rw? is acyclic
// (Cerone and Gotsman, "Analysing snapshot isolation", 2016), which is a cycle question on a
// graph of two copies of each transaction.
#include "judge.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <unordered_map>

const char* const anomalynames[nanomalies] = {"G0",
                                              "G1c",
                                              "G-single",
                                              "G-nonadjacent",
                                              "G2-item",
                                              "G1a",
                                              "G1b",
                                              "lost-append",
                                              "duplicate-append",
                                              "garbage-read",
                                              "incompatible-order",
                                              "internal",
                                              "writer-mismatch"};

const char* const modelnames[nmodels] = {"read-committed", "snapshot-isolation",
                                         "strong-snapshot-isolation", "serializable",
                                         "strict-serializable"};

int findmodel(const char* name) {
    for (int m = 0; m < nmodels; m++)
        if (strcmp(modelnames[m], name) == 0)
            return m;
    return -1;
}

bool prohibits(Model m, Anomaly kind) {
    switch (kind) {
    case G0:
    case G1c:
        return true;
    case GSingle:
    case GNonadjacent:
        return m != ReadCommitted;
    case G2Item:
        return m == Serializable || m == StrictSerializable;
    default:
        return true;
    }
}

bool realtimeorder(Model m) {
    return m == StrongSnapshotIsolation || m == StrictSerializable;
}

bool judgebroken(Model model, const JudgeResult* r) {
    for (int c = 0; c < ncycleclasses; c++)
        if (r->components[c] > 0 && prohibits(model, static_cast<Anomaly>(c)))
            return true;
    return false;
}

std::string judgefmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

namespace {

const uint8_t maskall = 0x1f;
const uint8_t masknorw = 0x1f & ~(1 << EdgeRW);
const uint8_t maskg0 = (1 << EdgeWW) | (1 << EdgeProcess) | (1 << EdgeTime);

// The graph grouped by the node edges leave: edges off[v] .. off[v + 1], as three arrays.
struct Graph {
    int32_t n = 0;
    int32_t ntx = 0; // nodes from ntx on are the real-time chain
    std::vector<int64_t> off;
    std::vector<int32_t> to, why;
    std::vector<uint8_t> kind;

    int32_t from(int64_t e) const {
        return static_cast<int32_t>(std::upper_bound(off.begin(), off.end(), e) - off.begin()) - 1;
    }
    JudgeEdge edge(int64_t e) const {
        return {from(e), to[e], why[e], static_cast<EdgeKind>(kind[e])};
    }
};

// Strongly connected components by Tarjan's algorithm over nodes 0..n-1, whose edges next(v, &i)
// yields one at a time (-1 when done; i starts at 0). Components are numbered in the order they
// complete: a component reaches only lower numbers.
template <class Next> int32_t tarjan(int32_t n, Next next, std::vector<int32_t>* comp) {
    comp->assign(n, -1);
    std::vector<int32_t> index(n, -1), low(n, 0), stack;
    std::vector<std::pair<int32_t, int64_t>> call; // node, its cursor
    int32_t counter = 0, ncomp = 0;
    for (int32_t root = 0; root < n; root++) {
        if (index[root] >= 0)
            continue;
        call.push_back({root, 0});
        index[root] = low[root] = counter++;
        stack.push_back(root);
        while (!call.empty()) {
            int32_t v = call.back().first;
            bool descended = false;
            for (int32_t w; (w = next(v, &call.back().second)) >= 0;) {
                if (index[w] < 0) {
                    index[w] = low[w] = counter++;
                    stack.push_back(w);
                    call.push_back({w, 0});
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

int32_t components(const Graph* g, uint8_t mask, std::vector<int32_t>* comp) {
    auto next = [g, mask](int32_t v, int64_t* i) -> int32_t {
        for (int64_t e = g->off[v] + *i; e < g->off[v + 1]; e++)
            if (mask & (1 << g->kind[e])) {
                *i = e - g->off[v] + 1;
                return g->to[e];
            }
        *i = g->off[v + 1] - g->off[v];
        return -1;
    };
    return tarjan(g->n, next, comp);
}

// Process order and, where the model asks for it, real time through a chain of the ends in time
// order: T -> its end, each end -> the next, the last end strictly before U's start -> U.
int32_t orderedges(const JudgeInput* in, bool realtime, std::vector<JudgeEdge>* out) {
    const std::vector<JudgeTxn>& t = in->txns;
    int32_t ntx = static_cast<int32_t>(t.size());
    // Grouped by file and process, keeping the given order within a group (a counting sort),
    // then each group put in its sequence where it is not in it already.
    std::vector<int32_t> order;
    {
        std::unordered_map<uint64_t, int32_t> group;
        std::vector<int32_t> of(ntx, -1), count;
        for (int32_t i = 0; i < ntx; i++) {
            if (!t[i].in || t[i].process < 0)
                continue;
            uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(t[i].file)) << 32 |
                           static_cast<uint32_t>(t[i].process);
            auto [it, fresh] = group.emplace(key, static_cast<int32_t>(count.size()));
            if (fresh)
                count.push_back(0);
            of[i] = it->second;
            count[it->second]++;
        }
        // The groups in (file, process) order.
        std::vector<std::pair<uint64_t, int32_t>> keys(group.begin(), group.end());
        std::sort(keys.begin(), keys.end());
        std::vector<int64_t> at(count.size());
        int64_t sum = 0;
        for (const auto& k : keys) {
            at[k.second] = sum;
            sum += count[k.second];
        }
        order.resize(sum);
        for (int32_t i = 0; i < ntx; i++)
            if (of[i] >= 0)
                order[at[of[i]]++] = i;
        auto byseq = [&t](int32_t a, int32_t b) { return t[a].seq < t[b].seq; };
        for (size_t lo = 0; lo < order.size();) {
            size_t hi = lo + 1;
            while (hi < order.size() && of[order[hi]] == of[order[lo]])
                hi++;
            if (!std::is_sorted(order.begin() + lo, order.begin() + hi, byseq))
                std::stable_sort(order.begin() + lo, order.begin() + hi, byseq);
            lo = hi;
        }
    }
    // A transaction whose commit was not acknowledged may have committed at any time, so
    // nothing follows it; the one before it still precedes what comes after.
    int32_t last = -1;
    for (size_t i = 0; i < order.size(); i++) {
        int32_t y = order[i];
        if (last >= 0 && (t[last].file != t[y].file || t[last].process != t[y].process))
            last = -1;
        if (last >= 0)
            out->push_back({last, y, 0, EdgeProcess});
        if (t[y].certain)
            last = y;
    }
    if (!realtime)
        return ntx;
    order.clear();
    std::vector<double> start(ntx, NAN), end(ntx, NAN);
    for (int32_t i = 0; i < ntx; i++) {
        if (t[i].in && in->times)
            in->times(i, &start[i], &end[i]);
        if (t[i].in && !std::isnan(start[i]) && !std::isnan(end[i]))
            order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&t](int32_t a, int32_t b) { return t[a].file < t[b].file; });
    int32_t chain = ntx;
    std::vector<int32_t> ends;
    for (size_t lo = 0; lo < order.size();) {
        size_t hi = lo;
        while (hi < order.size() && t[order[hi]].file == t[order[lo]].file)
            hi++;
        ends.clear();
        for (size_t i = lo; i < hi; i++)
            if (t[order[i]].certain)
                ends.push_back(order[i]);
        std::sort(ends.begin(), ends.end(),
                  [&end](int32_t a, int32_t b) { return end[a] < end[b]; });
        for (size_t i = 0; i < ends.size(); i++) {
            int32_t node = chain + static_cast<int32_t>(i);
            out->push_back({ends[i], node, 0, EdgeTime});
            if (i + 1 < ends.size())
                out->push_back({node, node + 1, 0, EdgeTime});
        }
        for (size_t i = lo; i < hi; i++) {
            double s = start[order[i]];
            auto it = std::lower_bound(ends.begin(), ends.end(), s,
                                       [&end](int32_t a, double v) { return end[a] < v; });
            if (it != ends.begin())
                out->push_back(
                    {chain + static_cast<int32_t>(it - ends.begin()) - 1, order[i], 0, EdgeTime});
        }
        chain += static_cast<int32_t>(ends.size());
        lo = hi;
    }
    return chain;
}

// The graph from the program's dependencies and the order edges: counted first, then placed,
// so that the edges are held once. Returns the dependencies placed.
long long build(const JudgeInput* in, bool realtime, Graph* g) {
    std::vector<JudgeEdge> order;
    g->ntx = static_cast<int32_t>(in->txns.size());
    g->n = orderedges(in, realtime, &order);
    const std::vector<JudgeTxn>& t = in->txns;
    int32_t ntx = g->ntx;
    auto kept = [&t, ntx](int32_t from, int32_t to) {
        return from != to && from >= 0 && to >= 0 && from < ntx && to < ntx && t[from].in &&
               t[to].in;
    };
    g->off.assign(g->n + 1, 0);
    long long deps = 0;
    if (in->deps)
        in->deps([&](int32_t from, int32_t to, EdgeKind, int32_t) {
            if (kept(from, to)) {
                g->off[from + 1]++;
                deps++;
            }
        });
    for (const JudgeEdge& e : order)
        g->off[e.from + 1]++;
    for (int32_t i = 0; i < g->n; i++)
        g->off[i + 1] += g->off[i];
    int64_t m = g->off[g->n];
    g->to.resize(m);
    g->why.resize(m);
    g->kind.resize(m);
    // Placed with off[v] as v's next free place, which ends as off[v + 1]; shifted back after.
    auto place = [&](int32_t from, int32_t to, EdgeKind kind, int32_t why) {
        int64_t x = g->off[from]++;
        g->to[x] = to;
        g->why[x] = why;
        g->kind[x] = kind;
    };
    if (in->deps)
        in->deps([&](int32_t from, int32_t to, EdgeKind kind, int32_t why) {
            if (kept(from, to))
                place(from, to, kind, why);
        });
    for (const JudgeEdge& e : order)
        place(e.from, e.to, e.kind, e.why);
    for (int32_t v = g->n; v > 0; v--)
        g->off[v] = g->off[v - 1];
    g->off[0] = 0;
    if (in->placed)
        in->placed();
    return deps;
}

// Breadth-first search for a shortest path src ~> dst over the edges in mask whose targets pass
// keep; the path's edges into *path. Work counts the edges looked at.
struct Search {
    std::vector<int32_t> stamp, parent;
    std::vector<int64_t> via;
    std::vector<int32_t> queue;
    int32_t gen = 0;
    long long work = 0;
};

template <class Keep>
bool shortest(const Graph* g, Search* s, int32_t src, int32_t dst, uint8_t mask, Keep keep,
              std::vector<int64_t>* path) {
    if (s->stamp.empty()) {
        s->stamp.assign(g->n, 0);
        s->parent.assign(g->n, -1);
        s->via.assign(g->n, -1);
    }
    path->clear();
    if (src == dst)
        return true;
    s->gen++;
    s->queue.clear();
    s->queue.push_back(src);
    s->stamp[src] = s->gen;
    for (size_t qi = 0; qi < s->queue.size(); qi++) {
        int32_t v = s->queue[qi];
        for (int64_t e = g->off[v]; e < g->off[v + 1]; e++) {
            s->work++;
            if (!(mask & (1 << g->kind[e])))
                continue;
            int32_t w = g->to[e];
            if (s->stamp[w] == s->gen || !keep(w))
                continue;
            s->stamp[w] = s->gen;
            s->parent[w] = v;
            s->via[w] = e;
            if (w == dst) {
                for (int32_t y = dst; y != src; y = s->parent[y])
                    path->push_back(s->via[y]);
                std::reverse(path->begin(), path->end());
                return true;
            }
            s->queue.push_back(w);
        }
    }
    return false;
}

struct Judge {
    const JudgeInput* in;
    Graph g;
    JudgeResult* r;
    int explainmax;

    std::string tname(int32_t t) const { return "T" + std::to_string(in->txns[t].id); }
    double timeof(int32_t t, bool start) const {
        double s = NAN, e = NAN;
        if (in->times)
            in->times(t, &s, &e);
        return start ? s : e;
    }

    // Why edge e holds, in words.
    std::string because(int64_t e, int32_t to) const {
        JudgeEdge x = g.edge(e);
        int32_t from = x.from;
        std::string head = tname(from) + " < " + tname(to) + " because ";
        switch (x.kind) {
        case EdgeProcess:
            return head + judgefmt("process %d ran %s, then %s", in->txns[from].process,
                                   tname(from).c_str(), tname(to).c_str());
        case EdgeTime:
            return head + judgefmt("%s ended at %.6f s, before %s started at %.6f s",
                                   tname(from).c_str(), timeof(from, false), tname(to).c_str(),
                                   timeof(to, true));
        default:
            return head + in->explain(x);
        }
    }

    // A cycle (its edges in order) in words; the real-time chain's steps are merged into one.
    std::string cycletext(Anomaly a, const std::vector<int64_t>& cycle) const {
        size_t n = cycle.size();
        size_t startat = 0;
        while (startat < n && g.from(cycle[startat]) >= g.ntx)
            startat++;
        std::string steps;
        int ntx = 0;
        for (size_t j = 0; j < n; j++) {
            size_t i = (startat + j) % n;
            if (g.from(cycle[i]) >= g.ntx)
                continue;
            size_t last = i;
            while (g.to[cycle[last]] >= g.ntx)
                last = (last + 1) % n;
            if (!steps.empty())
                steps += "; ";
            steps += because(cycle[i], g.to[cycle[last]]);
            ntx++;
        }
        return judgefmt("%s cycle of %d transactions: ", anomalynames[a], ntx) + steps;
    }
};

// The class of a cycle from its edges: anti-dependencies counted, adjacency wrapping around.
Anomaly classify(const Graph* g, const std::vector<int64_t>& cycle) {
    size_t n = cycle.size(), rw = 0, wr = 0;
    bool adjacent = false;
    for (size_t i = 0; i < n; i++) {
        uint8_t k = g->kind[cycle[i]];
        rw += k == EdgeRW;
        wr += k == EdgeWR;
        if (k == EdgeRW && g->kind[cycle[(i + 1) % n]] == EdgeRW && n > 1)
            adjacent = true;
    }
    if (rw == 0)
        return wr == 0 ? G0 : G1c;
    if (rw == 1)
        return GSingle;
    return adjacent ? G2Item : GNonadjacent;
}

} // namespace

void judgegraph(JudgeInput* in, Model model, int explainmax, JudgeResult* r) {
    *r = JudgeResult{};
    Judge j;
    j.in = in;
    j.r = r;
    j.explainmax = explainmax;
    Graph& g = j.g;
    r->dependencies = build(in, realtimeorder(model), &g);

    std::vector<int32_t> all, nr, g0;
    int32_t nall = components(&g, maskall, &all);
    std::vector<int32_t> size(nall, 0);
    for (int32_t t = 0; t < g.ntx; t++)
        size[all[t]]++;
    std::vector<uint8_t> held(nall, 0); // the classes found in each component, a bit each
    Search s;
    std::vector<int64_t> path, cycle;
    auto found = [&](int32_t comp, Anomaly a) {
        if (held[comp] & (1 << a))
            return;
        held[comp] |= 1 << a;
        r->components[a]++;
        if (static_cast<int>(r->lines[a].size()) < explainmax)
            r->lines[a].push_back(j.cycletext(a, cycle));
    };
    // The cycle of edge e and the path back to its source.
    auto close = [&](int64_t e) {
        cycle.assign(1, e);
        cycle.insert(cycle.end(), path.begin(), path.end());
    };
    // A cycle through an edge of kind inside a component of the edges in mask (every such edge
    // closes one): G0 through a write-write edge over writes and order alone, G1c through a
    // write-read edge without anti-dependencies.
    auto through = [&](EdgeKind kind, uint8_t mask, const std::vector<int32_t>& sub, Anomaly a) {
        for (int32_t v = 0; v < g.ntx; v++) {
            if (held[all[v]] & (1 << a))
                continue;
            for (int64_t e = g.off[v]; e < g.off[v + 1]; e++) {
                int32_t w = g.to[e];
                if (g.kind[e] != kind || sub[w] != sub[v])
                    continue;
                int32_t comp = sub[v];
                if (shortest(
                        &g, &s, w, v, mask, [&](int32_t x) { return sub[x] == comp; }, &path)) {
                    close(e);
                    found(all[v], a);
                    break;
                }
            }
        }
    };
    components(&g, maskg0, &g0);
    through(EdgeWW, maskg0, g0, G0);
    std::vector<int32_t>().swap(g0);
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
                for (int64_t e = g.off[x]; e < g.off[x + 1]; e++) {
                    int32_t to = nr[g.to[e]];
                    if (g.kind[e] != EdgeRW && to != cc)
                        depth[to] = std::max(depth[to], depth[cc] + 1);
                }
            }
    }
    const long long budget = 50 * static_cast<long long>(g.to.size()) + 50000000;
    std::vector<bool> cut(nall, false);
    for (int32_t v = 0; v < g.ntx; v++) {
        int32_t comp = all[v];
        if (size[comp] < 2 || (held[comp] & (1 << GSingle)) || cut[comp])
            continue;
        for (int64_t e = g.off[v]; e < g.off[v + 1] && !(held[comp] & (1 << GSingle)); e++) {
            int32_t w = g.to[e];
            if (g.kind[e] != EdgeRW || all[w] != comp)
                continue;
            int32_t top = depth[nr[v]];
            if (depth[nr[w]] > top || (depth[nr[w]] == top && nr[w] != nr[v]))
                continue;
            if (s.work > budget) {
                cut[comp] = true;
                r->cutshort++;
                break;
            }
            if (shortest(
                    &g, &s, w, v, masknorw,
                    [&](int32_t x) { return all[x] == comp && depth[nr[x]] <= top; }, &path)) {
                close(e);
                found(comp, GSingle);
            }
        }
    }
    std::vector<int32_t>().swap(nr);
    std::vector<int32_t>().swap(depth);

    // G-nonadjacent: a cycle of (ww | wr | order) ; rw? steps with an anti-dependency, in a
    // graph of two copies of each node: x0 -> y1 over an edge that is not one, y1 -> y0, and
    // y1 -> z0 over one. Where no G-single was found, such a cycle has two anti-dependencies or
    // more, none adjacent. It may pass a transaction twice; it still rules out snapshot
    // isolation.
    {
        auto next = [&g](int32_t p, int64_t* i) -> int32_t {
            int32_t x = p >> 1;
            bool after = p & 1; // came over an edge that is not an anti-dependency
            int64_t deg = g.off[x + 1] - g.off[x];
            for (; *i < deg; (*i)++) {
                int64_t e = g.off[x] + *i;
                if ((g.kind[e] == EdgeRW) == after) {
                    (*i)++;
                    return 2 * g.to[e] + (after ? 0 : 1);
                }
            }
            if (after && *i == deg) {
                (*i)++;
                return 2 * x;
            }
            return -1;
        };
        std::vector<int32_t> pc;
        tarjan(2 * g.n, next, &pc);
        // Allocated at the first search: a history that holds none needs none.
        std::vector<int32_t> stamp, parent, queue;
        std::vector<int64_t> via;
        int32_t gen = 0;
        for (int32_t v = 0; v < g.ntx; v++) {
            int32_t comp = all[v];
            if (size[comp] < 2 || (held[comp] & ((1 << GSingle) | (1 << GNonadjacent))))
                continue;
            for (int64_t e = g.off[v]; e < g.off[v + 1]; e++) {
                if (g.kind[e] != EdgeRW || pc[2 * v + 1] != pc[2 * g.to[e]])
                    continue;
                if (stamp.empty()) {
                    stamp.assign(2 * g.n, 0);
                    parent.assign(2 * g.n, -1);
                    via.assign(2 * g.n, -1);
                }
                // The walk back from the target's copy 0 to v's copy 1, inside the component.
                int32_t src = 2 * g.to[e], dst = 2 * v + 1, pcomp = pc[dst];
                gen++;
                queue.assign(1, src);
                stamp[src] = gen;
                bool reached = false;
                for (size_t qi = 0; qi < queue.size() && !reached; qi++) {
                    int32_t p = queue[qi];
                    int32_t y = p >> 1;
                    bool after = p & 1;
                    for (int64_t f = g.off[y]; f <= g.off[y + 1] && !reached; f++) {
                        int32_t q;
                        if (f == g.off[y + 1]) {
                            if (!after)
                                break;
                            q = 2 * y;
                        } else {
                            if ((g.kind[f] == EdgeRW) != after)
                                continue;
                            q = 2 * g.to[f] + (after ? 0 : 1);
                        }
                        if (stamp[q] == gen || pc[q] != pcomp)
                            continue;
                        stamp[q] = gen;
                        parent[q] = p;
                        via[q] = f == g.off[y + 1] ? -1 : f;
                        reached = q == dst;
                        queue.push_back(q);
                    }
                }
                if (!reached)
                    continue;
                path.clear();
                for (int32_t q = dst; q != src; q = parent[q])
                    if (via[q] >= 0)
                        path.push_back(via[q]);
                std::reverse(path.begin(), path.end());
                close(e);
                found(comp, classify(&g, cycle));
                break;
            }
        }
    }

    // G2-item: two adjacent anti-dependencies u -> v -> w and a path w ~> u that avoids v.
    long long spent = s.work;
    for (int32_t u = 0; u < g.ntx; u++) {
        int32_t comp = all[u];
        if (size[comp] < 2 || (held[comp] & (1 << G2Item)))
            continue;
        for (int64_t e = g.off[u]; e < g.off[u + 1] && !(held[comp] & (1 << G2Item)); e++) {
            int32_t v = g.to[e];
            if (g.kind[e] != EdgeRW || all[v] != comp)
                continue;
            for (int64_t f = g.off[v]; f < g.off[v + 1]; f++) {
                int32_t w = g.to[f];
                if (g.kind[f] != EdgeRW || all[w] != comp || w == v)
                    continue;
                if (s.work - spent > budget)
                    break;
                if (shortest(
                        &g, &s, w, u, maskall, [&](int32_t x) { return all[x] == comp && x != v; },
                        &path)) {
                    cycle.assign({e, f});
                    cycle.insert(cycle.end(), path.begin(), path.end());
                    found(comp, G2Item);
                    break;
                }
            }
        }
    }
    // A component of two transactions or more holds a cycle; where every search above gave up
    // on its budget, any cycle of it is named by its edges, so that none goes unjudged.
    for (int32_t v = 0; v < g.ntx; v++) {
        int32_t comp = all[v];
        if (size[comp] < 2 || held[comp])
            continue;
        for (int64_t e = g.off[v]; e < g.off[v + 1]; e++) {
            int32_t w = g.to[e];
            if (all[w] != comp ||
                !shortest(
                    &g, &s, w, v, maskall, [&](int32_t x) { return all[x] == comp; }, &path))
                continue;
            close(e);
            found(comp, classify(&g, cycle));
            break;
        }
    }
}
