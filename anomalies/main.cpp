// anomalies: measures which isolation anomaly each transaction isolation level of the Firebird
// server prevents, with short scheduled histories judged from what really happened (the order
// the steps ran in and the versions each read saw), and compares the table with the measured
// expectations of the version, wait mode and read-consistency setting that answered.
#include "anomalies.h"
#include "cli.h"
#include "fbwrap.h"
#include "platform.h"
#include "report.h"
#include "run.h"
#include "stop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

// The main connection prepares tables and reads end states in read-committed transactions
// that wait 30 s at most for a lock.
static const char maintpb[] = {isc_tpb_version3,
                               isc_tpb_read_committed,
                               isc_tpb_rec_version,
                               isc_tpb_write,
                               isc_tpb_wait,
                               isc_tpb_lock_timeout,
                               4,
                               30,
                               0,
                               0,
                               0};

static void fatalreport(const char* label);
static void interruptedreport();

static const FbProgram program = {
    .tpb = maintpb,
    .tpblen = sizeof maintpb,
    .fatalform = FatalWithStatus,
    .releaseemptysqlda = false,
    .isolation = "read_committed",
    .choosesisolation = false,
    .tallies = false,
    .fatalreport = fatalreport,
    .choosesapi = false,
    .interruptedreport = interruptedreport,
    .progresstext = true, // tests and steps, not iterations
};

// The settings of the run.
struct Settings {
    RunSettings run;
    bool transcript;
    const char* expectedpath;
    bool levelchosen[maxlevels];
    bool anylevel;
    bool testchosen[maxtests];
    bool anytest;
};
static Settings settings;

// One cell: its attempts, the last of which decided it.
struct Cell {
    const AnomalyTest* test;
    const Level* level;
    TestRun* attempt[maxattempts];
    int nattempts;
    Verdict verdict;
    bool judged;
};
static TestRun attempts[maxruns];
static int nattemptsall = 0;
static Cell cells[maxtests * maxlevels];
static int ncells = 0;
static int plannedcells = 0;
static long long stepsrun = 0; // steps of the attempts that have ended, for the progress lines
static int cellsdone = 0;
static long long startms = 0; // when the first cell started

static char engineversion[300] = ""; // a VARCHAR(255) and its end
static bool haveconsistency = false;
static int readconsistencyvalue = 0;
static char expectationsfile[1024] = "";
static Expectations expectations;
static bool haveexpectations = false;
static int exitcode = 0;
static char verdictdetail[1200] = ""; // what the verdict line says of a complete run

// The step's SQL as the tests write it, with the table called test.
static void showsql(const Step* s, char* buf, size_t size) {
    if (s->kind == StepCommit)
        snprintf(buf, size, "commit");
    else if (s->kind == StepRollback)
        snprintf(buf, size, "rollback");
    else if (s->kind == StepBegin)
        snprintf(buf, size, "start");
    else
        snprintf(buf, size, s->sql, "test", "test", "test", "test");
}

// A writer's number as the test names it: T1..T3 for its transactions, T0 for the table's rows.
static std::string txnname(int k) {
    char buf[16];
    snprintf(buf, sizeof buf, "T%d", k + 1);
    return buf;
}

static std::string writername(const TestRecord* r, long long writer) {
    for (int k = 0; k < maxtxns; k++)
        if (r->txns[k].started && r->txns[k].number == writer)
            return txnname(k);
    return "T0";
}

static std::string rowstext(const TestRecord* r, const Row* rows, int n) {
    if (n == 0)
        return "no rows";
    std::string s;
    for (int i = 0; i < n && i < maxrows; i++)
        s += (i ? " (" : "(") + std::to_string(rows[i].id) + ", " + std::to_string(rows[i].value) +
             " by " + writername(r, rows[i].writer) + ")";
    return s;
}

static std::string outcometext(const TestRun* run, int i) {
    if (!stepfinished(run, i))
        return run->posted.load() > i ? "not finished" : "not run";
    const Step* step = &run->test->steps[i];
    const StepRecord* s = &run->record.steps[i];
    std::string out = overtaken(run->test, &run->record, i) ? "blocked, then " : "";
    if (s->skipped)
        return out + "skipped (the transaction was rolled back)";
    if (s->refused) {
        if (s->kind == RefusedOther)
            return out + "error: " + s->message;
        return out + refusaltext(s);
    }
    if (step->kind == StepRead)
        return out + rowstext(&run->record, s->rows, s->nrows);
    if (step->kind == StepWrite)
        return out + std::to_string(s->affected) + (s->affected == 1 ? " row" : " rows") +
               (s->nrows ? "; then " + rowstext(&run->record, s->rows, s->nrows) : "");
    return out + "ok";
}

