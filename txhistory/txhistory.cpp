// txhistory: random transactions from many threads, every read and write recorded as a history,
// and the history checked for the anomalies of Adya's model, judged by the level that ran.
//   txhistory [options] <database>       run, record, check
//   txhistory --check [--level L] [--model M] FILE...   check histories written by any tool
//
// Promise under load: no cycle of a class the consistency model of the level that ran prohibits
// (or of the model asked for) and no anomaly without a cycle. A pass is exit 0; a prohibited
// anomaly is broken (exit 2); a history with too little in it to test is untested (exit 3).
#include "check.h"
#include "fbwrap.h"
#include "history.h"
#include "platform.h"
#include "cli.h"
#include "report.h"
#include "solo.h"
#include "stop.h"
#include "workload.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;

static char tpb[32];
static FbProgram program = {
    .tpb = tpb,
    .tpblen = 0,
    .fatalform = FatalWithStatus,
    .releaseemptysqlda = false,
    .isolation = "snapshot",
    .choosesisolation = false,
    .tallies = true,
    .fatalreport = solofatalreport,
    .choosesapi = true,
    .interruptedreport = solointerruptedreport,
};

struct Options {
    bool check;
    std::vector<const char*> files; // --check
    const char* history;            // the run's history file, or null
    const char* edn;
    const char* model; // --model, or null for the level's own
    bool levelgiven;
    Workload w;
};

static Options opts;
static SoloRun run = {"txhistory", nullptr, 0, 0, false, 0, nullptr, false, nullptr};

static void usage(const char* argv0) {
    fbrefuse("Usage:\t%s [options] <database>\n"
             "\t%s --check [--level LEVEL] [--model MODEL] FILE...\n"
             "Options:\n"
             "  -t, --threads N        threads, each on its own attachment (1 to %d; default 8)\n"
             "  -n, --transactions N   transactions in all (default 1000)\n"
             "  -d, --duration S       run for S seconds instead\n"
             "  -k, --keys K           keys in use at a time (1 to 65536; default 20)\n"
             "  -o, --ops N            operations per transaction, 1 to N (N up to %d; default 5)\n"
             "  --retire N             appends a key takes before a fresh one replaces it (1 to "
             "%d; default 32)\n"
             "  --level LEVEL          snapshot (default), read_committed,\n"
             "                         read_committed_no_rec_version, consistency,\n"
             "                         read_committed_read_consistency\n"
             "  --model MODEL          check against read-committed, snapshot-isolation,\n"
             "                         strong-snapshot-isolation, serializable or\n"
             "                         strict-serializable (default: the level's own:\n"
             "                         strong-snapshot-isolation for snapshot,\n"
             "                         strict-serializable for consistency, read-committed\n"
             "                         for the read committed levels)\n"
             "  --nowait               refuse lock waits instead of waiting\n"
             "  --lock-timeout S       a wait ends after S seconds (default 1; 0: the server's\n"
             "                         own deadlock detection alone)\n"
             "  --seed S               the random choices (default 1)\n"
             "  --history FILE         write the history (JSON Lines)\n"
             "  --edn FILE             write it as Jepsen's tools read it, too",
             argv0, argv0, maxthreads, maxopsper, maxretire);
}

// A whole number in [lo, hi] or false.
static bool wholenumber(const char* s, long long lo, long long hi, long long* v) {
    errno = 0;
    char* e = nullptr;
    long long n = strtoll(s, &e, 10);
    if (errno || e == s || *e || n < lo || n > hi)
        return false;
    *v = n;
    return true;
}

