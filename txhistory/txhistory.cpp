// txhistory: random transactions from many threads, every read and write recorded as a history,
// and the history checked for the anomalies of Adya's model, judged by the level that ran.
//   txhistory [options] <database>       run, record, check
//   txhistory --check [--level L] [--model M] FILE...   check histories written by any tool
//
// Promise under load: no cycle of a class the consistency model of the level that ran prohibits
// (or of the model asked for) and no anomaly without a cycle. A pass is exit 0; a prohibited
// anomaly is broken (exit 2); a history with too little in it to test is untested (exit 3).
#include "check.h"
#include "durability.h"
#include "faults.h"
#include "fbwrap.h"
#include "history.h"
#include "platform.h"
#include "replica.h"
#include "cli.h"
#include "report.h"
#include "solo.h"
#include "stop.h"
#include "workload.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

using json = nlohmann::ordered_json;

// Stays empty until main has parsed the options and workloadtpb fills it. It is static because
// program keeps its address for the life of the process.
static char tpb[32];
// Handed to solomain before the options are read, so the fields that depend on them are set later
// in this same object: isolation by main or checkfiles, tpblen by main once the buffer above is
// filled.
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

// The pointers are borrowed from argv and nothing here frees them. parse fills most of it; main
// adds the stream and the callbacks in w just before the workload starts.
struct Options {
    bool check;
    // Takes every argument that is not an option or an option's value. Without --check there must
    // be exactly one, and it is the database.
    std::vector<const char*> files; // --check
    const char* history;            // the run's history file, or null
    const char* edn;
    const char* model; // --model, or null for the level's own
    // Tells an explicit "--level snapshot" from the default of the same name: judgement lets only
    // an explicit level override what the files say.
    bool levelgiven;
    Workload w;
    FaultPlan faults;
    std::vector<Replica> replicas; // read while the workload runs
    double catchup;                // seconds the replicas may take to catch up after it
    const char* replicationlog;    // the primary's replication.log, read for its errors
};

// Static storage starts as zeros, and parse relies on it: check, levelgiven, history, edn, model
// and replicationlog get no default there, so unset means false or null.
static Options opts;
// Shared with the solo layer through solomain and filled as facts become known: database and
// threads after parsing, untested by recordfindings, extra by reportextra.
static SoloRun run = {"txhistory", nullptr, 0, 0, false, 0, nullptr, false, nullptr};

// Also passed to fbstandardoptions as a callback, so its signature is fixed from outside.
static void usage(const char* argv0) {
    // The limits in the text are the constants parse checks against, so changing one changes both.
    // The arguments at the end must keep the order of the %s and %d in the text.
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
             "  --edn FILE             write it as Jepsen's tools read it, too\n"
             "  --reconnect-bound S    a thread that lost its connection gives up after S s\n"
             "                         (default 30; the run is then fatal)\n"
             "  --replica NAME=sync:DB, --replica NAME=async:DB\n"
             "                         read a replica of the database while the workload runs\n"
             "                         (up to %d)\n"
             "  --catchup S            seconds the replicas may take to catch up after it\n"
             "                         (default 30)\n"
             "  --replication-log FILE the primary's replication.log: errors logged there\n"
             "                         explain what a synchronous replica misses\n"
             "Faults (through a server scripts/nemesis controls):\n"
             "  --fault KIND           kill, pause, restart, power, partition, delay MS\n"
             "  --fault-interval S     seconds before each fault (default 5)\n"
             "  --fault-duration S     seconds each fault lasts (default 2)\n"
             "  --fault-count N        faults at most (default: as many as fit)\n"
             "  --fault-hook PATH      the program that starts and heals them",
             argv0, argv0, maxthreads, maxopsper, maxretire, maxreplicas);
}

// A whole number in [lo, hi] or false.
static bool wholenumber(const char* s, long long lo, long long hi, long long* v) {
    // strtoll reports overflow only through errno and does not clear it on success, so a value
    // left by an earlier call would refuse a good number.
    errno = 0;
    char* e = nullptr;
    long long n = strtoll(s, &e, 10);
    // "" and "abc" stop at e == s, "12x" leaves e on the x, and a number too big for long long
    // sets errno. *v is written only when the number is accepted.
    if (errno || e == s || *e || n < lo || n > hi)
        return false;
    *v = n;
    // The caller's variable now holds a value within [lo, hi], so parse can narrow it to int
    // without another check.
    return true;
}

