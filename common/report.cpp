// The JSON run report.
#include "report.h"
#include "audit.h"
#include "cli.h"
#include "fbwrap.h"
#include "stop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

const char* reportpath() {
    const char* p = getenv("DBTEST_REPORT");
    return p && *p ? p : nullptr;
}

bool reportwritable() {
    const char* p = reportpath();
    if (!p)
        return true;
    // Emptied now, so that a report an earlier run left there is never taken for this run's.
    FILE* f = fopen(p, "w");
    if (!f) {
        fbrefuse("Error:\tDBTEST_REPORT names a file that cannot be written: %s: %s", p,
                 strerror(errno));
        return false;
    }
    fclose(f);
    return true;
}

static json tallyjson(const TallySum* s) {
    json refusals = json::object();
    for (int k = 0; k < refusalkinds; k++)
        refusals[refusalnames[k]] = s->refusals[k];
    json codes = json::object();
    for (int i = 0; i < othercodeslots; i++)
        if (s->othercount[i] != 0)
            codes[std::to_string(s->othercode[i])] = s->othercount[i];
    refusals["other_codes"] = codes;
    json j;
    j["iterations"] = s->iterations;
    j["committed"] = s->committed;
    j["rolled_back"] = s->rolledback;
    j["refusals"] = refusals;
    j["broken"] = s->broken;
    j["rows"] = s->rows;
    j["rows_affected"] = {{"checked", s->rowschecked}, {"failed", s->rowsfailed}};
    return j;
}

// The end-state audit's checks and skips, and the statements that changed another number of rows.
static void auditjson(json& j) {
    json items = json::array();
    for (int i = 0; const AuditItem* it = audititem(i); i++)
        items.push_back({{"family", it->family},
                         {"what", it->what},
                         {"expected", it->expected},
                         {"found", it->found},
                         {"ok", it->ok}});
    json skipped = json::array();
    for (int i = 0; const AuditSkip* s = auditskip(i); i++)
        skipped.push_back({{"family", s->family}, {"what", s->what}, {"why", s->why}});
    json rows = json::array();
    for (int i = 0; const RowsFailure* f = rowsfailure(i); i++)
        rows.push_back({{"case", f->casename},
                        {"thread", f->thread},
                        {"statement", f->statement},
                        {"changed", f->changed},
                        {"expected", f->expected}});
    j["audit"] = {{"checks", auditchecks()}, {"failed", auditfailures()}};
    j["audits"] = items;
    j["audits_skipped"] = skipped;
    j["rows_affected_failures"] = rows;
}

RunVerdict runverdict(const RunReport* r) {
    if (r->refused)
        return VerdictRefused;
    if (r->interrupted)
        return VerdictInterrupted;
    if (r->fatallabel)
        return fbserverfault() ? VerdictServerFault : VerdictFatal;
    return completeverdict(r->untested);
}

// One entry per kind of finding seen, and the iterations that tested nothing.
static json findingjson(const char* kind, const FindingSum* f) {
    json lines = json::array();
    for (int i = 0; i < f->nlines; i++)
        lines.push_back(f->lines[i]);
    return {{"kind", kind}, {"count", f->count}, {"promised", f->promised}, {"lines", lines}};
}

static void verdictjson(json& j, const RunReport* r) {
    j["verdict"] = verdictnames[runverdict(r)];
    json found = json::array();
    for (int k = 0; k < findingkinds; k++) {
        FindingSum f = findingsum(static_cast<Finding>(k));
        if (f.count > 0)
            found.push_back(findingjson(promisetable[k].kind, &f));
    }
    // The program's own kinds after the layer's.
    FindingSum own;
    const char* kind = nullptr;
    for (int i = 0; ownfinding(i, &kind, &own); i++)
        found.push_back(findingjson(kind, &own));
    j["findings"] = found;
    json untested = json::array();
    for (int i = 0; const Unprovoked* u = unprovoked(i); i++) {
        json codes = json::object();
        for (int c = 0; c < unprovokedcodeslots; c++)
            if (u->code[c] != 0)
                codes[std::to_string(u->code[c])] = u->codecount[c];
        untested.push_back({{"family", u->family},
                            {"iterations", u->iterations},
                            {"untested", u->untested},
                            {"codes", codes}});
    }
    j["unprovoked_refusals"] = untested;
}