// Reads the command line into opts; false after printing why it is refused.
static bool parse(int argc, char** argv) {
    Workload* w = &opts.w;
    // A waiting transaction gives up after 1 s, as the suite's DeadlockTimeout = 1 has it: under
    // Firebird's stock 10 s every deadlock would stall its threads that long.
    *w = Workload{nullptr, 8, 1000, 0, 20, 5, 32, findlevel("snapshot"), true, 1, 1};
    const char* level = "snapshot";
    bool counted = false, timed = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                fbrefuse("Error:\t%s needs a value.", a);
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto number = [&](long long lo, long long hi, long long* out) {
            const char* v;
            if (!value(&v))
                return false;
            if (!wholenumber(v, lo, hi, out)) {
                fbrefuse("Error:\t%s is \"%.64s\"; it must be a whole number from %lld to %lld.", a,
                         v, lo, hi);
                return false;
            }
            return true;
        };
        long long n = 0;
        if (!strcmp(a, "--check")) {
            opts.check = true;
        } else if (!strcmp(a, "-t") || !strcmp(a, "--threads")) {
            if (!number(1, maxthreads, &n))
                return false;
            w->threads = static_cast<int>(n);
        } else if (!strcmp(a, "-n") || !strcmp(a, "--transactions")) {
            if (!number(1, 1000000000, &n))
                return false;
            w->transactions = n;
            counted = true;
        } else if (!strcmp(a, "-d") || !strcmp(a, "--duration")) {
            if (!number(1, 1000000, &n))
                return false;
            w->duration = static_cast<double>(n);
            timed = true;
        } else if (!strcmp(a, "-k") || !strcmp(a, "--keys")) {
            if (!number(1, 65536, &n))
                return false;
            w->keys = static_cast<int>(n);
        } else if (!strcmp(a, "-o") || !strcmp(a, "--ops")) {
            if (!number(1, maxopsper, &n))
                return false;
            w->maxops = static_cast<int>(n);
        } else if (!strcmp(a, "--retire")) {
            if (!number(1, maxretire, &n))
                return false;
            w->retire = static_cast<int>(n);
        } else if (!strcmp(a, "--lock-timeout")) {
            if (!number(0, 3600, &n))
                return false;
            w->locktimeout = static_cast<int>(n);
        } else if (!strcmp(a, "--seed")) {
            if (!number(0, INT64_MAX, &n))
                return false;
            w->seed = static_cast<uint64_t>(n);
        } else if (!strcmp(a, "--nowait")) {
            w->wait = false;
        } else if (!strcmp(a, "--level")) {
            if (!value(&level))
                return false;
            opts.levelgiven = true;
        } else if (!strcmp(a, "--model")) {
            if (!value(&opts.model))
                return false;
        } else if (!strcmp(a, "--history")) {
            if (!value(&opts.history))
                return false;
        } else if (!strcmp(a, "--edn")) {
            if (!value(&opts.edn))
                return false;
        } else if (a[0] == '-' && a[1] != '\0') {
            fbrefuse("Error:\tunknown option %.64s; %s --help lists them.", a, argv[0]);
            return false;
        } else {
            opts.files.push_back(a);
        }
    }
    w->level = findlevel(level);
    if (!w->level) {
        char valid[256] = "";
        for (int i = 0; i < nlevels; i++)
            snprintf(valid + strlen(valid), sizeof valid - strlen(valid), "%s %s", i ? "," : "",
                     levels[i].name);
        fbrefuse("Error:\t--level is \"%.64s\"; valid values are%s.", level, valid);
        return false;
    }
    if (opts.model && findmodel(opts.model) < 0) {
        std::string valid;
        for (int m = 0; m < nmodels; m++)
            valid += std::string(m ? ", " : " ") + modelnames[m];
        fbrefuse("Error:\t--model is \"%.64s\"; valid values are%s.", opts.model, valid.c_str());
        return false;
    }
    if (opts.check) {
        if (opts.files.empty()) {
            fbrefuse("Error:\t--check needs at least one history file.");
            return false;
        }
        return true;
    }
    if (opts.files.size() != 1) {
        usage(argv[0]);
        return false;
    }
    if (counted && timed) {
        fbrefuse("Error:\t--transactions and --duration exclude each other.");
        return false;
    }
    if (timed)
        w->transactions = 0;
    if (w->transactions > 0 && w->transactions < w->threads)
        w->threads = static_cast<int>(w->transactions);
    w->database = opts.files[0];
    return true;
}

// The model a history made at level is checked against: the one asked for, else the level's.
static Model modelof(const Level* level) {
    return static_cast<Model>(findmodel(opts.model ? opts.model : level->model));
}

