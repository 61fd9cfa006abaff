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

const char* const modelnames[nmodels] = {"read-committed", "snapshot-isolation", "serializable",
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

// The graph grouped by the node edges leave: edges[off[v] .. off[v + 1]).
struct Graph {
    int32_t n = 0;
    int32_t ntx = 0; // nodes from ntx on are the real-time chain
    std::vector<int64_t> off;
    std::vector<JudgeEdge> edges;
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
            if (mask & (1 << g->edges[e].kind)) {
                *i = e - g->off[v] + 1;
                return g->edges[e].to;
            }
        *i = g->off[v + 1] - g->off[v];
        return -1;
    };
    return tarjan(g->n, next, comp);
}

// Process order and, for strict serializability, real time through a chain of the ends in time
// order: T -> its end, each end -> the next, the last end strictly before U's start -> U.
void orderedges(const JudgeInput* in, bool realtime, Graph* g) {
    const std::vector<JudgeTxn>& t = in->txns;
    int32_t ntx = static_cast<int32_t>(t.size());
    std::vector<int32_t> order;
    for (int32_t i = 0; i < ntx; i++)
        if (t[i].in && t[i].process >= 0)
            order.push_back(i);
    std::sort(order.begin(), order.end(), [&t](int32_t a, int32_t b) {
        if (t[a].file != t[b].file)
            return t[a].file < t[b].file;
        if (t[a].process != t[b].process)
            return t[a].process < t[b].process;
        return t[a].seq < t[b].seq;
    });
    // A transaction whose commit was not acknowledged may have committed at any time, so
    // nothing follows it; the one before it still precedes what comes after.
    int32_t last = -1;
    for (size_t i = 0; i < order.size(); i++) {
        int32_t y = order[i];
        if (last >= 0 && (t[last].file != t[y].file || t[last].process != t[y].process))
            last = -1;
        if (last >= 0)
            g->edges.push_back({last, y, 0, 0, EdgeProcess});
        if (t[y].certain)
            last = y;
    }
    g->n = ntx;
    if (!realtime)
        return;
    order.clear();
    for (int32_t i = 0; i < ntx; i++)
        if (t[i].in && !std::isnan(t[i].start) && !std::isnan(t[i].end))
            order.push_back(i);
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
                  [&t](int32_t a, int32_t b) { return t[a].end < t[b].end; });
        for (size_t i = 0; i < ends.size(); i++) {
            int32_t node = chain + static_cast<int32_t>(i);
            g->edges.push_back({ends[i], node, 0, 0, EdgeTime});
            if (i + 1 < ends.size())
                g->edges.push_back({node, node + 1, 0, 0, EdgeTime});
        }
        for (size_t i = lo; i < hi; i++) {
            double s = t[order[i]].start;
            auto it = std::lower_bound(ends.begin(), ends.end(), s,
                                       [&t](int32_t a, double v) { return t[a].end < v; });
            if (it != ends.begin())
                g->edges.push_back({chain + static_cast<int32_t>(it - ends.begin()) - 1, order[i],
                                    0, 0, EdgeTime});
        }
        chain += static_cast<int32_t>(ends.size());
        lo = hi;
    }
    g->n = chain;
}

