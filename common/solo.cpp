// The shared half of the one-table programs: table, reports, the steps of main.
#include "solo.h"
#include "audit.h"
#include "report.h"
#include "stop.h"

#include <algorithm>
#include <cstdio>

static SoloRun* run = nullptr;
// The workers' tallies until they start; from then on the progress lines' (fbwatchedtallies).
static std::vector<const Tally*> tallies;

const int solosqlsize = 128; // SQL text buffer of solobuildtable

// The building steps after the drops: each in its own transaction, formatted with n twice.
struct BuildStep {
    const char* sql;
    const char* label;
};

static const BuildStep buildsteps[] = {
    {"create table x%d(INTCOL INTEGER, DBLCOL DOUBLE PRECISION, CHARCOL CHAR(10), VCHARCOL "
     "VARCHAR(10))",
     "create table x#"},
    {"create unique desc index x%didx on x%d(INTCOL)", "create index x#idx"},
};

void solomain(const FbProgram* program, SoloRun* r, std::vector<const Tally*> t, int argc,
              char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fbinit(program);
    fbstopinit(fbinterrupted);
    run = r;
    tallies = std::move(t);
    if (argc >= 2)
        run->database = argv[1];
}

bool soloreport(const char* fatallabel, int exitcode, double elapsed) {
    ReportEntry entry = {};
    snprintf(entry.name, sizeof entry.name, "%s", run->program);
    entry.threads = run->threads;
    if (run->started)
        for (const Tally* t : fbwatchedtallies())
            tallyadd(&entry.sum, t);
    // The audit's failures are the program's broken expectations.
    entry.sum.broken += auditfailures();
    const char* interrupted = fatallabel ? nullptr : fbsignalname(fbstopsignal());
    RunReport r = {.program = run->program,
                   .database = run->database,
                   .threads = run->threads,
                   .iterationsperthread = run->iterationsperthread,
                   .complete =
                       fatallabel == nullptr && interrupted == nullptr && run->refused == nullptr,
                   .fatallabel = fatallabel,
                   .interrupted = interrupted,
                   .exitcode = exitcode,
                   .elapsed = elapsed,
                   .started = run->started,
                   .startms = run->startms,
                   .entries = &entry,
                   .nentries = 1,
                   .refused = run->refused,
                   .untested = run->untested,
                   .extra = run->extra};
    if (interrupted)
        printinterrupted(&r);
    return writereport(&r);
}

void solofatalreport(const char* label) {
    soloreport(label, fbfatalcode(), -1);
}

void solointerruptedreport() {
    soloreport(nullptr, 128 + fbstopsignal(), -1);
}

int solorefused() {
    run->refused = fbrefusal();
    soloreport(nullptr, 1, -1);
    return 1;
}

bool solosettings() {
    return fbchecksettings() && reportwritable();
}

void solobuildtable(Worker* rec, isc_db_handle* db, isc_tr_handle* tr) {
    int n = rec->tablenum;
    char sql[solosqlsize];

    fbcheck(fbbegintran(rec, db, tr), rec, "beginTran");
    snprintf(sql, sizeof sql, "drop index x%didx", n);
    fbexecimmed(rec, db, tr, sql);
    snprintf(sql, sizeof sql, "drop table x%d", n);
    fbexecimmed(rec, db, tr, sql);
    fbcheck(fbcommit(rec, tr), rec, "commit after drop index/table");

    for (const BuildStep& step : buildsteps) {
        fbcheck(fbbegintran(rec, db, tr), rec, "beginTran");
        snprintf(sql, sizeof sql, step.sql, n, n);
        fbcheck(fbexecimmed(rec, db, tr, sql), rec, step.label);
        fbcheck(fbcommit(rec, tr), rec, "commit");
    }
}

void solobuilt(Worker* rec) {
    rec->done.store(0, std::memory_order_relaxed);
    tallyreset(&rec->tally);
    fbstoppoint();
}

long long solostart(long long total) {
    long long start = tickms();
    run->startms = start;
    run->started = true;
    tallies.resize(std::min(run->threads, static_cast<int>(tallies.size())));
    fbwatchrun(std::move(tallies), total, start);
    tallies.clear();
    return start;
}

int soloend(int code, double elapsed) {
    return soloreport(nullptr, code, elapsed) ? code : 1;
}