// Reads the command line into opts; false after printing why it is refused.
static bool parse(int argc, char** argv) {
    // The defaults go in by position, so they must follow the order of Workload's fields. The
    // database is null here and set at the end of parse.
    Workload* w = &opts.w;
    // A waiting transaction gives up after 1 s, as the suite's DeadlockTimeout = 1 has it: under
    // Firebird's stock 10 s every deadlock would stall its threads that long.
    *w = Workload{nullptr, 8, 1000, 0,       20, 5,  32, findlevel("snapshot"),
                  true,    1, 1,    nullptr, 30, {}, {}};
    // A null kind means no faults: main tests it before it prints the plan or sets the faults
    // callback. A count of 0 means no limit.
    FaultPlan* fp = &opts.faults;
    *fp = FaultPlan{nullptr, 0, 5, 2, 0, nullptr};
    opts.catchup = 30;
    // Kept as text and looked up after the loop, so that the last --level given wins and the
    // refusal can quote it.
    const char* level = "snapshot";
    // The transaction count has a default, so its value cannot tell whether -n was given; these
    // flags can, for the check that -n and -d are not combined.
    bool counted = false, timed = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // Moves the loop's own i on, so the value is not read again as an option. It takes the
        // next argument whatever it looks like: in "-k -5" the -5 comes here and is refused by its
        // range, not as an unknown option.
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                fbrefuse("Error:\t%s needs a value.", a);
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Prints its own refusal, with the option's name and the range, so callers only return
        // false. *out changes only on success.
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
            // The upper bound also keeps the count per thread that main works out within an int:
            // with one thread it is the whole 1000000000.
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
            // Numbers are parsed as signed long long, so the seed stops at INT64_MAX though the
            // field is unsigned. Any seed accepted here also fits the signed field of the
            // history's header.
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
        } else if (!strcmp(a, "--reconnect-bound")) {
            if (!number(1, 3600, &n))
                return false;
            w->reconnectbound = static_cast<double>(n);
        } else if (!strcmp(a, "--fault")) {
            const char* kind;
            if (!value(&kind))
                return false;
            fp->kind = findfault(kind);
            if (!fp->kind) {
                // Each name is appended at the current end with the room that is left, so a list
                // too long is cut and not written past the array. The first name gets a space and
                // the later ones a comma and a space, which fits "values are%s.".
                char valid[256] = "";
                for (int k = 0; k < nfaultkinds; k++)
                    snprintf(valid + strlen(valid), sizeof valid - strlen(valid), "%s %s",
                             k ? "," : "", faultkinds[k].name);
                fbrefuse("Error:\t--fault is \"%.64s\"; valid values are%s.", kind, valid);
                return false;
            }
            // Such a kind takes a second argument from the command line: "--fault delay 200" uses
            // up both words, and value has moved i past the first by now.
            if (fp->kind->takesms) {
                if (!number(1, 10000, &n))
                    return false;
                fp->ms = static_cast<int>(n);
            }
        } else if (!strcmp(a, "--fault-interval")) {
            if (!number(1, 3600, &n))
                return false;
            fp->interval = static_cast<double>(n);
        } else if (!strcmp(a, "--fault-duration")) {
            if (!number(1, 3600, &n))
                return false;
            fp->duration = static_cast<double>(n);
        } else if (!strcmp(a, "--fault-count")) {
            if (!number(1, 1000000, &n))
                return false;
            fp->count = static_cast<int>(n);
        } else if (!strcmp(a, "--fault-hook")) {
            if (!value(&fp->hook))
                return false;
        } else if (!strcmp(a, "--replica")) {
            const char* v;
            Replica r;
            if (!value(&v))
                return false;
            if (!parsereplica(v, &r)) {
                fbrefuse("Error:\t--replica is \"%.64s\"; it must be NAME=sync:DATABASE or "
                         "NAME=async:DATABASE (NAME of letters, digits, _ and -).",
                         v);
                return false;
            }
            // The name is what tells one replica's reads from another's in the history, so two
            // replicas may not share it, even with different databases.
            for (const Replica& o : opts.replicas)
                if (o.name == r.name) {
                    fbrefuse("Error:\t--replica names %.64s twice.", r.name.c_str());
                    return false;
                }
            // Tested before the push, so the list can reach maxreplicas but not pass it.
            if (opts.replicas.size() >= static_cast<size_t>(maxreplicas)) {
                fbrefuse("Error:\tat most %d replicas.", maxreplicas);
                return false;
            }
            opts.replicas.push_back(r);
        } else if (!strcmp(a, "--catchup")) {
            if (!number(0, 3600, &n))
                return false;
            opts.catchup = static_cast<double>(n);
        } else if (!strcmp(a, "--replication-log")) {
            if (!value(&opts.replicationlog))
                return false;
        } else if (a[0] == '-' && a[1] != '\0') {
            // A lone "-" does not come here: it has no second character, so it is taken as a file
            // or database name below.
            fbrefuse("Error:\tunknown option %.64s; %s --help lists them.", a, argv[0]);
            return false;
        } else {
            opts.files.push_back(a);
        }
    }
    // Null for a name it does not know. Once parse has returned true, w->level is never null, and
    // main and judgement use it without a test.
    w->level = findlevel(level);
    if (!w->level) {
        char valid[256] = "";
        for (int i = 0; i < nlevels; i++)
            snprintf(valid + strlen(valid), sizeof valid - strlen(valid), "%s %s", i ? "," : "",
                     levels[i].name);
        fbrefuse("Error:\t--level is \"%.64s\"; valid values are%s.", level, valid);
        return false;
    }
    // Refusing an unknown model here is what lets modelof and judgement cast findmodel's result to
    // Model without looking for a negative one.
    if (opts.model && findmodel(opts.model) < 0) {
        std::string valid;
        for (int m = 0; m < nmodels; m++)
            valid += std::string(m ? ", " : " ") + modelnames[m];
        fbrefuse("Error:\t--model is \"%.64s\"; valid values are%s.", opts.model, valid.c_str());
        return false;
    }
    // The rules after this concern a run: one database, a hook for the faults, -n against -d. A
    // check leaves before them and needs only its files.
    if (opts.check) {
        if (opts.files.empty()) {
            fbrefuse("Error:\t--check needs at least one history file.");
            return false;
        }
        return true;
    }
    // No database and more than one both end here, with the whole usage text as the answer.
    if (opts.files.size() != 1) {
        usage(argv[0]);
        return false;
    }
    // Only recordreplicas reads the log, to decide whether a synchronous replica's missing appends
    // break a promise, so without replicas it would have no effect.
    if (opts.replicationlog && opts.replicas.empty()) {
        fbrefuse("Error:\t--replication-log goes with --replica.");
        return false;
    }
    if (counted && timed) {
        fbrefuse("Error:\t--transactions and --duration exclude each other.");
        return false;
    }
    if (fp->kind && !fp->hook) {
        fbrefuse("Error:\t--fault needs --fault-hook (scripts/nemesis runs txhistory with one).");
        return false;
    }
    // Tried before the run, so that a wrong path is refused at once and not found out when the
    // first fault is due.
    if (fp->hook && access(fp->hook, X_OK) != 0) {
        fbrefuse("Error:\t--fault-hook %.200s is not a program that can be run: %s", fp->hook,
                 strerror(errno));
        return false;
    }
    // Zero transactions is the mark of a timed run; the code below and main test for transactions
    // > 0. It has to come before the thread count is cut.
    if (timed)
        w->transactions = 0;
    // No more threads than transactions: "-n 3 -t 8" runs 3 threads. A timed run has 0
    // transactions here and keeps its threads.
    if (w->transactions > 0 && w->transactions < w->threads)
        w->threads = static_cast<int>(w->transactions);
    w->database = opts.files[0];
    return true;
}

