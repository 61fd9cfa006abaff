// txclash's runner: command line, usage text, summary, thread table, start, wait and timing.
#include "audit.h"
#include "cli.h"
#include "platform.h"
#include "report.h"
#include "stop.h"
#include "txclash.h"

#include <climits>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

static const char txclashtpb[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_write,
                                  isc_tpb_wait};

static void fatalreport(const char* label);
static void interruptedreport();

const FbProgram txclashprogram = {
    .tpb = txclashtpb,
    .tpblen = sizeof txclashtpb,
    .fatalform = FatalWithStatus,
    .releaseemptysqlda = false,
    .isolation = "snapshot",
    .choosesisolation = true,
    .tallies = true,
    .fatalreport = fatalreport,
    .choosesapi = false,
    .interruptedreport = interruptedreport,
};

static const char prefix[] = "txclash";

bool readcount(const char* s, int* value) {
    if (*s == '\0')
        return false;
    long long v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            v = INT_MAX;
    }
    *value = static_cast<int>(v);
    return true;
}

static bool alldigits(const char* s) {
    int ignored;
    return readcount(s, &ignored);
}

// What an argument in a case-name position is; *number is set for ParseOk and ParseRange.
static ParseOutcome nameform(const char* a, int* number) {
    const size_t n = sizeof prefix - 1;
    if (strncmp(a, prefix, n) == 0 && alldigits(a + n)) {
        if (a[n] == '0' && a[n + 1] != '\0')
            return ParseZeroPadded;
        readcount(a + n, number);
        return *number >= 1 && *number <= maxcase ? ParseOk : ParseRange;
    }
    if (strncasecmp(a, prefix, n) == 0 && alldigits(a + n))
        return ParseUpperCase;
    return ParseNotName;
}

ParseOutcome parsecmdline(int argc, char** argv, RunPlan* plan) {
    memset(plan, 0, sizeof *plan);
    if (argc < 3)
        return ParseUsage;
    const int last = argc - 1;
    plan->dbpath = argv[last];
    int i = 1;
    for (; i < last; i += 2) {
        int number = 0;
        plan->badarg = argv[i];
        ParseOutcome form = nameform(argv[i], &number);
        if (form != ParseOk)
            return form;
        if (casetable[number].body == nullptr) {
            plan->forcase = argv[i];
            return ParseNoBody;
        }
        if (i + 1 == last) {
            // "txclash1 1": the count is there, the database was forgotten.
            if (alldigits(argv[last])) {
                plan->badarg = argv[last];
                plan->forcase = argv[i];
                return ParseNoDatabase;
            }
            return ParseNoCount;
        }
        int count = 0;
        if (!readcount(argv[i + 1], &count)) {
            plan->badarg = argv[i + 1];
            plan->forcase = argv[i];
            return ParseBadCount;
        }
        plan->counts[number] = count;
        plan->named[number] = true;
    }
    // The last argument names a case only when it is exactly a case name.
    int number = 0;
    ParseOutcome form = nameform(argv[last], &number);
    if (form == ParseOk || form == ParseRange) {
        plan->badarg = argv[last];
        return form == ParseOk ? ParseNoCount : ParseRange;
    }
    plan->badarg = nullptr;
    for (int c = 1; c <= maxcase; c++)
        plan->total += plan->counts[c];
    return ParseOk;
}

static void printusage(const char* prog) {
    printf("Usage:\t%s txclash[1-%d] #threads ... <db.fdb>\n\n", prog, maxcase);
    for (int c = 1; c <= maxcase; c++)
        if (casetable[c].usage)
            printf("%s", casetable[c].usage);
    printf("---\n");
    printf("\n");
    printf("Example usage:\n");
    printf("\t%s txclash1 1 txclash2 1 tc.fdb\n", prog);
}

static void printsummary(const RunPlan* plan) {
    printf("Testcase #Threads #Iterations\n");
    printf("-------- -------- -----------\n");
    for (int c = 1; c <= maxcase; c++)
        printf("TXCLASH%-2d      %3d        %4d\n", c, plan->counts[c], caseiterations);
    printf("-----------------------------\n");
    printf("Total # of threads: %lld\n", plan->total);
}

static ThreadParams threads[maxthreads];

