// Verdicts on recorded outcomes, the cells of the table and the expectations files.
#include "anomalies.h"

#include <cctype>
#include <cstdio>
#include <cstring>

const char* const resultnames[4] = {"anomaly", "prevented", "stuck", "error"};

const char* refusaltext(const StepOutcome* s) {
    switch (s->kind) {
    case RefusedConflict:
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

static bool holds(const Pair* rows, int nrows, int id, int value) {
    for (int i = 0; i < nrows && i < maxrows; i++)
        if ((id == 0 || rows[i].id == id) && rows[i].value == value)
            return true;
    return false;
}

static bool holdsany(const Pair* rows, int nrows, const Pair* group) {
    for (int i = 0; i < maxpairs; i++)
        if (group[i].id != 0 && holds(rows, nrows, group[i].id, group[i].value))
            return true;
    return false;
}

static bool finished(const StepOutcome* s) {
    return s->ran && !s->refused && !s->skipped;
}

// The rows a condition looks at, or false when its step gave none.
static bool rowsof(const TestOutcome* o, int step, const Pair** rows, int* nrows) {
    if (step == endstate) {
        *rows = o->end;
        *nrows = o->nend;
        return o->haveend;
    }
    *rows = o->steps[step].rows;
    *nrows = o->steps[step].nrows;
    return finished(&o->steps[step]);
}

static bool condholds(const Condition* c, const TestOutcome* o) {
    const Pair* rows;
    int nrows;
    switch (c->kind) {
    case CondSucceeded:
        return finished(&o->steps[c->step]);
    case CondAffected:
        return finished(&o->steps[c->step]) && o->steps[c->step].affected > 0;
    case CondSees:
        return rowsof(o, c->step, &rows, &nrows) && holds(rows, nrows, c->id, c->value);
    }
    return false;
}

static bool mixed(const Predicate* p, const TestOutcome* o) {
    bool sawlater = false;
    for (int i = 0; i < p->nconds; i++) {
        const Pair* rows;
        int nrows;
        if (!rowsof(o, p->conds[i].step, &rows, &nrows))
            continue;
        bool a = holdsany(rows, nrows, p->a);
        bool b = holdsany(rows, nrows, p->b);
        if (a && (b || sawlater))
            return true;
        sawlater = sawlater || b;
    }
    return false;
}

static bool anomalous(const Predicate* p, const TestOutcome* o) {
    switch (p->kind) {
    case PredAll:
        for (int i = 0; i < p->nconds; i++)
            if (!condholds(&p->conds[i], o))
                return false;
        return true;
    case PredAny:
        for (int i = 0; i < p->nconds; i++)
            if (condholds(&p->conds[i], o))
                return true;
        return false;
    case PredMix:
        return mixed(p, o);
    }
    return false;
}

Verdict judge(const AnomalyTest* t, const TestOutcome* o) {
    Verdict v;
    v.how[0] = '\0';
    if (o->stuck) {
        v.result = ResultStuck;
        return v;
    }
    // A refusal of no known kind is not a prevention we can vouch for.
    for (int i = 0; i < t->nsteps; i++) {
        const StepOutcome* s = &o->steps[i];
        if (s->refused && s->kind == RefusedOther) {
            v.result = ResultError;
            snprintf(v.how, sizeof v.how, "step %d: %s", i + 1, s->message);
            return v;
        }
    }
    if (anomalous(&t->pred, o)) {
        v.result = ResultAnomaly;
        return v;
    }
    v.result = ResultPrevented;
    for (int i = 0; i < t->nsteps; i++) {
        const StepOutcome* s = &o->steps[i];
        if (!s->refused)
            continue;
        const char* then = s->blocked ? "blocked, then " : "";
        if (t->steps[i].kind == StepCommit)
            snprintf(v.how, sizeof v.how, "%srefused at commit", then);
        else
            snprintf(v.how, sizeof v.how, "%s%s", then, refusaltext(s));
        return v;
    }
    bool blocked = false;
    for (int i = 0; i < t->pred.nconds; i++) {
        int step = t->pred.conds[i].step;
        blocked = blocked || (step != endstate && o->steps[step].blocked);
    }
    snprintf(v.how, sizeof v.how, "%s%s", blocked ? "blocked, then " : "", t->unseen);
    return v;
}

void celltext(const Verdict* v, char* buf, size_t size) {
    if (v->how[0] != '\0')
        snprintf(buf, size, "%s (%s)", resultnames[v->result], v->how);
    else
        snprintf(buf, size, "%s", resultnames[v->result]);
}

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

static bool parseresult(const char* cell, Result* r) {
    for (int k = 0; k < 4; k++) {
        size_t n = strlen(resultnames[k]);
        if (strncmp(cell, resultnames[k], n) == 0 && (cell[n] == '\0' || cell[n] == ' ')) {
            *r = static_cast<Result>(k);
            return true;
        }
    }
    return false;
}

bool parseexpectations(const char* text, Expectations* e, char* err, size_t errsize) {
    memset(e, 0, sizeof *e);
    bool header = false;
    int lineno = 0;
    char line[1024];
    char cell[256];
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
            if (!parseresult(cell, &e->cell[ti][l])) {
                snprintf(err, errsize, "line %d: \"%s\" is not a result", lineno, cell);
                return false;
            }
            e->have[ti][l] = true;
        }
    }
    if (!header) {
        snprintf(err, errsize, "no table");
        return false;
    }
    return true;
}

bool expected(const Expectations* e, int t, const char* level, Result* r) {
    for (int l = 0; l < e->nlevels; l++)
        if (strcmp(e->levels[l], level) == 0 && e->have[t][l]) {
            *r = e->cell[t][l];
            return true;
        }
    return false;
}