// The steps in the order they started, with their times from the first start.
static void printtranscript(const Cell* c, const TestRun* run, const Verdict* v) {
    const AnomalyTest* t = run->test;
    const TestRecord* r = &run->record;
    printf("%s at %s, attempt %d:\n", t->name, run->level->name, c->nattempts);
    printf("  transactions:");
    for (int k = 0; k < maxtxns; k++)
        if (r->txns[k].started)
            printf(" T%d = %lld", k + 1, r->txns[k].number);
    printf("\n");
    int order[maxsteps];
    int n = 0;
    long long first = -1;
    for (int i = 0; i < t->nsteps; i++)
        if (stepfinished(run, i) && r->steps[i].ran) {
            order[n++] = i;
            if (first < 0 || r->steps[i].startms < first)
                first = r->steps[i].startms;
        }
    for (int a = 1; a < n; a++)
        for (int b = a; b > 0 && r->steps[order[b]].startseq < r->steps[order[b - 1]].startseq; b--)
            std::swap(order[b], order[b - 1]);
    char sql[1024];
    for (int k = 0; k < n; k++) {
        int i = order[k];
        showsql(&t->steps[i], sql, sizeof sql);
        printf("  %lld-%lld ms %s: %s: %s\n", r->steps[i].startms - first,
               r->steps[i].endms - first, t->steps[i].label, sql, outcometext(run, i).c_str());
    }
    for (int i = 0; i < t->nsteps; i++)
        if (!stepfinished(run, i) || !r->steps[i].ran)
            printf("  %s: %s\n", t->steps[i].label, outcometext(run, i).c_str());
    if (r->haveend)
        printf("  end state: %s\n", rowstext(r, r->end, r->nend).c_str());
    char cell[cellsize];
    celltext(v, cell, sizeof cell);
    printf("  result: %s\n\n", cell);
}

static Verdict judgeattempt(const TestRun* run) {
    Verdict v;
    if (run->error) {
        v.result = ResultError;
        snprintf(v.how, sizeof v.how, "%s", run->errortext);
        return v;
    }
    Mode m = levelmode(run->level, settings.run.nowait, haveconsistency && readconsistencyvalue);
    return judge(run->test, &run->record, &m);
}

using json = nlohmann::ordered_json;

static const char* const kindnames[] = {"begin", "read", "write", "commit", "rollback"};

static json rowsjson(const TestRecord* r, const Row* rows, int n) {
    json a = json::array();
    for (int i = 0; i < n && i < maxrows; i++)
        a.push_back({{"id", rows[i].id},
                     {"value", rows[i].value},
                     {"writer", rows[i].writer},
                     {"writer_transaction", writername(r, rows[i].writer)}});
    return a;
}

static json attemptjson(const TestRun* run) {
    const AnomalyTest* t = run->test;
    const TestRecord* r = &run->record;
    json j;
    json txns = json::object();
    for (int k = 0; k < maxtxns; k++)
        if (r->txns[k].started)
            txns[txnname(k)] = r->txns[k].number;
    j["transactions"] = txns;
    json steps = json::array();
    char sql[1024];
    for (int i = 0; i < t->nsteps; i++) {
        const StepRecord* s = &r->steps[i];
        json st;
        st["label"] = t->steps[i].label;
        st["transaction"] = txnname(t->steps[i].txn);
        st["kind"] = kindnames[t->steps[i].kind];
        showsql(&t->steps[i], sql, sizeof sql);
        st["sql"] = sql;
        if (!stepfinished(run, i) || !s->ran) {
            st["outcome"] = run->posted.load() > i ? "not finished" : "not run";
            steps.push_back(st);
            continue;
        }
        st["start_ms"] = s->startms;
        st["end_ms"] = s->endms;
        st["start_seq"] = s->startseq;
        st["end_seq"] = s->endseq;
        st["waited"] = overtaken(t, r, i);
        if (s->skipped) {
            st["outcome"] = "skipped";
        } else if (s->refused) {
            st["outcome"] = "refused";
            st["refusal"] = refusalnames[s->kind];
            st["gds_code"] = s->code;
            st["message"] = s->message;
        } else {
            st["outcome"] = "ok";
            if (t->steps[i].kind == StepRead || t->steps[i].kind == StepWrite)
                st["rows"] = rowsjson(r, s->rows, s->nrows);
            if (t->steps[i].kind == StepWrite)
                st["affected"] = s->affected;
        }
        steps.push_back(st);
    }
    j["steps"] = steps;
    if (r->haveend)
        j["end_state"] = rowsjson(r, r->end, r->nend);
    Verdict v = judgeattempt(run);
    j["result"] = resultnames[v.result];
    j["how"] = v.how;
    return j;
}