// What the run report needs besides the records; set by the main thread before any worker starts.
struct RunState {
    RunPlan plan;
    int filled;         // records in use
    bool started;       // the workers are starting: their tallies belong to the run
    long long start;    // tick of the first start
    ThreadParams audit; // the audit's record
    // The audit's failures, counted for the first case of the family named.
    long long auditbroken[maxcase + 1];
};
static RunState run;

// The report's entries: one per case named, in case order, summed over its threads.
static int reportentries(ReportEntry* entries, bool complete) {
    int n = 0;
    for (int c = 1; c <= maxcase; c++) {
        if (!run.plan.named[c])
            continue;
        ReportEntry* e = &entries[n++];
        *e = ReportEntry();
        snprintf(e->name, sizeof e->name, "%s%d", prefix, c);
        e->threads = run.plan.counts[c];
        for (int k = 0; run.started && k < run.filled; k++)
            if (threads[k].testcase == c)
                tallyadd(&e->sum, &threads[k].tally);
        if (complete)
            e->sum.broken += run.auditbroken[c];
    }
    return n;
}

static bool report(const char* fatallabel, int exitcode, double elapsed,
                   const char* refused = nullptr, bool untested = false) {
    static ReportEntry entries[maxcase];
    RunReport r = {};
    r.program = prefix;
    r.database = run.plan.dbpath;
    r.threads = static_cast<int>(run.plan.total);
    r.iterationsperthread = caseiterations;
    r.interrupted = fatallabel ? nullptr : fbsignalname(fbstopsignal());
    r.complete = fatallabel == nullptr && refused == nullptr && r.interrupted == nullptr;
    r.fatallabel = fatallabel;
    r.refused = refused;
    r.exitcode = exitcode;
    r.elapsed = elapsed;
    r.started = run.started;
    r.startms = run.start;
    r.entries = entries;
    r.nentries = reportentries(entries, r.complete);
    r.untested = untested;
    if (r.interrupted)
        printinterrupted(&r);
    return writereport(&r);
}

static void fatalreport(const char* label) {
    // Only a run of the runner has a report; the companion tools share this program data.
    if (run.plan.dbpath)
        report(label, fbfatalcode(), -1);
}

// A run refused before its work: the report describes it, with the line printed last.
static int refused() {
    report(nullptr, 1, -1, fbrefusal() ? fbrefusal() : "refused");
    return 1;
}

// An argument as a message shows it: its first bytes, marked when cut.
static const char* shown(const char* arg, char* buf, size_t size) {
    const size_t keep = 64;
    if (strlen(arg) <= keep)
        snprintf(buf, size, "%s", arg);
    else
        snprintf(buf, size, "%.*s...", static_cast<int>(keep), arg);
    return buf;
}

// Prints why the command line was refused.
static void refusecmdline(ParseOutcome o, const RunPlan* plan) {
    char arg[80], lower[80], forcase[80];
    const char* a = plan->badarg ? shown(plan->badarg, arg, sizeof arg) : "";
    switch (o) {
    case ParseOk:
    case ParseUsage:
        break;
    case ParseNotName:
        fbrefuse("Error:\t\"%s\" is not a case name: expected txclash followed by a case number, "
                 "txclash1 to txclash%d.",
                 a, maxcase);
        break;
    case ParseUpperCase:
        shown(plan->badarg, lower, sizeof lower);
        for (char* c = lower; *c; c++)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
        fbrefuse("Error:\t\"%s\" is not a case name: case names are lower case (%s).", a, lower);
        break;
    case ParseZeroPadded: {
        const char* digits = plan->badarg + sizeof prefix - 1;
        while (digits[0] == '0' && digits[1] != '\0')
            digits++;
        fbrefuse("Error:\t\"%s\" is not a case name: case numbers have no leading zeros "
                 "(%s%s).",
                 a, prefix, shown(digits, forcase, sizeof forcase));
        break;
    }
    case ParseRange:
        fbrefuse("Valid range for test cases is between 1 and %d.", maxcase);
        break;
    case ParseNoBody:
        fbrefuse("Invalid test case #%s: there is no such case; %s --list lists the cases.",
                 plan->forcase + sizeof prefix - 1, prefix);
        break;
    case ParseNoCount:
        fbrefuse("Error:\tNo thread count follows %s.", a);
        break;
    case ParseNoDatabase:
        fbrefuse("Error:\tNo database path follows the thread count %s of %s: the last argument "
                 "is the database.",
                 a, shown(plan->forcase, forcase, sizeof forcase));
        break;
    case ParseBadCount:
        fbrefuse("Error:\t\"%s\" is not a thread count for %s: expected a whole number in "
                 "decimal digits.",
                 a, shown(plan->forcase, forcase, sizeof forcase));
        break;
    }
}

