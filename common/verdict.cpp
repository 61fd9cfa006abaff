// The verdict, the promise table and the registry of findings.
#include "verdict.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

const char* const verdictnames[verdictkinds] = {
    "pass", "broken", "untested", "interrupted", "refused", "fatal", "server_fault",
};

int verdictexit(RunVerdict v, int signal) {
    switch (v) {
    case VerdictPass:
        return 0;
    case VerdictBroken:
    case VerdictServerFault:
        return 2;
    case VerdictUntested:
        return 3;
    case VerdictInterrupted:
        return 128 + signal;
    case VerdictRefused:
    case VerdictFatal:
    case verdictkinds:
        break;
    }
    return 1;
}

const PromiseRow promisetable[findingkinds] = {
    {"phantom", "no phantom"},
    {"read_skew", "repeatable read"},
    {"lost_update", "no lost update"},
    {"own_write", "a transaction reads its own writes"},
    {"kept_rollback", "no read of a rolled-back change"},
    {"unique_key", "unique key"},
    {"rows_affected", "a statement changes the rows it reports"},
    {"end_state", "committed work stays, and only it"},
    {"rollback_failed", "a rollback succeeds"},
    {"bad_fetch", "committed rows can be read"},
};

static std::atomic<const char*> runlevel{nullptr};

void verdictlevel(const char* level) {
    runlevel.store(level, std::memory_order_relaxed);
}

static std::atomic<int> enginemajor{0};

void verdictengine(int major) {
    enginemajor.store(major, std::memory_order_relaxed);
}

int verdictenginemajor() {
    return enginemajor.load(std::memory_order_relaxed);
}

bool promisemade(Finding kind, const char* level, int major) {
    return levelpromises(findlevel(level), kind, major);
}

static std::mutex findingslock;
static FindingSum findings[findingkinds];
static long long promisedcount;

// Keeps line (its final line feed and blanks dropped) when f has room for it.
static void keepline(FindingSum* f, const char* line) {
    if (f->nlines >= findinglines)
        return;
    char* to = f->lines[f->nlines++];
    snprintf(to, findinglinesize, "%s", line);
    size_t n = strlen(to);
    while (n > 0 && (to[n - 1] == '\n' || to[n - 1] == ' ' || to[n - 1] == '\t'))
        to[--n] = '\0';
}

bool findingrecord(Finding kind, const char* line) {
    bool promised =
        promisemade(kind, runlevel.load(std::memory_order_relaxed), verdictenginemajor());
    std::lock_guard<std::mutex> hold(findingslock);
    FindingSum* f = &findings[kind];
    f->count++;
    f->promised = promised;
    if (promised)
        promisedcount++;
    keepline(f, line);
    return promised;
}

static const char* ownkinds[ownfindingkinds];
static FindingSum ownfindings[ownfindingkinds];
static int nownkinds;

void findingsrecord(const char* kind, bool promised, long long count, const char* const* lines,
                    int nlines) {
    if (count <= 0)
        return;
    std::lock_guard<std::mutex> hold(findingslock);
    // A promised finding breaks the run even when no entry of the report is left for its kind.
    if (promised)
        promisedcount += count;
    int i = 0;
    while (i < nownkinds && strcmp(ownkinds[i], kind) != 0)
        i++;
    if (i == nownkinds) {
        if (nownkinds == ownfindingkinds)
            return;
        ownkinds[nownkinds++] = kind;
    }
    FindingSum* f = &ownfindings[i];
    f->count += count;
    f->promised = f->promised || promised;
    for (int l = 0; l < nlines; l++)
        keepline(f, lines[l]);
}

bool ownfinding(int i, const char** kind, FindingSum* sum) {
    std::lock_guard<std::mutex> hold(findingslock);
    if (i < 0 || i >= nownkinds)
        return false;
    *kind = ownkinds[i];
    *sum = ownfindings[i];
    return true;
}

FindingSum findingsum(Finding kind) {
    std::lock_guard<std::mutex> hold(findingslock);
    FindingSum f = findings[kind];
    // A kind not found is still judged, so the report can say what the level promised.
    if (f.count == 0)
        f.promised =
            promisemade(kind, runlevel.load(std::memory_order_relaxed), verdictenginemajor());
    return f;
}

long long promisedfindings() {
    std::lock_guard<std::mutex> hold(findingslock);
    return promisedcount;
}

const int maxunprovoked = 16;
static Unprovoked unprovokedlist[maxunprovoked];
static int nunprovoked;

void unprovokedrecord(const Unprovoked* u) {
    if (nunprovoked < maxunprovoked)
        unprovokedlist[nunprovoked++] = *u;
}

const Unprovoked* unprovoked(int i) {
    return i >= 0 && i < nunprovoked ? &unprovokedlist[i] : nullptr;
}

RunVerdict completeverdict(bool untested) {
    if (promisedfindings() > 0)
        return VerdictBroken;
    return untested ? VerdictUntested : VerdictPass;
}