static std::string celltextof(const Verdict* v) {
    char cell[cellsize];
    celltext(v, cell, sizeof cell);
    return cell;
}

static json celljson(const Cell* c) {
    json j;
    j["test"] = c->test->name;
    j["level"] = c->level->name;
    j["result"] = resultnames[c->verdict.result];
    j["how"] = c->verdict.how;
    const char* want =
        haveexpectations
            ? expected(&expectations, static_cast<int>(c->test - anomalytests), c->level->name)
            : nullptr;
    // The expected cell split as the measured one is: its result word and its how.
    std::string w = want ? want : "";
    size_t space = w.find(" (");
    j["expected"] = want ? json(w.substr(0, space)) : json();
    j["matches"] = want != nullptr && cellmatches(celltextof(&c->verdict).c_str(), want,
                                                  modelprohibits(c->level->model));
    j["expected_how"] =
        want ? json(space == std::string::npos ? std::string()
                                               : w.substr(space + 2, w.size() - space - 3))
             : json();
    j["attempts"] = json::array();
    for (int a = 0; a < c->nattempts; a++)
        j["attempts"].push_back(attemptjson(c->attempt[a]));
    return j;
}

static const char* refusedline = nullptr;

// A cell that differs from the expectations is broken, an unreliable one leaves the table
// untested, a stuck or failed test is fatal.
static RunVerdict runverdictof(const char* fatal, const char* interrupted) {
    if (refusedline)
        return VerdictRefused;
    if (interrupted)
        return VerdictInterrupted;
    if (fatal)
        return fbserverfault() ? VerdictServerFault : VerdictFatal;
    return exitcode == 2   ? VerdictBroken
           : exitcode == 3 ? VerdictUntested
           : exitcode == 0 ? VerdictPass
                           : VerdictFatal;
}

static bool writejson(const char* fatal) {
    const char* path = reportpath();
    if (!path)
        return true;
    const char* interrupted = fatal ? nullptr : fbsignalname(fbstopsignal());
    json j;
    j["program"] = "anomalies";
    j["database"] = settings.run.database ? json(settings.run.database) : json();
    j["engine_version"] = engineversion[0] ? json(engineversion) : json();
    j["read_consistency"] = haveconsistency ? json(readconsistencyvalue) : json();
    j["mode"] = settings.run.nowait ? "nowait" : "wait";
    j["settle_seconds"] = settings.run.settle;
    j["expectations"] = expectationsfile[0] ? json(expectationsfile) : json();
    j["complete"] = fatal == nullptr && interrupted == nullptr && refusedline == nullptr;
    j["fatal"] = fatal ? json(fatal) : json();
    j["interrupted"] = interrupted ? json(interrupted) : json();
    j["refused"] = refusedline ? json(refusedline) : json();
    j["exit_code"] = fatal         ? fbfatalcode()
                     : interrupted ? 128 + fbstopsignal()
                     : refusedline ? 1
                                   : exitcode;
    j["verdict"] = verdictnames[runverdictof(fatal, interrupted)];
    json results = json::array();
    for (int i = 0; i < ncells; i++)
        if (cells[i].judged)
            results.push_back(celljson(&cells[i]));
    j["results"] = results;
    std::ofstream f(path);
    f << j.dump(2) << "\n";
    f.close();
    if (!f) {
        fprintf(stderr, "Error:\tcould not write the report to %s\n", path);
        return false;
    }
    return true;
}

static void fatalreport(const char* label) {
    writejson(label);
    fbprintverdict(runverdictof(label, nullptr), label);
}

