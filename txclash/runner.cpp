// txclash's runner: command line, usage text, summary, thread table, start, wait and timing.
#include "audit.h"
#include "platform.h"
#include "report.h"
#include "txclash.h"

#include <climits>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

static const char txclashtpb[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_write,
                                  isc_tpb_wait};

static_assert(offsetof(ThreadParams, status) == 0, "the layer reads status at the start");
static_assert(std::is_standard_layout<ThreadParams>::value, "the layer reads the record by offset");

static void fatalreport(const char* label);

const FbProgram fbprogram = {txclashtpb,
                             sizeof txclashtpb,
                             FatalWithStatus,
                             false,
                             offsetof(ThreadParams, threadnum),
                             0,
                             "snapshot",
                             true,
                             offsetof(ThreadParams, tally),
                             fatalreport,
                             false};

// One row per case number: its usage line and its body (null: the case has no body).
struct CaseRow {
    const char* usage;
    CaseBody body;
};

static const CaseRow casetable[maxcase + 1] = {
    {nullptr, nullptr},
    {"txclash1 - testTransactionsSerializableSelectUpdateWithArithmetic()\n", txclash1},
    {"txclash2 - paired with txclash1.\n", txclash2},
    {"txclash3 - testTransactionSerializabilityDeadlockManagement()\n", txclash3},
    {"txclash4 - paired with txclash3.\n", txclash4},
    {"txclash5 - serializablePhantomRead()\n", txclash5},
    {"txclash6 - paired with txclash5.\n", txclash6},
    {"txclash7 - transactionRollbackSerialization().\n", txclash7},
    {"txclash8 - paired with txclash7.\n", txclash8},
    {"txclash9 - generator/timestamp test w prepared statement.\n", txclash9},
    {nullptr, nullptr},
    {"txclash11 - testTransactionSerializabilityReadDeleteInsert().\n", txclash11},
    {"txclash12 - paired with txclash11.\n", txclash12},
    {"txclash13 - testTransactionSerializabilityTwinsProblem().\n", txclash13},
    {"txclash14 - paired with txclash13.\n", txclash14},
    {"txclash15 - testTransactionsSerializableAssignSequentialKey().\n", txclash15},
    {"txclash16 - paired with txclash15.\n", txclash16},
    {"txclash17 - gen_id() test.\n", txclash17},
    {"txclash18 - paired with txclash17.\n", txclash18},
    {"txclash19 - update table forces index to be rebuilt.\n", txclash19},
    {nullptr, nullptr},
    {"txclash21 - client-java.testLockTable part 1.\n", txclash21},
    {"txclash22 - client-java.testLockTable part 2.\n", txclash22},
};

// The families whose tables the main thread prepares, in the order it prepares them, with the
// tables their threads commit changes to and the audit of their end state.
struct FamilyRow {
    int first, second; // its case numbers (second == first for a single case)
    const char* banner;
    InitFn init;
    InitFn show; // run after init, or null
    unsigned writes;
    AuditFn audit;
};

static const FamilyRow familytable[] = {
    {1, 2, "initializing tables for txclash1/2\n", init1or2, nullptr, TabTTDollars, audit1or2},
    {3, 4, "Initial values for tables AA/BB\nExpecting anum to be 1 and bnum to be 100\n", init3or4,
     showinitvalues, TabAA | TabBB, audit3or4},
    {5, 6, "initializing tables for txclash5/6\n", init5or6, nullptr, TabAA, audit5or6},
    // Every change of cases 7 and 8 is rolled back.
    {7, 8, "initializing tables for txclash7/8\n", init7or8, nullptr, 0, audit7or8},
    {9, 9, "initializing tables for txclash9\n", init9, nullptr, TabTestBlob, audit9},
    {11, 12, "initializing tables for txclash11/12\n", init11or12, nullptr, TabAA | TabBB,
     audit11or12},
    {13, 14, "initializing tables for txclash13/14\n", init13or14, nullptr, TabTTT, audit13or14},
    {15, 16, "initializing tables for txclash15/16\n", init15or16, nullptr, TabTT, audit15or16},
    // No initialiser: the database brings fsk_alert (prep17or18).
    {17, 18, nullptr, nullptr, nullptr, TabFskAlert, audit17or18},
    {19, 19, "initializing tables for txclash19\n", init19, nullptr, TabTable19, audit19},
    {21, 22, "initializing tables for txclash21/22\n", init21or22, nullptr, TabTestLock,
     audit21or22},
};