// The check's findings, judged by the model, go to the layer: they make the verdict and the
// report's findings as every program's do.
static void recordfindings(Model model, const CheckResult* r) {
    for (int a = 0; a < nanomalies; a++) {
        const Found& f = r->findings[a];
        std::vector<const char*> lines;
        for (const std::string& l : f.lines)
            lines.push_back(l.c_str());
        findingsrecord(anomalynames[a], prohibits(model, static_cast<Anomaly>(a)), f.count,
                       lines.data(), static_cast<int>(lines.size()));
    }
    run.untested = r->untested != nullptr;
}

static json historyjson(const History* h, Model model, const CheckResult* r) {
    return {{"files", h->files},
            {"model", modelnames[model]},
            {"transactions", r->transactions},
            {"committed", r->committed},
            {"aborted", r->aborted},
            {"unknown", r->unknown},
            {"unknown_seen", r->unknownseen},
            {"final", r->finals},
            {"operations", r->operations},
            {"dependencies", r->dependencies},
            {"cut_short", r->cutshort},
            {"untested", r->untested ? json(r->untested) : json(nullptr)}};
}

// What this program adds to the report: the mode and the history's counts (null without a
// check).
static std::string extra;
static void reportextra(const History* h = nullptr, Model model = SnapshotIsolation,
                        const CheckResult* r = nullptr) {
    json j = {{"mode", opts.check ? "check" : "run"},
              {"history", r ? historyjson(h, model, r) : json(nullptr)}};
    extra = j.dump(-1, ' ', false, json::error_handler_t::replace);
    run.extra = extra.c_str();
}

// A run or a check that got to its verdict: the findings' lines, the report, the exit status.
static int judged(const History* h, const Level* level, Model model, const CheckResult* r,
                  double elapsed) {
    printresult(stdout, h, level ? level->name : nullptr, model, r);
    recordfindings(model, r);
    reportextra(h, model, r);
    return soloend(verdictexit(completeverdict(run.untested), 0), elapsed);
}

// The level and model a check judges by: those given, else the files' own (their first lines);
// files without one are read as made at snapshot. Files that disagree are judged only when a
// level or a model is given. False after a line saying why.
static bool judgement(const History* h, const Level** level, Model* model) {
    if (opts.levelgiven) {
        *level = opts.w.level;
        *model = modelof(*level);
        return true;
    }
    std::string said, saidmodel; // the files' level and model, "" for none
    bool agree = true, agreemodel = true;
    std::string which;
    for (size_t i = 0; i < h->files.size(); i++) {
        const HistoryHeader& hh = h->headers[i];
        std::string l = hh.have ? hh.level : "";
        if (!l.empty() && !findlevel(l.c_str())) {
            fbrefuse("Error:\t%s was made at level \"%.64s\", which this txhistory does not know; "
                     "give --level.",
                     h->files[i].c_str(), l.c_str());
            return false;
        }
        if (!hh.model.empty() && findmodel(hh.model.c_str()) < 0) {
            fbrefuse("Error:\t%s names the model \"%.64s\", which this txhistory does not know; "
                     "give --model.",
                     h->files[i].c_str(), hh.model.c_str());
            return false;
        }
        if (i == 0) {
            said = l;
            saidmodel = hh.model;
        }
        agree = agree && l == said;
        agreemodel = agreemodel && hh.model == saidmodel;
        which += std::string(i ? ", " : "") + h->files[i] + ": " + (l.empty() ? "not said" : l);
    }
    if (!agree && !opts.model) {
        fbrefuse("Error:\tthe files were made at different levels (%s); give --level or --model.",
                 which.c_str());
        return false;
    }
    *level = !agree ? nullptr : said.empty() ? findlevel("snapshot") : findlevel(said.c_str());
    if (opts.model)
        *model = static_cast<Model>(findmodel(opts.model));
    else if (agreemodel && !saidmodel.empty())
        *model = static_cast<Model>(findmodel(saidmodel.c_str()));
    else if (agreemodel)
        *model = modelof(*level);
    else {
        fbrefuse("Error:\tthe files name different models; give --model.");
        return false;
    }
    return true;
}