// The model a history made at level is checked against: the one asked for, else the level's.
static Model modelof(const Level* level) {
    // level is read only when no --model was given, so it may not be null then. judgement keeps to
    // this: it refuses files of different levels unless there is a --model.
    return static_cast<Model>(findmodel(opts.model ? opts.model : level->model));
}

// The check's findings, judged by the model, go to the layer: they make the verdict and the
// report's findings as every program's do.
static void recordfindings(Model model, const CheckResult* r, const History* h) {
    // Every kind of anomaly is passed on, also with a count of 0. The model alone does not settle
    // whether one is prohibited: checkprohibits is given the history as well.
    for (int a = 0; a < nanomalies; a++) {
        const Found& f = r->findings[a];
        std::vector<const char*> lines;
        for (const std::string& l : f.lines)
            lines.push_back(l.c_str());
        findingsrecord(anomalynames[a], checkprohibits(model, static_cast<Anomaly>(a), h), f.count,
                       lines.data(), static_cast<int>(lines.size()));
    }
    // judged passes this flag to completeverdict, so recordfindings has to run before the verdict
    // is taken.
    run.untested = r->untested != nullptr;
}

// The keys keep the order written here because json is nlohmann's ordered_json. The value
// "untested" is the reason as text, or null when there was enough to test.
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
            {"lines_cut_short", h->cutshort},
            {"untested", r->untested ? json(r->untested) : json(nullptr)}};
}