// Groups the edges by the node they leave (a counting sort).
void group(Graph* g) {
    g->off.assign(g->n + 1, 0);
    for (const JudgeEdge& e : g->edges)
        g->off[e.from + 1]++;
    for (int32_t i = 0; i < g->n; i++)
        g->off[i + 1] += g->off[i];
    std::vector<JudgeEdge> sorted(g->edges.size());
    std::vector<int64_t> fill(g->off.begin(), g->off.end() - 1);
    for (const JudgeEdge& e : g->edges)
        sorted[fill[e.from]++] = e;
    g->edges.swap(sorted);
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
            const JudgeEdge& x = g->edges[e];
            if (!(mask & (1 << x.kind)))
                continue;
            int32_t w = x.to;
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

    // Why edge e holds, in words.
    std::string because(int64_t e, int32_t to) const {
        const JudgeEdge& x = g.edges[e];
        int32_t from = x.from;
        std::string head = tname(from) + " < " + tname(to) + " because ";
        switch (x.kind) {
        case EdgeProcess:
            return head + judgefmt("process %d ran %s, then %s", in->txns[from].process,
                                   tname(from).c_str(), tname(to).c_str());
        case EdgeTime:
            return head + judgefmt("%s ended at %.6f s, before %s started at %.6f s",
                                   tname(from).c_str(), in->txns[from].end, tname(to).c_str(),
                                   in->txns[to].start);
        default:
            return head + in->explain(x);
        }
    }

    // A cycle (its edges in order) in words; the real-time chain's steps are merged into one.
    std::string cycletext(Anomaly a, const std::vector<int64_t>& cycle) const {
        size_t n = cycle.size();
        size_t startat = 0;
        while (startat < n && g.edges[cycle[startat]].from >= g.ntx)
            startat++;
        std::string steps;
        int ntx = 0;
        for (size_t j = 0; j < n; j++) {
            size_t i = (startat + j) % n;
            if (g.edges[cycle[i]].from >= g.ntx)
                continue;
            size_t last = i;
            while (g.edges[cycle[last]].to >= g.ntx)
                last = (last + 1) % n;
            if (!steps.empty())
                steps += "; ";
            steps += because(cycle[i], g.edges[cycle[last]].to);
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
        EdgeKind k = g->edges[cycle[i]].kind;
        rw += k == EdgeRW;
        wr += k == EdgeWR;
        if (k == EdgeRW && g->edges[cycle[(i + 1) % n]].kind == EdgeRW && n > 1)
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
    g.ntx = static_cast<int32_t>(in->txns.size());
    g.edges.swap(in->deps);
    // An edge of a transaction to itself, or to one outside the graph, orders nothing.
    g.edges.erase(std::remove_if(g.edges.begin(), g.edges.end(),
                                 [&](const JudgeEdge& e) {
                                     return e.from == e.to || !in->txns[e.from].in ||
                                            !in->txns[e.to].in;
                                 }),
                  g.edges.end());
    r->dependencies = static_cast<long long>(g.edges.size());
    orderedges(in, model == StrictSerializable, &g);
    group(&g);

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
                int32_t w = g.edges[e].to;
                if (g.edges[e].kind != kind || sub[w] != sub[v])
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
                    int32_t to = nr[g.edges[e].to];
                    if (g.edges[e].kind != EdgeRW && to != cc)
                        depth[to] = std::max(depth[to], depth[cc] + 1);
                }
            }
    }
    const long long budget = 50 * static_cast<long long>(g.edges.size()) + 50000000;
    std::vector<bool> cut(nall, false);
    for (int32_t v = 0; v < g.ntx; v++) {
        int32_t comp = all[v];
        if (size[comp] < 2 || (held[comp] & (1 << GSingle)) || cut[comp])
            continue;
        for (int64_t e = g.off[v]; e < g.off[v + 1] && !(held[comp] & (1 << GSingle)); e++) {
            int32_t w = g.edges[e].to;
            if (g.edges[e].kind != EdgeRW || all[w] != comp)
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
                const JudgeEdge& e = g.edges[g.off[x] + *i];
                if ((e.kind == EdgeRW) == after) {
                    (*i)++;
                    return 2 * e.to + (after ? 0 : 1);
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
        std::vector<int32_t> stamp(2 * g.n, 0), parent(2 * g.n, -1), queue;
        std::vector<int64_t> via(2 * g.n, -1);
        int32_t gen = 0;
        for (int32_t v = 0; v < g.ntx; v++) {
            int32_t comp = all[v];
            if (size[comp] < 2 || (held[comp] & ((1 << GSingle) | (1 << GNonadjacent))))
                continue;
            for (int64_t e = g.off[v]; e < g.off[v + 1]; e++) {
                const JudgeEdge& x = g.edges[e];
                if (x.kind != EdgeRW || pc[2 * v + 1] != pc[2 * x.to])
                    continue;
                // The walk back from x.to (its copy 0) to v's copy 1, inside the component.
                int32_t src = 2 * x.to, dst = 2 * v + 1, pcomp = pc[dst];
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
                            const JudgeEdge& z = g.edges[f];
                            if ((z.kind == EdgeRW) != after)
                                continue;
                            q = 2 * z.to + (after ? 0 : 1);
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
            int32_t v = g.edges[e].to;
            if (g.edges[e].kind != EdgeRW || all[v] != comp)
                continue;
            for (int64_t f = g.off[v]; f < g.off[v + 1]; f++) {
                int32_t w = g.edges[f].to;
                if (g.edges[f].kind != EdgeRW || all[w] != comp || w == v)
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
    in->deps.clear();
}