// Looks up what the named cases need before anything is prepared; false after the refusal line.
static bool preconditionsmet(const RunPlan* plan, ThreadParams* rec) {
    CaseHandles h;
    XSQLDA* sqlda = nullptr;
    bool open = false, met = true;
    for (int i = 0; i < npreconditions; i++) {
        const Precondition& p = preconditions[i];
        if (!plan->named[p.first] && !plan->named[p.second])
            continue;
        if (!open)
            readopen(rec, plan->dbpath, &h);
        open = true;
        int32_t found = 0;
        StatusVector fetchstatus;
        if (readvalue(rec, &h, p.count, &sqlda, fetchstatus, &found, p.count) != 100)
            fatalwith(rec, fetchstatus, "fetch");
        if (found == 0) {
            fbrefuse("Error:\t%s%d/%d need the %s, which the database lacks; prepare the database "
                     "with %s first.",
                     prefix, p.first, p.second, p.what, p.maker);
            met = false;
            break;
        }
    }
    fbfreesqlda(rec, &sqlda);
    if (open)
        readclose(rec, &h);
    return met;
}

static void interruptedreport() {
    // Only a run of the runner has a report; the companion tools share this program data.
    if (run.plan.dbpath)
        report(nullptr, 128 + fbstopsignal(), -1);
}


static int threadroutine(ThreadParams* rec) {
    int c = rec->testcase;
    if (c < 1 || c > maxcase || casetable[c].body == nullptr) {
        printf("Invalid test case #%d\n", c);
        char label[32];
        snprintf(label, sizeof label, "Invalid test case #%d", c);
        fbendfatal(label);
    }
    casetable[c].body(rec);
    rec->tally.endms.store(tickms(), std::memory_order_relaxed);
    rec->done.store(1, std::memory_order_release);
    return 0;
}

static bool named(const FamilyRow& f) {
    return run.plan.named[f.first] || run.plan.named[f.second];
}

static bool active(const FamilyRow& f) {
    return run.plan.counts[f.first] > 0 || (f.second != f.first && run.plan.counts[f.second] > 0);
}

static void familylabel(const FamilyRow& f, char* buf, size_t size) {
    if (f.first == f.second)
        snprintf(buf, size, "case %d", f.first);
    else
        snprintf(buf, size, "cases %d/%d", f.first, f.second);
}

// What the audits read of the run: its thread counts and, after the run, the sums over each
// case's threads.
static void auditfigures(AuditRun* a) {
    for (int c = 1; c <= maxcase; c++)
        a->threads[c] = run.plan.counts[c];
    for (int k = 0; !a->before && k < run.filled; k++) {
        const ThreadParams& t = threads[k];
        a->committed[t.testcase] += t.tally.committed.load(std::memory_order_relaxed);
        for (int s = 0; s < ledgerslots; s++)
            a->ledger[t.testcase][s] += t.ledger[s].load(std::memory_order_relaxed);
    }
}

// The families with threads other than f, for the audit of f's tables, and what the
// initialisers after f's prepare.
static void auditwriters(AuditRun* a, const FamilyRow& f) {
    a->nothers = 0;
    a->preparedlater = 0;
    for (const FamilyRow* o = &f + 1; o < familytable + nfamilies; o++)
        if (named(*o))
            a->preparedlater |= o->prepares;
    for (int i = 0; i < nfamilies; i++) {
        const FamilyRow& o = familytable[i];
        if (o.first == f.first || !active(o))
            continue;
        AuditWriter* w = &a->others[a->nothers++];
        familylabel(o, w->label, sizeof w->label);
        w->writes = o.writes;
    }
}