// Per kind of fault: how many, connections lost and their reconnect times, unknown commits.
static json faultsjson(const History* h, const Outcome* out) {
    // A file does not say how its writer's connections fared: those counts are the run's.
    auto ofrun = [out](auto v) { return out ? json(v) : json(nullptr); };
    // With a null out, as in a check of files, the connection counts become null and not 0, so a
    // reader does not take "not known" for "none lost". The other fields come out the same way for
    // a run and a check.
    json kinds = json::array();
    for (const FaultTally& t : tallyfaults(h, out))
        kinds.push_back({{"kind", t.kind},
                         {"count", t.count},
                         {"seconds", t.seconds},
                         {"connections_lost", ofrun(t.lost)},
                         {"never_back", ofrun(t.neverback)},
                         {"refused_attempts", ofrun(t.refused)},
                         {"reconnect_max", ofrun(t.reconnectmax)},
                         {"notice_max", ofrun(t.noticemax)},
                         {"after_heal_max", t.afterheal},
                         {"appends_lost", t.appendslost < 0 ? json(nullptr) : json(t.appendslost)},
                         {"unknown", t.unknown}});
    // The argument is worked out before ofrun is called, so ofrun's own test of out comes too late
    // to guard out->losses: the conditional in the argument is what prevents the null access.
    return {{"kinds", kinds},
            {"connections_lost", ofrun(out ? static_cast<long long>(out->losses.size()) : 0)},
            {"server_faults", ofrun(out ? out->serverfaults : 0)}};
}

// For runs only: it prints the connection counts as plain numbers, which a check of files does not
// have. Without tallies it prints nothing.
static void printfaults(const History* h, const Outcome* out) {
    for (const FaultTally& t : tallyfaults(h, out)) {
        printf("Faults %s: %lld, %.1f s in all; %lld connections lost (%lld never back, %lld "
               "attempts refused), back %.1f s after the loss at most; %lld unknown; work went on "
               "%.1f s after a heal at most; ",
               t.kind.c_str(), t.count, t.seconds, t.lost, t.neverback, t.refused, t.reconnectmax,
               t.unknown, t.afterheal);
        // Negative means not known, which is different from 0: without final reads nothing shows
        // whether an acknowledged append survived.
        if (t.appendslost < 0)
            printf("committed appends lost not known (no final reads).\n");
        else
            printf("%lld committed appends lost.\n", t.appendslost);
    }
}

// What the replicas' reads measured, after the workload.
static std::vector<ReplicaStats> replicastats;

// Entry k of replicastats belongs to entry k of opts.replicas, so neither list may be reordered or
// filtered alone. Before finishreplicas has filled the statistics the result is an empty list.
static json replicasjson() {
    json list = json::array();
    for (size_t k = 0; k < replicastats.size(); k++) {
        const ReplicaStats& s = replicastats[k];
        // Negative stands for "none" or "never" in these fields and becomes null; a true 0 stays
        // 0.
        auto seconds = [](double v) { return v < 0 ? json(nullptr) : json(v); };
        list.push_back({{"name", opts.replicas[k].name},
                        {"mode", opts.replicas[k].sync ? "sync" : "async"},
                        {"reads", s.reads},
                        {"errors", s.errors},
                        {"lag",
                         {{"commits", s.lagged},
                          {"p50", seconds(s.lag[0])},
                          {"p90", seconds(s.lag[1])},
                          {"p99", seconds(s.lag[2])},
                          {"max", seconds(s.lag[3])}}},
                        {"missing", s.missing},
                        {"caught_up", seconds(s.caughtup)}});
    }
    return list;
}

// The first error line of the primary's replication log, or empty.
static std::string replicationerror() {
    // Stays empty when no log was named or no line holds "ERROR"; recordreplicas reads an empty
    // result as no error logged.
    std::string first;
    FILE* f = opts.replicationlog ? fopen(opts.replicationlog, "r") : nullptr;
    if (!f)
        return first;
    // fgets hands over a line longer than 1023 characters in pieces, and each piece is searched by
    // itself, so what is kept may be only a part of the line.
    char line[1024];
    while (first.empty() && fgets(line, sizeof line, f))
        if (strstr(line, "ERROR")) {
            // Both line ends are cut, so a log with "\r\n" prints cleanly. The text still holds
            // the word it was found by, so it is not empty and the outer loop stops.
            first = line;
            while (!first.empty() && (first.back() == '\n' || first.back() == '\r'))
                first.pop_back();
        }
    fclose(f);
    return first;
}