static const char prefix[] = "txclash";

int atoilike(const char* s) {
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++) {
        v = v * 10 + (*s - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

ParseOutcome parsecmdline(int argc, char** argv, RunPlan* plan) {
    memset(plan, 0, sizeof *plan);
    if (argc < 3)
        return ParseUsage;
    plan->dbpath = argv[argc - 1];
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], prefix, sizeof prefix - 1) != 0)
            continue;
        int number = atoilike(argv[i] + sizeof prefix - 1);
        plan->badarg = argv[i];
        if (number < 1 || number > maxcase)
            return ParseRange;
        if (i == argc - 1)
            return ParseNoCount;
        int count = atoilike(argv[i + 1]);
        if (count < 0) {
            plan->badarg = argv[i + 1];
            return ParseNegative;
        }
        plan->counts[number] = count;
        plan->named[number] = true;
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

static bool report(const char* fatallabel, int exitcode, double elapsed) {
    static ReportEntry entries[maxcase];
    RunReport r;
    r.program = prefix;
    r.database = run.plan.dbpath;
    r.threads = static_cast<int>(run.plan.total);
    r.iterationsperthread = caseiterations;
    r.complete = fatallabel == nullptr;
    r.fatallabel = fatallabel;
    r.exitcode = exitcode;
    r.elapsed = elapsed;
    r.started = run.started;
    r.startms = run.start;
    r.entries = entries;
    r.nentries = reportentries(entries, r.complete);
    return writereport(&r);
}