static void interruptedreport() {
    int done = 0;
    for (int i = 0; i < ncells; i++)
        done += cells[i].judged;
    double seconds = fbstopms() > startms ? (fbstopms() - startms) / 1000.0 : 0;
    printf("Interrupted by %s after %.1f s: %d of %d cells done.\n", fbsignalname(fbstopsignal()),
           seconds, done, plannedcells);
    writejson(nullptr);
    fbprintverdict(VerdictInterrupted, fbsignalname(fbstopsignal()));
}

// A run refused before its work leaves a report that says why.
static int refused() {
    refusedline = fbrefusal();
    writejson(nullptr);
    return 1;
}

static void usage(const char* prog) {
    printf("Options:\n"
           "  --levels LIST      comma-separated isolation levels (default: every level the "
           "engine has)\n"
           "  --tests LIST       comma-separated tests (default: all)\n"
           "  --settle SECONDS   how long a step may run before the next is handed out "
           "(default 0.3)\n"
           "  --limit SECONDS    limit per test (default: from the settle time and the lock "
           "time-out)\n"
           "  --nowait           no-wait transactions instead of waiting ones\n"
           "  --transcript       print every step as it ran, with its outcome\n"
           "  --expected FILE    the expectations file (default: " ANOMALIES_EXPECTED_DIR
           "/expected-MAJOR.MINOR-MODE[-readconsistency-N].md)\n"
           "  --help             this text\n"
           "Exit status: 0 every cell as expected, 1 refused or fatal, 2 a cell differs, 3 a "
           "cell unreliable, 128 + signal interrupted.\n");
    (void)prog;
}

static bool parseseconds(const char* opt, const char* v, double lo, double hi, double* out) {
    char* end = nullptr;
    errno = 0;
    double d = v ? strtod(v, &end) : 0;
    if (!v || end == v || *end != '\0' || errno != 0 || !(d >= lo && d <= hi)) {
        fbrefuse("Error:\t%s takes a number of seconds from %g to %g, not \"%.64s\".", opt, lo, hi,
                 v ? v : "");
        return false;
    }
    *out = d;
    return true;
}

// Marks each name of the comma-separated list; returns false after a line naming one unknown.
static bool parselevels(const char* list) {
    std::stringstream ss(list);
    std::string name;
    while (std::getline(ss, name, ',')) {
        if (name.empty())
            continue;
        int found = -1;
        for (int l = 0; l < nlevels; l++)
            if (name == levels[l].name)
                found = l;
        if (found < 0) {
            std::string valid;
            for (int l = 0; l < nlevels; l++)
                valid += std::string(l ? ", " : " ") + levels[l].name;
            fbrefuse("Error:\tunknown level \"%.64s\"; valid levels are%s (the last from "
                     "Firebird 4.0 on).",
                     name.c_str(), valid.c_str());
            return false;
        }
        settings.levelchosen[found] = true;
        settings.anylevel = true;
    }
    if (!settings.anylevel) {
        fbrefuse("Error:\t--levels names no level.");
        return false;
    }
    return true;
}

static bool parsetests(const char* list) {
    std::stringstream ss(list);
    std::string name;
    while (std::getline(ss, name, ',')) {
        if (name.empty())
            continue;
        const AnomalyTest* t = findtest(name.c_str());
        if (!t) {
            fbrefuse("Error:\tunknown test \"%.64s\"; --help lists the tests.", name.c_str());
            return false;
        }
        settings.testchosen[t - anomalytests] = true;
        settings.anytest = true;
    }
    if (!settings.anytest) {
        fbrefuse("Error:\t--tests names no test.");
        return false;
    }
    return true;
}

static void printhelp(const char* prog) {
    printf("Usage:\t%s [options] <database>\n", prog);
    usage(prog);
    printf("Tests:");
    for (int i = 0; i < nanomalytests; i++)
        printf("%s %s", i ? "," : "", anomalytests[i].name);
    printf("\n");
}