// The replicas' lines, and their findings: appends the primary acknowledged that a replica
// still lacks after the wait. A synchronous replica holds every commit when the commit returns,
// so one it lacks is a broken promise unless the primary logged a replication error: Firebird
// then stops replicating to it (disable_on_error, true by default) and its commits still succeed.
// An asynchronous replica promises no time: what it lacks is shown, never failed.
static bool recordreplicas() {
    // Read once, before the loop, because the answer holds for all synchronous replicas together:
    // the line is not matched to a replica by name.
    std::string error = replicationerror();
    // Missing appends are summed over all replicas of a mode, so the report has one finding per
    // mode. Two synchronous replicas lacking 2 and 3 appends give one finding of 5, with the lines
    // of both.
    long long sync = 0, async = 0;
    std::vector<std::string> synclines, asynclines;
    for (size_t k = 0; k < replicastats.size(); k++) {
        const ReplicaStats& s = replicastats[k];
        const Replica& r = opts.replicas[k];
        printf("Replica %s (%s): %lld reads, %lld failed; lag over %lld commits: ", r.name.c_str(),
               r.sync ? "sync" : "async", s.reads, s.errors, s.lagged);
        // With no commits measured the four lag values are -1, which would print as negative
        // times.
        if (s.lagged > 0)
            printf("median %.3f s, 90%% %.3f s, 99%% %.3f s, largest %.3f s", s.lag[0], s.lag[1],
                   s.lag[2], s.lag[3]);
        else
            printf("none");
        printf("; %lld appends missing", s.missing);
        // 0 counts as caught up; only a negative value means it never was. The other branch prints
        // the limit that was set, not a time measured.
        if (s.caughtup >= 0)
            printf(", caught up %.1f s after the workload.\n", s.caughtup);
        else
            printf(", not caught up %.0f s after the workload.\n", opts.catchup);
        (r.sync ? sync : async) += s.missing;
        for (const std::string& l : s.lines)
            (r.sync ? synclines : asynclines).push_back(l);
    }
    // Added only when something is missing, as its explanation; a finding with a count of 0 gets
    // no line.
    if (sync > 0 && !error.empty())
        synclines.push_back("the primary's replication log: " + error);
    bool promised = error.empty();
    // Hands the finding to the layer even when n is 0, but prints it only when there is something
    // to show.
    auto record = [](const char* kind, bool p, long long n, const std::vector<std::string>& ls) {
        std::vector<const char*> lines;
        for (const std::string& l : ls)
            lines.push_back(l.c_str());
        findingsrecord(kind, p, n, lines.data(), static_cast<int>(lines.size()));
        if (n == 0)
            return;
        printf("%s: %lld (%s)\n", kind, n, p ? "PROHIBITED" : "allowed");
        for (const std::string& l : ls)
            printf("  %s\n", l.c_str());
    };
    // When replicas were read both kinds are recorded, even if all have the same mode; the other
    // then has a count of 0. A check of files has no statistics and records neither.
    if (!replicastats.empty()) {
        record("sync-replica-missing", promised, sync, synclines);
        record("async-replica-missing", false, async, asynclines);
    }
    // True tells judged to turn the verdict to broken. Appends missing from asynchronous replicas,
    // or after a logged error, do not do so.
    return sync > 0 && promised;
}

// What this program adds to the report: the mode and the history's counts (null without a
// check), and the replicas read.
static std::string extra;
// Called without arguments right after parsing, so that a refusal already has its mode in the
// report, and again with the results, which replaces the whole text.
static void reportextra(const History* h = nullptr, Model model = SnapshotIsolation,
                        const CheckResult* r = nullptr, const Outcome* out = nullptr) {
    json j = {{"mode", opts.check ? "check" : "run"},
              {"history", r ? historyjson(h, model, r) : json(nullptr)},
              {"faults", r ? faultsjson(h, out) : json(nullptr)}};
    if (!opts.replicas.empty())
        j["replicas"] = replicasjson();
    // File names and replica names may hold bytes that are not UTF-8, for which dump throws by
    // default; this handler puts a replacement character there. The -1 keeps the result on one
    // line.
    extra = j.dump(-1, ' ', false, json::error_handler_t::replace);
    // Has to be set anew after each dump: assigning to extra can move its characters, and the old
    // pointer would dangle.
    run.extra = extra.c_str();
}