static void fatalreport(const char* label) {
    // Only a run of the runner has a report; the companion tools share this program data.
    if (run.plan.dbpath)
        report(label, 1, -1);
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

void auditskipped(AuditRun* a, const char* what, const char* why) {
    printf("audit: %s: %s skipped: %s\n", a->label, what, why);
    auditskiprecord(a->family, what, why);
}

bool audittable(AuditRun* a, unsigned table, const char* what) {
    if (a->disabled)
        return false;
    char others[80] = "";
    int n = 0;
    for (const FamilyRow& f : familytable) {
        if (f.first == a->first || !active(f) || (f.writes & table) == 0)
            continue;
        char label[24];
        familylabel(f, label, sizeof label);
        size_t used = strlen(others);
        snprintf(others + used, sizeof others - used, "%s%s", n ? " and " : "", label);
        n++;
    }
    if (n == 0)
        return true;
    if (!a->before) {
        char why[audittextsize];
        snprintf(why, sizeof why, "also written by %s", others);
        auditskipped(a, what, why);
    }
    return false;
}

long long casecommitted(int c) {
    long long sum = 0;
    for (int k = 0; k < run.filled; k++)
        if (threads[k].testcase == c)
            sum += threads[k].tally.committed.load(std::memory_order_relaxed);
    return sum;
}

long long caseledger(int c, int slot) {
    long long sum = 0;
    for (int k = 0; k < run.filled; k++)
        if (threads[k].testcase == c)
            sum += threads[k].ledger[slot].load(std::memory_order_relaxed);
    return sum;
}

int casethreads(int c) {
    return run.plan.counts[c];
}

// Runs the audit of every family named, on one attachment: before the threads start, to take
// the baselines, and after they have ended, to compare.
static void runaudits(bool before) {
    bool any = false;
    for (const FamilyRow& f : familytable)
        any = any || named(f);
    if (!any)
        return;
    // Families whose baseline could not be read, and the first query that failed.
    static bool unaudited[sizeof familytable / sizeof familytable[0]];
    static char failedsql[sizeof familytable / sizeof familytable[0]][audittextsize];
    AuditRun a;
    memset(&a, 0, sizeof a);
    a.rec = &run.audit;
    a.before = before;
    readopen(a.rec, run.plan.dbpath, &a.h);
    for (const FamilyRow& f : familytable) {
        if (!named(f))
            continue;
        size_t i = &f - familytable;
        a.first = f.first;
        a.second = f.second;
        if (f.first == f.second)
            snprintf(a.family, sizeof a.family, "%d", f.first);
        else
            snprintf(a.family, sizeof a.family, "%d/%d", f.first, f.second);
        familylabel(f, a.label, sizeof a.label);
        run.audit.testcase = run.plan.named[f.first] ? f.first : f.second;
        long long brokenbefore = run.audit.tally.broken.load(std::memory_order_relaxed);
        if (!before && unaudited[i]) {
            char why[audittextsize];
            snprintf(why, sizeof why, "could not be read before the threads: %s", failedsql[i]);
            auditskipped(&a, "end state", why);
            continue;
        }
        f.audit(&a);
        if (before && a.failed) {
            unaudited[i] = true;
            snprintf(failedsql[i], sizeof failedsql[i], "%s", a.failedsql);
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
    RunPlan& plan = run.plan;
    switch (parsecmdline(argc, argv, &plan)) {
    case ParseUsage:
        printusage(argv[0]);
        return 1;
    case ParseRange:
        printf("Valid range for test cases is between 1 and %d.\n", maxcase);
        return 1;
    case ParseNoCount:
        printf("Error:\tNo thread count follows %s.\n", plan.badarg);
        return 1;
    case ParseNegative:
        printf("Error:\tInvalid number of threads specified %s\n", plan.badarg);
        return 1;
    case ParseOk:
        break;
    }
    if (!fbchecksettings())
        return 1;

    printsummary(&plan);
    if (plan.total > maxthreads) {
        printf("ERROR: No more than %d threads total may be specified.\n", maxthreads);
        return 1;
    }

    int filled = 0;
    for (int c = 1; c <= maxcase; c++)
        for (int k = 0; k < plan.counts[c]; k++) {
            threads[filled].testcase = c;
            threads[filled].iterations = caseiterations;
            filled++;
        }
    run.filled = filled;
    printf("%d threads initialized\n", filled);

    for (const FamilyRow& f : familytable) {
        if (!plan.named[f.first] && !plan.named[f.second])
            continue;
        if (f.banner)
            printf("%s", f.banner);
        if (f.init)
            f.init(plan.dbpath, &threads[0]);
        if (f.show)
            f.show(plan.dbpath, &threads[0]);
    }

    runaudits(true);
    // The initialisers counted into the first record; the run's tallies start here.
    for (int k = 0; k < filled; k++)
        tallyreset(&threads[k].tally);
    long long start = tickms();
    run.start = start;
    run.started = true;
    for (int k = 0; k < filled; k++) {
        threads[k].threadnum = k;
        threads[k].dbpath = plan.dbpath;
        threads[k].done.store(0, std::memory_order_relaxed);
        startworker(threadroutine, &threads[k], k);
    }
    printf("\nStarted %d threads ...\n", filled);

    for (int k = 0; k < filled; k++)
        waitfordone(threads[k].done);
    long long end = tickms();
    printf("The tests took %f seconds to complete.\n\n", (end - start) / 1000.0);

    runaudits(false);
    int code = brokencount() > 0 ? 2 : 0;
    // A run asked for a report that it cannot give has not done what it was asked.
    if (!report(nullptr, code, (end - start) / 1000.0))
        return 1;
    return code;
}