// 1 on bad input (after a refusal line), 0 when settings are complete.
static int parseargs(int argc, char** argv) {
    settings.run.settle = 0.3;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(a, "--settle") == 0) {
            if (!parseseconds(a, v, 0.01, 10, &settings.run.settle))
                return 1;
            i++;
        } else if (strcmp(a, "--limit") == 0) {
            if (!parseseconds(a, v, 0.1, 3600, &settings.run.limit))
                return 1;
            i++;
        } else if (strcmp(a, "--levels") == 0) {
            if (!v) {
                fbrefuse("Error:\t--levels needs a list of levels.");
                return 1;
            }
            if (!parselevels(v))
                return 1;
            i++;
        } else if (strcmp(a, "--tests") == 0) {
            if (!v) {
                fbrefuse("Error:\t--tests needs a list of tests.");
                return 1;
            }
            if (!parsetests(v))
                return 1;
            i++;
        } else if (strcmp(a, "--expected") == 0) {
            if (!v) {
                fbrefuse("Error:\t--expected needs a file.");
                return 1;
            }
            settings.expectedpath = v;
            i++;
        } else if (strcmp(a, "--nowait") == 0) {
            settings.run.nowait = true;
        } else if (strcmp(a, "--transcript") == 0) {
            settings.transcript = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            fbrefuseoption(argv[0], a);
            return 1;
        } else if (settings.run.database) {
            fbrefuse("Error:\tonly one database may be given.");
            return 1;
        } else {
            settings.run.database = a;
        }
    }
    if (!settings.run.database) {
        fbrefuse("Usage:\t%s [options] <database>", argv[0]);
        usage(argv[0]);
        return 1;
    }
    return 0;
}