// A run or a check that got to its verdict: the findings' lines, the report, the exit status.
static int judged(const History* h, const Level* level, Model model, const CheckResult* checked,
                  double elapsed, const Outcome* out = nullptr) {
    // The caller's result is const, so the verdict is changed in a copy; r points at the copy and
    // sees the change.
    CheckResult replicated = *checked;
    const CheckResult* r = &replicated;
    // Has to come before printresult, which is given the verdict that this may change. Without
    // replicas it prints nothing and returns false.
    if (recordreplicas())
        replicated.verdict = JudgedBroken;
    printresult(stdout, h, level ? level->name : nullptr, model, r);
    recordfindings(model, r, h);
    reportextra(h, model, r, out);
    // Comes last because it draws on what the calls above left behind: the findings recorded,
    // run.untested and run.extra.
    return soloend(verdictexit(completeverdict(run.untested), 0), elapsed);
}

// The level and model a check judges by: those given, else the files' own (their first lines);
// files without one are read as made at snapshot. Files that disagree are judged only when a
// level or a model is given. False after a line saying why.
static bool judgement(const History* h, const Level** level, Model* model) {
    // With --level the headers are not looked at, so files of different levels, or of a level
    // unknown here, are judged all the same.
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
        // Only --level gets past an unknown level, by the return above; --model alone does not.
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
        // Saying nothing counts as a level of its own: a file made at "snapshot" and one without a
        // level disagree, although the second alone would be read as snapshot.
        agree = agree && l == said;
        agreemodel = agreemodel && hh.model == saidmodel;
        // The list for the refusal below, such as "a: snapshot, b: not said", so that the user
        // sees which file differs.
        which += std::string(i ? ", " : "") + h->files[i] + ": " + (l.empty() ? "not said" : l);
    }
    // A model given is enough for files of different levels, because checkhistory takes only a
    // model. The level then stays null, and checkfiles reports it as "mixed".
    if (!agree && !opts.model) {
        fbrefuse("Error:\tthe files were made at different levels (%s); give --level or --model.",
                 which.c_str());
        return false;
    }
    *level = !agree ? nullptr : said.empty() ? findlevel("snapshot") : findlevel(said.c_str());
    // The order matters: --model wins, then the model all files name, then the level's own. That
    // last case is reached only without --model, so the levels agree and *level is not null.
    if (opts.model)
        *model = static_cast<Model>(findmodel(opts.model));
    else if (agreemodel && !saidmodel.empty())
        *model = static_cast<Model>(findmodel(saidmodel.c_str()));
    else if (agreemodel)
        *model = modelof(*level);
    else {
        // The files agree on the level here but not on the model, and picking the first file's
        // would judge the others by a model they do not name.
        fbrefuse("Error:\tthe files name different models; give --model.");
        return false;
    }
    return true;
}

// All files go into one History and are checked as one, not file by file. The first that cannot be
// read ends the check without a verdict.
static int checkfiles() {
    History h;
    std::string error;
    for (const char* f : opts.files) {
        if (!readhistory(f, &h, &error)) {
            fbrefuse("Error:\t%s", error.c_str());
            return solorefused();
        }
    }
    // Worked out from the whole history, so it waits for the last file, and it has to be set
    // before h goes to the check.
    h.lossallowed = anyloss(&h);
    for (const std::string& at : h.cutshort)
        printf("%s: the last line is cut short (its writer stopped mid-line); it is left out.\n",
               at.c_str());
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
    // No workload ran, so there is no time to report: -1 stands in the place of the elapsed
    // seconds. The missing Outcome makes the connection counts null.
    return judged(&h, level, model, &r, -1);
}

// Writes the history to path; false after a line saying why it could not.
static bool writefile(const char* path, const History* h, const HistoryHeader* hh, bool edn) {
    // hh is used only for JSON Lines and may be null when edn is true, which is how main calls it.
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
    // stdio may hold the last writes back until the close, so a full disk can show up only here;
    // the result has to be looked at.
    bool ok = fclose(f) == 0;
    if (!ok)
        printf("Error:\tcannot write %s\n", path);
    return ok;
}