static int checkfiles() {
    History h;
    std::string error;
    for (const char* f : opts.files) {
        if (!readhistory(f, &h, &error)) {
            fbrefuse("Error:\t%s", error.c_str());
            return solorefused();
        }
    }
    const Level* level;
    Model model;
    if (!judgement(&h, &level, &model))
        return solorefused();
    program.isolation = level ? level->name : "mixed";
    CheckResult r;
    if (!checkhistory(&h, model, &r, &error)) {
        fbrefuse("Error:\t%s", error.c_str());
        return solorefused();
    }
    return judged(&h, level, model, &r, -1);
}

// Writes the history to path; false after a line saying why it could not.
static bool writefile(const char* path, const History* h, const HistoryHeader* hh, bool edn) {
    FILE* f = fopen(path, "w");
    if (!f) {
        printf("Error:\tcannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    if (edn) {
        writeedn(f, h);
    } else {
        writeheader(f, hh);
        for (const Txn& t : h->txns)
            writetxn(f, h, &t);
    }
    bool ok = fclose(f) == 0;
    if (!ok)
        printf("Error:\tcannot write %s\n", path);
    return ok;
}

// An output file is tried before the run, so that a long run does not end without it.
static bool writable(const char* path, const char* option) {
    FILE* f = fopen(path, "w");
    if (!f) {
        fbrefuse("Error:\t%s names a file that cannot be written: %s: %s", option, path,
                 strerror(errno));
        return false;
    }
    fclose(f);
    return true;
}

int main(int argc, char** argv) {
    int standard = fbstandardoptions(argc, argv, usage);
    if (standard >= 0)
        return standard;
    solomain(&program, &run, workloadtallies(), argc, argv);
    // The database is the one the options leave, not the first argument.
    run.database = nullptr;
    bool parsed = parse(argc, argv);
    reportextra();
    if (!parsed)
        return solorefused();
    const Workload* w = &opts.w;
    program.isolation = w->level->name;
    if (opts.check)
        return checkfiles();
    run.database = w->database;
    run.threads = w->threads;
    run.iterationsperthread =
        w->transactions > 0 ? static_cast<int>((w->transactions + w->threads - 1) / w->threads) : 0;
    program.tpblen = static_cast<unsigned short>(workloadtpb(w, tpb, sizeof tpb));
    if (!solosettings())
        return solorefused();
    if ((opts.history && !writable(opts.history, "--history")) ||
        (opts.edn && !writable(opts.edn, "--edn")))
        return solorefused();
    if (fbstopping())
        fbinterrupted();

    printf("txhistory: %d threads, ", w->threads);
    if (w->transactions > 0)
        printf("%lld transactions", w->transactions);
    else
        printf("%.0f seconds", w->duration);
    printf(", %d keys, 1 to %d operations, level %s, %s, seed %llu\n", w->keys, w->maxops,
           w->level->name, w->wait ? "wait" : "no wait", static_cast<unsigned long long>(w->seed));
    History h;
    long long begin = tickms();
    runworkload(w, &h);
    double elapsed = (tickms() - begin) / 1000.0;
    long long n = static_cast<long long>(h.txns.size()) - 1;
    printf("%lld transactions in %f seconds (%.0f per second).\n", n, elapsed,
           elapsed > 0 ? n / elapsed : 0.0);
    Model model = modelof(w->level);
    HistoryHeader hh = {true,
                        w->level->name,
                        modelnames[model],
                        workloadengine(),
                        !w->wait ? 1 : 0,
                        static_cast<long long>(w->seed),
                        true};
    if ((opts.history && !writefile(opts.history, &h, &hh, false)) ||
        (opts.edn && !writefile(opts.edn, &h, &hh, true))) {
        soloreport("write the history", 1, elapsed);
        return 1;
    }
    CheckResult r;
    std::string error;
    if (!checkhistory(&h, model, &r, &error)) {
        // The run wrote it: a malformed history is our own fault.
        printf("Error:\tthe run's history: %s\n", error.c_str());
        soloreport("check the history", 1, elapsed);
        return 1;
    }
    if (fbstopping())
        fbinterrupted();
    return judged(&h, w->level, model, &r, elapsed);
}