// The expectations of this engine, mode and setting: doc/anomalies/expected-3.0-wait.md,
// expected-4.0-nowait-readconsistency-1.md, ...
static bool loadexpectations(int major, int minor) {
    if (settings.expectedpath) {
        snprintf(expectationsfile, sizeof expectationsfile, "%s", settings.expectedpath);
    } else {
        char rc[48] = "";
        if (haveconsistency)
            snprintf(rc, sizeof rc, "-readconsistency-%d", readconsistencyvalue);
        snprintf(expectationsfile, sizeof expectationsfile, "%s/expected-%d.%d-%s%s.md",
                 ANOMALIES_EXPECTED_DIR, major, minor, settings.run.nowait ? "nowait" : "wait", rc);
    }
    std::ifstream f(expectationsfile, std::ios::binary);
    if (!f) {
        fbrefuse("Error:\tno expectations for Firebird %s: cannot read %s: %s", engineversion,
                 expectationsfile, strerror(errno));
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    char err[256];
    if (!parseexpectations(ss.str().c_str(), &expectations, err, sizeof err)) {
        fbrefuse("Error:\t%s: %s", expectationsfile, err);
        return false;
    }
    haveexpectations = true;
    return true;
}

static void printtable(const int* lv, int nlv) {
    printf("| test |");
    for (int l = 0; l < nlv; l++)
        printf(" %s |", levels[lv[l]].name);
    printf("\n|---|");
    for (int l = 0; l < nlv; l++)
        printf("---|");
    printf("\n");
    for (int i = 0; i < ncells; i += nlv) {
        printf("| %s |", cells[i].test->name);
        for (int l = 0; l < nlv; l++)
            printf(" %s |", celltextof(&cells[i + l].verdict).c_str());
        printf("\n");
    }
}

// Prints the cells that differ from the expectations, and the unreliable ones apart; returns
// how many differ.
static int printdifferences(int* unreliable) {
    int differ = 0;
    *unreliable = 0;
    bool first = true;
    for (int i = 0; i < ncells; i++) {
        const Cell* c = &cells[i];
        std::string got = celltextof(&c->verdict);
        if (c->verdict.result == ResultUnreliable) {
            printf("%sUnreliable: %s at %s after %d attempts: %s\n", first ? "\n" : "",
                   c->test->name, c->level->name, c->nattempts, c->verdict.how);
            first = false;
            ++*unreliable;
            continue;
        }
        const char* want =
            expected(&expectations, static_cast<int>(c->test - anomalytests), c->level->name);
        if (want && cellmatches(got.c_str(), want, modelprohibits(c->level->model)))
            continue;
        differ++;
        printf("%sDiffers: %s at %s: expected %s, measured %s\n", first ? "\n" : "", c->test->name,
               c->level->name, want ? want : "nothing", got.c_str());
        first = false;
    }
    return differ;
}


// The progress lines: the tests done and the steps they ran, and the one running now.
static void showprogress(const Cell* c, int attempt) {
    char text[256];
    snprintf(text, sizeof text, "%d of %d tests done, %lld steps run; now %s at %s, attempt %d",
             cellsdone, plannedcells, stepsrun, c->test->name, c->level->name, attempt);
    fbprogresstext(text);
}

static void runcell(Cell* c, int ti, int level) {
    for (;;) {
        showprogress(c, c->nattempts + 1);
        TestRun* run = &attempts[nattemptsall++];
        run->test = c->test;
        run->level = c->level;
        snprintf(run->table, sizeof run->table, "anomalies_test_%d_%d", ti + 1, level + 1);
        c->attempt[c->nattempts++] = run;
        runtest(run);
        stepsrun += c->test->nsteps;
        // A stop cancels the workers' calls: the attempt tells nothing.
        fbstoppoint();
        c->verdict = judgeattempt(run);
        if (settings.transcript)
            printtranscript(c, run, &c->verdict);
        if (c->verdict.result != ResultUnreliable || c->nattempts == maxattempts)
            break;
    }
    c->judged = true;
    cellsdone++;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fbinit(&program);
    fbstopinit(fbinterrupted);
    int standard = fbstandardoptions(argc, argv, printhelp);
    if (standard >= 0)
        return standard;
    int parsed = parseargs(argc, argv);
    if (parsed != 0)
        return refused();
    if (!fbchecksettings() || !reportwritable())
        return refused();
    fbstoppoint();
    if (!mainattach(&settings.run))
        return refused();
    int major = 0, minor = 0;
    readengine(engineversion, sizeof engineversion, &major, &minor);
    if (major >= 4)
        haveconsistency = readconsistency(&readconsistencyvalue);
    int lv[maxlevels];
    int nlv = 0;
    for (int l = 0; l < nlevels; l++) {
        bool available = major >= levels[l].minmajor;
        if (settings.anylevel ? settings.levelchosen[l] : available) {
            if (!available) {
                fbrefuse("Error:\t%s needs Firebird %d.0 or later; this engine is %s.",
                         levels[l].name, levels[l].minmajor, engineversion);
                return refused();
            }
            lv[nlv++] = l;
        }
    }
    if (!loadexpectations(major, minor))
        return refused();
    printf("Firebird %s, %s transactions, settle time %g s", engineversion,
           settings.run.nowait ? "no-wait" : "waiting", settings.run.settle);
    if (haveconsistency)
        printf(", ReadConsistency %d", readconsistencyvalue);
    printf("\n\n");

    for (int ti = 0; ti < nanomalytests; ti++)
        if (!settings.anytest || settings.testchosen[ti])
            plannedcells += nlv;
    startms = tickms();
    bool failed = false;
    for (int ti = 0; ti < nanomalytests; ti++) {
        if (settings.anytest && !settings.testchosen[ti])
            continue;
        for (int l = 0; l < nlv; l++) {
            Cell* c = &cells[ncells++];
            c->test = &anomalytests[ti];
            c->level = &levels[lv[l]];
            runcell(c, ti, lv[l]);
            failed = failed || c->verdict.result == ResultStuck || c->verdict.result == ResultError;
        }
    }
    printtable(lv, nlv);
    int unreliable = 0;
    int differ = printdifferences(&unreliable);
    if (differ == 0 && unreliable == 0)
        printf("\nEvery cell matches %s.\n", expectationsfile);
    else if (differ == 0)
        printf("%d of %d cells unreliable; the others match %s.\n", unreliable, ncells,
               expectationsfile);
    else
        printf("%d of %d cells differ from %s.\n", differ, ncells, expectationsfile);
    exitcode = failed ? 1 : differ ? 2 : unreliable ? 3 : 0;
    fbprogresstext(nullptr);
    if (failed)
        snprintf(verdictdetail, sizeof verdictdetail, "a test was stuck or failed");
    else if (differ)
        snprintf(verdictdetail, sizeof verdictdetail, "%d of %d cells differ from %s", differ,
                 ncells, expectationsfile);
    else if (unreliable)
        snprintf(verdictdetail, sizeof verdictdetail, "%d of %d cells unreliable", unreliable,
                 ncells);
    else
        snprintf(verdictdetail, sizeof verdictdetail, "every cell matches %s", expectationsfile);
    // Workers left behind by a stuck test may still be inside a client call.
    if (!writejson(nullptr))
        exitcode = 1;
    fbprintverdict(runverdictof(nullptr, nullptr), verdictdetail);
    fbstoppoint();
    if (!failed)
        maindetach();
    quickexit(exitcode);
}