// The engine's major version, which the level's promises depend on.
static void readengine(AuditRun* a) {
    static const char sql[] =
        "select cast(substring(rdb$get_context('SYSTEM', 'ENGINE_VERSION') from 1 for "
        "position('.' in rdb$get_context('SYSTEM', 'ENGINE_VERSION')) - 1) as integer) "
        "from rdb$database";
    int32_t major = 0;
    StatusVector fetchstatus;
    if (readvalue(a->rec, &a->h, sql, &a->sqlda, fetchstatus, &major, "engine version") != 100)
        fatalwith(a->rec, fetchstatus, "fetch");
    verdictengine(major);
}

// The iterations of each family's threads that met a refusal their design does not provoke;
// each such family gets a line on standard error. True when some family with threads had no
// iteration that ended as its design allows: the run tested nothing there.
static bool untestedfamilies() {
    bool none = false;
    for (int i = 0; i < nfamilies; i++) {
        const FamilyRow& f = familytable[i];
        if (!active(f))
            continue;
        Unprovoked u = {};
        if (f.first == f.second)
            snprintf(u.family, sizeof u.family, "%d", f.first);
        else
            snprintf(u.family, sizeof u.family, "%d/%d", f.first, f.second);
        for (int k = 0; k < run.filled; k++) {
            const ThreadParams& t = threads[k];
            if (t.testcase != f.first && t.testcase != f.second)
                continue;
            u.iterations += t.tally.iterations.load(std::memory_order_relaxed);
            u.untested += t.untested;
            for (int c = 0; c < unprovokedcodeslots && t.untestedcode[c] != 0; c++)
                for (int d = 0; d < unprovokedcodeslots; d++)
                    if (u.code[d] == 0 || u.code[d] == t.untestedcode[c]) {
                        u.code[d] = t.untestedcode[c];
                        u.codecount[d] += t.untestedcount[c];
                        break;
                    }
        }
        if (u.untested == 0)
            continue;
        unprovokedrecord(&u);
        char label[24], codes[96] = "";
        familylabel(f, label, sizeof label);
        for (int d = 0; d < unprovokedcodeslots && u.code[d] != 0; d++) {
            size_t used = strlen(codes);
            snprintf(codes + used, sizeof codes - used, "%s%ld", d ? ", " : "",
                     static_cast<long>(u.code[d]));
        }
        bool all = u.untested == u.iterations;
        fprintf(stderr,
                "txclash: %s: %lld of %lld iterations failed with a refusal their design does not "
                "provoke (GDS %s)%s\n",
                label, u.untested, u.iterations, codes, all ? ": they tested nothing" : "");
        none = none || all;
    }
    return none;
}

// Runs the audit of every family named, on one attachment: before the threads start, to take
// the baselines, and after they have ended, to compare.
static void runaudits(bool before) {
    bool any = false;
    for (int i = 0; i < nfamilies; i++)
        any = any || named(familytable[i]);
    if (!any)
        return;
    // Families whose baseline could not be read, and the first query that failed.
    static struct {
        bool unaudited;
        char failedsql[audittextsize];
    } baseline[maxfamilies];
    static AuditRun a;
    memset(&a, 0, sizeof a);
    a.rec = &run.audit;
    a.before = before;
    auditfigures(&a);
    readopen(a.rec, run.plan.dbpath, &a.h);
    if (before)
        readengine(&a);
    for (int i = 0; i < nfamilies; i++) {
        const FamilyRow& f = familytable[i];
        if (!named(f))
            continue;
        a.first = f.first;
        a.second = f.second;
        if (f.first == f.second)
            snprintf(a.family, sizeof a.family, "%d", f.first);
        else
            snprintf(a.family, sizeof a.family, "%d/%d", f.first, f.second);
        familylabel(f, a.label, sizeof a.label);
        auditwriters(&a, f);
        run.audit.testcase = run.plan.named[f.first] ? f.first : f.second;
        a.kind = FindEndState;
        long long brokenbefore = run.audit.tally.broken.load(std::memory_order_relaxed);
        if (!before && baseline[i].unaudited) {
            char why[audittextsize];
            snprintf(why, sizeof why, "could not be read before the threads: %s",
                     baseline[i].failedsql);
            auditskipped(&a, "end state", why);
            continue;
        }
        f.audit(&a);
        if (before && a.failed) {
            baseline[i].unaudited = true;
            snprintf(baseline[i].failedsql, sizeof baseline[i].failedsql, "%s", a.failedsql);
            a.disabled = true;
            f.audit(&a);
            a.failed = a.disabled = false;
        }
        run.auditbroken[run.audit.testcase] +=
            run.audit.tally.broken.load(std::memory_order_relaxed) - brokenbefore;
    }
    fbfreesqlda(a.rec, &a.sqlda);
    readclose(a.rec, &a.h);
    if (!before)
        auditsummary();
}