static json seconds(double s) {
    return s < 0 ? json(nullptr) : json(s);
}

bool writereport(const RunReport* r) {
    // A refusal's own line says what to type; a run ends with its verdict in words.
    if (!r->refused) {
        RunVerdict v = runverdict(r);
        const char* detail = r->interrupted  ? r->interrupted
                             : r->fatallabel ? r->fatallabel
                             : r->untested   ? "it tested nothing"
                                             : nullptr;
        fbprintverdict(v, detail);
    }
    const char* p = reportpath();
    if (!p)
        return true;
    TallySum totals = {};
    json cases = json::array();
    for (int i = 0; i < r->nentries; i++) {
        const ReportEntry* e = &r->entries[i];
        tallymerge(&totals, &e->sum);
        json c;
        c["name"] = e->name;
        c["threads"] = e->threads;
        c.update(tallyjson(&e->sum));
        bool ended = r->started && e->threads > 0 && e->sum.running == 0;
        c["elapsed_seconds"] = seconds(ended ? (e->sum.endms - r->startms) / 1000.0 : -1);
        cases.push_back(c);
    }
    json j;
    j["program"] = r->program;
    j["version"] = TXCLASH_VERSION;
    // The user and password are settings of their own and never part of the report.
    j["database"] = r->database ? json(r->database) : json(nullptr);
    j["settings"] = {{"isolation", fbisolation()},
                     {"api", fbapiname()},
                     {"threads", r->threads},
                     {"iterations_per_thread", r->iterationsperthread}};
    if (verdictenginemajor() > 0)
        j["settings"]["engine_major"] = verdictenginemajor();
    verdictjson(j, r);
    j["complete"] = r->complete;
    j["fatal"] = r->fatallabel ? json{{"label", r->fatallabel}} : json(nullptr);
    j["interrupted"] = r->interrupted ? json(r->interrupted) : json(nullptr);
    j["server_fault"] = r->fatallabel != nullptr && fbserverfault();
    j["refused"] = r->refused ? json(r->refused) : json(nullptr);
    j["exit_code"] = r->exitcode;
    j["elapsed_seconds"] = seconds(r->elapsed);
    j["totals"] = tallyjson(&totals);
    j["cases"] = cases;
    auditjson(j);
    if (r->extra) {
        json own = json::parse(r->extra, nullptr, false);
        if (own.is_object())
            j.update(own);
    }

    std::ofstream out(p, std::ios::trunc);
    out << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    out.close();
    if (!out) {
        fprintf(stderr, "Error:\tcould not write the report to %s\n", p);
        return false;
    }
    return true;
}

static void printcounts(const char* name, const TallySum* s) {
    printf("%s: %lld iterations, %lld committed, %lld rolled back, refusals:", name, s->iterations,
           s->committed, s->rolledback);
    for (int k = 0; k < refusalkinds; k++)
        printf("%s %s %lld", k ? "," : "", refusalnames[k], s->refusals[k]);
    printf("; %lld broken, %lld rows\n", s->broken, s->rows);
}

void printinterrupted(const RunReport* r) {
    long long done = 0;
    for (int i = 0; i < r->nentries; i++)
        done += r->entries[i].sum.iterations;
    double seconds = r->started && fbstopms() > r->startms ? (fbstopms() - r->startms) / 1000.0 : 0;
    printf("Interrupted by %s after %.1f s: %lld of %lld iterations done.\n", r->interrupted,
           seconds, done, static_cast<long long>(r->threads) * r->iterationsperthread);
    for (int i = 0; i < r->nentries; i++)
        printcounts(r->entries[i].name, &r->entries[i].sum);
}