// An output file is tried before the run, so that a long run does not end without it.
static bool writable(const char* path, const char* option) {
    // Opening with "w" empties a file that exists already, so an earlier history under this name
    // is gone from here on, even if the run is then refused.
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
    // Zero or more is an exit status: a standard option was dealt with and nothing else is to be
    // done. Negative means go on.
    int standard = fbstandardoptions(argc, argv, usage);
    if (standard >= 0)
        return standard;
    solomain(&program, &run, workloadtallies(), argc, argv);
    // The database is the one the options leave, not the first argument.
    run.database = nullptr;
    // The result is held back and not acted on at once, so that reportextra can put the mode into
    // the report of a refusal too.
    bool parsed = parse(argc, argv);
    reportextra();
    if (!parsed)
        return solorefused();
    const Workload* w = &opts.w;
    program.isolation = w->level->name;
    // A check leaves before anything that needs a server: the transaction parameters, the
    // settings, the output files and the workload.
    if (opts.check)
        return checkfiles();
    run.database = w->database;
    run.threads = w->threads;
    // Rounded up, so that the threads' shares cover the total: 10 transactions on 4 threads give
    // (10 + 3) / 4 = 3 each. A timed run has no count and reports 0.
    run.iterationsperthread =
        w->transactions > 0 ? static_cast<int>((w->transactions + w->threads - 1) / w->threads) : 0;
    // The buffer and its length have to agree, and the level and wait options the buffer is made
    // from are known only now.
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
    if (opts.faults.kind) {
        const FaultPlan* fp = &opts.faults;
        printf("Faults: %s", fp->kind->name);
        if (fp->kind->takesms)
            printf(" %d ms", fp->ms);
        printf(" for %.0f s after every %.0f s", fp->duration, fp->interval);
        if (fp->count > 0)
            printf(", %d at most", fp->count);
        printf("\n");
    }
    // The history is written as the transactions end, so a run that dies leaves what it did.
    FILE* stream = nullptr;
    if (opts.history) {
        stream = fopen(opts.history, "w");
        if (!stream) {
            fbrefuse("Error:\t--history names a file that cannot be written: %s: %s", opts.history,
                     strerror(errno));
            return solorefused();
        }
        // setvbuf keeps using this buffer until the stream is closed, so it has to outlive it, and
        // it must be set before the first write.
        static char streambuf[1 << 16];
        setvbuf(stream, streambuf, _IOFBF, sizeof streambuf);
    }
    opts.w.stream = stream;
    Model model = modelof(w->level);
    // The first line, once the engine has said its version.
    opts.w.head = [&](FILE* f) {
        // The fields go by position. The function holds w and model by reference, which works
        // because both live in main until after runworkload.
        HistoryHeader hh = {true,
                            w->level->name,
                            modelnames[model],
                            workloadengine(),
                            !w->wait ? 1 : 0,
                            static_cast<long long>(w->seed),
                            true};
        writeheader(f, &hh);
    };
    // Filled by the faults callback below, which holds it by reference, and added to the history
    // only once runworkload has returned.
    std::vector<Nemesis> nemeses;
    std::string faultfailure;
    if (opts.faults.kind)
        opts.w.faults = [&] { runfaults(&opts.faults, w, &nemeses, &faultfailure); };
    History h;
    Outcome out;
    // Taken before the replicas' readers start, so the time includes starting them. The end is
    // taken before finishreplicas, so waiting for replicas does not lower the rate printed.
    long long begin = tickms();
    // Has to come before the workload: the primary journals only while attached, and this
    // attachment makes sure that it is from the first transaction on.
    if (!opts.replicas.empty())
        startreplicas(opts.replicas, w->database, &h);
    runworkload(w, &h, &out);
    double elapsed = (tickms() - begin) / 1000.0;
    // Has to happen before printfaults, anyloss and the check, which all read the faults from the
    // history.
    for (Nemesis& n : nemeses)
        h.nemeses.push_back(n);
    // The final reads are one more transaction in the history and not part of the workload: 1001
    // recorded with final reads make 1000. The replicas' reads have not been added yet.
    long long n = static_cast<long long>(h.txns.size()) - (out.finalreads ? 1 : 0);
    printf("%lld transactions in %f seconds (%.0f per second).\n", n, elapsed,
           elapsed > 0 ? n / elapsed : 0.0);
    if (!opts.replicas.empty()) {
        printf("Reading the replicas until they show the final reads (at most %.0f s) ...\n",
               opts.catchup);
        // finishreplicas appends to h.txns, so everything from this index on is new and still has
        // to go to the stream.
        size_t before = h.txns.size();
        finishreplicas(&h, opts.catchup, &replicastats);
        // Their reads end the streamed history.
        for (size_t i = before; stream && i < h.txns.size(); i++)
            writetxn(stream, &h, &h.txns[i]);
    }
    printfaults(&h, &out);
    // fclose stands first so that the stream is closed even when a write failed earlier.
    // streamfailed covers those earlier failures, which a close that succeeds would not show.
    bool written = !stream || (fclose(stream) == 0 && !out.streamfailed);
    if (!written)
        printf("Error:\tcannot write %s\n", opts.history);
    // Without a complete history on disk the run ends with 1 and no verdict. The EDN file is not
    // tried when the stream has already failed.
    if (!written || (opts.edn && !writefile(opts.edn, &h, nullptr, true))) {
        soloreport("write the history", 1, elapsed);
        return 1;
    }
    // Set before the check, like in checkfiles; the message for a history that cannot be checked
    // depends on it too.
    h.lossallowed = anyloss(&h);
    CheckResult r;
    std::string error;
    if (!checkhistory(&h, model, &r, &error)) {
        // The run wrote it: a malformed history is our own fault, unless a power cut took back
        // the numbers the database had given out.
        printf("Error:\tthe run's history: %s\n", error.c_str());
        if (h.lossallowed)
            printf("The power cut with forced writes off took back what the database had "
                   "counted: the history cannot be checked.\n");
        soloreport("check the history", 1, elapsed);
        return 1;
    }
    // Looked at again, since a stop may have been asked for during the workload or the wait for
    // the replicas; it is acted on before a verdict is given.
    if (fbstopping())
        fbinterrupted();
    // The engine's own failures are findings of the run, prohibited at every level; but after a
    // power cut with forced writes off a damaged database is what the setting risks.
    double lossat = firstloss(&h);
    // Counts the engine failures at or after the first loss. With failures at 3, 8 and 12 and the
    // loss at 8, two are allowed.
    long long allowedfaults = 0;
    for (double t : out.faulttimes)
        allowedfaults += t >= lossat;
    if (out.serverfaults > 0) {
        std::vector<const char*> lines;
        for (const std::string& l : out.faultlines)
            lines.push_back(l.c_str());
        // One failure that is not excused is enough to prohibit the finding: 2 allowed of 3 still
        // breaks the promise, and only 3 of 3 does not.
        bool promisedfault = allowedfaults < out.serverfaults;
        printf("server_fault: %lld (%s by %s", out.serverfaults,
               promisedfault ? "PROHIBITED" : "allowed", modelnames[model]);
        if (allowedfaults > 0)
            printf("; %lld after a power cut with forced writes off", allowedfaults);
        printf(")\n");
        for (const std::string& l : out.faultlines)
            printf("  %s\n", l.c_str());
        // Recorded before the fatal branch and before judged, so that it counts in the exit status
        // on both ways out.
        findingsrecord("server_fault", promisedfault, out.serverfaults, lines.data(),
                       static_cast<int>(lines.size()));
    }
    // Names the step that ended the run early, for the report; null means that the run got to its
    // end and can be judged in full.
    const char* fatal = out.fatal               ? out.fatal
                        : !out.finalreads       ? "final reads"
                        : !faultfailure.empty() ? "fault"
                                                : nullptr;
    if (!faultfailure.empty())
        printf("Error:\t%s\n", faultfailure.c_str());
    if (fatal) {
        // The history so far is checked and shown, but the run did not get to its end.
        printresult(stdout, &h, w->level->name, model, &r);
        recordfindings(model, &r, &h);
        // The return value is not needed here: the exit status comes from promisedfindings, after
        // the findings have been recorded.
        recordreplicas();
        reportextra(&h, model, &r, &out);
        printf("The run is fatal: %s; the history so far was checked.\n",
               out.fatal               ? "a thread could not attach again and go on"
               : !faultfailure.empty() ? "a fault could not be started or healed"
                                       : "the final reads could not be taken");
        // A promise broken before the end is still broken.
        int code = promisedfindings() > 0 ? 2 : 1;
        // A fatal run ends with 2 or 1 and never with 0: even with no promise broken it is not a
        // pass, because it did not get to its end.
        soloreport(fatal, code, elapsed);
        return code;
    }
    // The ordinary end of a run. judged records the findings itself, so nothing but server_fault
    // may have been recorded before it, or it would be counted twice.
    return judged(&h, w->level, model, &r, elapsed, &out);
}