int runtxclash(int argc, char** argv) {
    int standard = fbstandardoptions(argc, argv, printusage);
    if (standard >= 0)
        return standard;
    int listed = 0;
    if (listrequest(argc, argv, &listed))
        return listed;
    RunPlan& plan = run.plan;
    if (const char* option = fboptionamong(argc, argv, 1)) {
        fbrefuseoption(argv[0], option);
        return refused();
    }
    ParseOutcome parsed = parsecmdline(argc, argv, &plan);
    if (parsed != ParseOk) {
        // The report of a refused command line names no case: none was read in full.
        memset(plan.named, 0, sizeof plan.named);
        plan.total = 0;
        if (parsed != ParseUsage) {
            refusecmdline(parsed, &plan);
            return refused();
        }
        printusage(argv[0]);
        char line[256];
        snprintf(line, sizeof line, "Usage:\t%.200s txclash[1-%d] #threads ... <db.fdb>", argv[0],
                 maxcase);
        report(nullptr, 1, -1, line);
        return 1;
    }
    if (!fbchecksettings() || !reportwritable())
        return refused();
    fbstoppoint();
    if (plan.total == 0)
        fprintf(stderr, "Warning:\tevery thread count is 0: the tables are prepared, no worker "
                        "will run.\n");

    // Refused before the summary, which would show counts that will not run.
    if (plan.total > maxthreads) {
        fbrefuse("ERROR: No more than %d threads total may be specified.", maxthreads);
        return refused();
    }
    printsummary(&plan);

    int filled = 0;
    for (int c = 1; c <= maxcase; c++)
        for (int k = 0; k < plan.counts[c]; k++) {
            threads[filled].testcase = c;
            threads[filled].iterations = caseiterations;
            threads[filled].provoked = casetable[c].provoked;
            filled++;
        }
    run.filled = filled;
    printf("%d threads initialized\n", filled);
    if (!preconditionsmet(&plan, &threads[0]))
        return refused();

    for (int i = 0; i < nfamilies; i++) {
        const FamilyRow& f = familytable[i];
        if (!named(f))
            continue;
        fbstoppoint();
        if (f.banner)
            printf("%s", f.banner);
        if (f.init)
            f.init(plan.dbpath, &threads[0]);
        if (f.show)
            f.show(plan.dbpath, &threads[0]);
    }

    fbstoppoint();
    runaudits(true);
    fbstoppoint();
    // The initialisers counted into the first record; the run's tallies start here.
    for (int k = 0; k < filled; k++)
        tallyreset(&threads[k].tally);
    long long start = tickms();
    run.start = start;
    run.started = true;
    fbwatchrun(talliesof(threads, filled), plan.total * caseiterations, start);
    for (int k = 0; k < filled; k++) {
        threads[k].threadnum = k;
        threads[k].dbpath = plan.dbpath;
        threads[k].done.store(0, std::memory_order_relaxed);
        startworker(threadroutine, &threads[k], k);
    }
    printf("\nStarted %d threads ...\n", filled);

    for (int k = 0; k < filled; k++)
        waitfordone(threads[k].done);
    fbstoppoint();
    long long end = tickms();
    printf("The tests took %f seconds to complete.\n\n", (end - start) / 1000.0);

    // An interrupted run's tables are not the work of complete iterations: no audit.
    runaudits(false);
    fbstoppoint();
    bool untested = untestedfamilies() || plan.total == 0;
    int code = verdictexit(completeverdict(untested), 0);
    // A run asked for a report that it cannot give has not done what it was asked.
    if (!report(nullptr, code, (end - start) / 1000.0, nullptr, untested))
        return 1;
    return code;
}
