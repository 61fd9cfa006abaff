// The expectations files: a Markdown table of the cells a measured run gave, read back whole.
#include "anomalies.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Copies the cell text between p and the next '|' (trimmed) into out; returns the position
// after the '|', or null at the end of the line.
static const char* nextcell(const char* p, char* out, size_t size) {
    const char* bar = strchr(p, '|');
    const char* end = bar ? bar : p + strlen(p);
    while (p < end && isspace(static_cast<unsigned char>(*p)))
        p++;
    const char* last = end;
    while (last > p && isspace(static_cast<unsigned char>(last[-1])))
        last--;
    size_t n = static_cast<size_t>(last - p);
    if (n >= size)
        n = size - 1;
    memcpy(out, p, n);
    out[n] = '\0';
    return bar ? bar + 1 : nullptr;
}

// The result a cell starts with, or -1.
static int resultof(const char* cell, size_t len) {
    for (int k = 0; k < nresults; k++) {
        size_t n = strlen(resultnames[k]);
        if (len >= n && strncmp(cell, resultnames[k], n) == 0 && (len == n || cell[n] == ' '))
            return k;
    }
    return -1;
}

// One alternative of a cell: its result, what it names first (the cycle or the mechanism) and
// the classes it names "also".
struct Parsed {
    int result;
    std::string first;
    std::vector<std::string> also;
};

static Parsed parsecell(const std::string& c) {
    Parsed p;
    p.result = resultof(c.c_str(), c.size());
    size_t open = c.find(" (");
    if (open == std::string::npos || c.back() != ')')
        return p;
    std::string how = c.substr(open + 2, c.size() - open - 3);
    const std::string mark = "; also ";
    size_t at = how.rfind("also ", 0) == 0 ? 0 : how.find(mark);
    size_t skip = at == 0 ? 5 : mark.size();
    p.first = how.substr(0, at);
    // An anomaly compares by its class ("G-single", "dirty read"): which way round the cycle
    // runs, and through which rows, is the timing's.
    if (p.result == ResultAnomaly)
        p.first = p.first.substr(0, p.first.find(':'));
    while (at != std::string::npos) {
        size_t from = at + skip;
        skip = mark.size();
        // "G2-item cycle of 2 transactions: ...", "dirty read: ...": the class is its name.
        size_t end = std::min(how.find(':', from), how.find(" cycle of ", from));
        p.also.push_back(how.substr(from, end == std::string::npos ? end : end - from));
        at = how.find(mark, from);
    }
    return p;
}

// The alternatives of an expected cell: split at " or " outside parentheses.
static std::vector<std::string> alternatives(const std::string& cell) {
    std::vector<std::string> out;
    int depth = 0;
    size_t from = 0;
    for (size_t i = 0; i < cell.size(); i++) {
        depth += cell[i] == '(' ? 1 : cell[i] == ')' ? -1 : 0;
        if (depth == 0 && cell.compare(i, 4, " or ") == 0) {
            out.push_back(cell.substr(from, i - from));
            from = i + 4;
        }
    }
    out.push_back(cell.substr(from));
    return out;
}

// The also-classes that count: those of prohibited, and any name no class has.
static std::vector<std::string> counted(const std::vector<std::string>& also, unsigned prohibited) {
    std::vector<std::string> out;
    for (const std::string& a : also) {
        bool allowed = false;
        for (int c = 0; c < ncycleclasses; c++)
            allowed = allowed || (a == anomalynames[c] && !(prohibited & (1u << c)));
        if (!allowed)
            out.push_back(a);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool cellmatches(const char* got, const char* want, unsigned prohibited) {
    Parsed g = parsecell(got);
    for (const std::string& alt : alternatives(want)) {
        Parsed w = parsecell(alt);
        if (w.result == g.result && w.first == g.first &&
            counted(w.also, prohibited) == counted(g.also, prohibited))
            return true;
    }
    return false;
}

static bool isresult(const char* cell) {
    for (const std::string& alt : alternatives(cell))
        if (resultof(alt.c_str(), alt.size()) < 0)
            return false;
    return true;
}

bool parseexpectations(const char* text, Expectations* e, char* err, size_t errsize) {
    memset(e, 0, sizeof *e);
    bool header = false;
    int lineno = 0;
    static char line[8 * cellsize];
    char cell[cellsize];
    for (const char* p = text; *p;) {
        const char* nl = strchr(p, '\n');
        size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
        lineno++;
        snprintf(line, sizeof line, "%.*s", static_cast<int>(n), p);
        p = nl ? nl + 1 : p + n;
        if (line[0] != '|')
            continue;
        const char* q = nextcell(line + 1, cell, sizeof cell);
        if (!header) {
            while (q) {
                q = nextcell(q, cell, sizeof cell);
                if (cell[0] == '\0')
                    continue;
                if (e->nlevels == maxlevels) {
                    snprintf(err, errsize, "line %d: more than %d levels", lineno, maxlevels);
                    return false;
                }
                if (strlen(cell) >= sizeof e->levels[0]) {
                    snprintf(err, errsize, "line %d: no level is named \"%.40s...\"", lineno, cell);
                    return false;
                }
                memcpy(e->levels[e->nlevels++], cell, strlen(cell) + 1);
            }
            header = true;
            continue;
        }
        if (cell[0] == '-' || cell[0] == ':')
            continue; // the separator row
        const AnomalyTest* t = findtest(cell);
        if (!t) {
            snprintf(err, errsize, "line %d: no test named \"%s\"", lineno, cell);
            return false;
        }
        int ti = static_cast<int>(t - anomalytests);
        for (int l = 0; l < e->nlevels && q; l++) {
            q = nextcell(q, cell, sizeof cell);
            if (cell[0] == '\0')
                continue;
            if (!isresult(cell)) {
                snprintf(err, errsize, "line %d: \"%s\" is not a result", lineno, cell);
                return false;
            }
            memcpy(e->cell[ti][l], cell, strlen(cell) + 1);
            e->have[ti][l] = true;
        }
    }
    if (!header) {
        snprintf(err, errsize, "no table");
        return false;
    }
    return true;
}

const char* expected(const Expectations* e, int t, const char* level) {
    for (int l = 0; l < e->nlevels; l++)
        if (strcmp(e->levels[l], level) == 0 && e->have[t][l])
            return e->cell[t][l];
    return nullptr;
}
