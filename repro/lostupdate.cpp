// lostupdate: does every committed UPDATE of a one-row table count? Threads on attachments of
// their own add to and subtract from the row of t with `UPDATE t SET n = n + d` (no WHERE) in
// snapshot wait transactions, retrying refused updates, read the statement's affected-row count
// after every successful update, and compare the end value with the sum of the committed updates.
// Build: g++ -std=c++17 -O2 -Wall -o lostupdate lostupdate.cpp -lfbclient -lpthread
// Usage: lostupdate [-t threads] [-r runs] [-i updates] [-w] [--keep] [--process-each] DATABASE
//   DATABASE is a file (embedded engine) or host/port:/path; it is created for each run and
//   dropped after it, so it must not exist. -w creates it with forced writes on (default off).
//   --keep keeps each run's database (with several runs, the run's number goes before the
//   extension: x-3.fdb) and prints its path. The runs follow one another in this process: embedded,
//   the faults showed more often so than with a fresh process per run. --process-each gives each
//   run a process of its own (--same-process, the default, is accepted too).
//   Login: DBTEST_USER (default sysdba), DBTEST_PASSWORD. Embedded, point FIREBIRD at a root
//   whose firebird.conf sets DeadlockTimeout = 1 to match the suite's runs.
// A run lost an update when one reported success but changed no row, or when the end value is
// off; an update refused with "no current record for fetch operation" (the row is always there)
// is counted apart, as a second face of the fault, and tried again. Each worker's counts follow
// the run's line, and what the zero-row updates account for of the gap in the end value.
// Exit: 0 no run showed either, 2 some run did, 1 usage or a failure of the program's own.
#include <ibase.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

static const int start_value = 1;
enum Finding { Lost = 1, NoCurrent = 2 };

struct Worker {
    int delta = 0;
    long committed = 0, sum = 0, zerorows = 0, retries = 0, nocurrent = 0;
    std::string failure; // empty unless the worker stopped on an unexpected error
};

static std::string dbpath;
static bool forcedwrites = false, keep = false;
static std::atomic<bool> stopall{false};

// Ctrl-C, SIGTERM or SIGHUP: the workers stop, the run's database goes as after any run and no
// further run starts; a second signal ends the process at once. The signals are blocked in every
// thread (the embedded engine would take them as a shutdown) and taken by one of our own.
static std::atomic<int> stopsignal{0};
static void takestops() {
    sigset_t set;
    sigemptyset(&set);
    // A signal ignored at the start (nohup) stays ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0)
                continue;
            if (stopsignal.exchange(sig) != 0)
                _exit(128 + sig);
            stopall = true;
        }
    }).detach();
}

static std::string statustext(const ISC_STATUS* status) {
    std::string text;
    char line[512];
    const ISC_STATUS* p = status;
    while (fb_interpret(line, sizeof line, &p)) {
        if (!text.empty())
            text += "; ";
        text += line;
    }
    return text;
}

// Whether the status vector carries the GDS code anywhere, not only first.
static bool hascode(const ISC_STATUS* s, ISC_STATUS code) {
    for (int i = 0; i < ISC_STATUS_LENGTH - 1 && s[i] != isc_arg_end;) {
        if (s[i] == isc_arg_gds && s[i + 1] == code)
            return true;
        i += s[i] == isc_arg_cstring ? 3 : 2;
    }
    return false;
}

// A refusal caused by another transaction: roll back and try again.
static bool refused(const ISC_STATUS* s) {
    return hascode(s, isc_deadlock) || hascode(s, isc_update_conflict) ||
           hascode(s, isc_lock_conflict) || hascode(s, isc_lock_timeout);
}

// The attach (or create) block; false when a setting does not fit in it.
static bool buildblock(std::string* dpb, bool create) {
    const char* user = getenv("DBTEST_USER");
    const char* pass = getenv("DBTEST_PASSWORD");
    std::string u = user && *user ? user : "sysdba", p = pass ? pass : "";
    if (u.size() > 255 || p.size() > 255)
        return false;
    *dpb = std::string(1, isc_dpb_version1);
    *dpb += char(isc_dpb_user_name) + std::string(1, char(u.size())) + u;
    if (!p.empty())
        *dpb += char(isc_dpb_password) + std::string(1, char(p.size())) + p;
    if (create) {
        const char extra[] = {isc_dpb_sql_dialect,       4, 3, 0, 0, 0, isc_dpb_force_write, 1,
                              char(forcedwrites ? 1 : 0)};
        dpb->append(extra, sizeof extra);
    }
    return true;
}

static bool attach(isc_db_handle* db, ISC_STATUS* st) {
    std::string dpb;
    buildblock(&dpb, false);
    *db = 0;
    return !isc_attach_database(st, 0, dbpath.c_str(), db, short(dpb.size()), dpb.data());
}

static bool begin(isc_db_handle* db, isc_tr_handle* tr, ISC_STATUS* st) {
    static const char tpb[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_wait, isc_tpb_write};
    *tr = 0;
    return !isc_start_transaction(st, tr, 1, db, short(sizeof tpb), tpb);
}

// Rows the last execution of the statement updated, or -1 when the count cannot be read.
static long updatedrows(isc_stmt_handle* stmt, ISC_STATUS* st) {
    static const char items[] = {isc_info_sql_records};
    char buf[128];
    if (isc_dsql_sql_info(st, stmt, sizeof items, items, sizeof buf, buf) ||
        buf[0] != isc_info_sql_records)
        return -1;
    const char* p = buf + 3;
    const char* end = buf + 3 + isc_vax_integer(buf + 1, 2);
    while (p < end && *p != isc_info_end) {
        char item = *p;
        short len = short(isc_vax_integer(p + 1, 2));
        if (item == isc_info_req_update_count)
            return isc_vax_integer(p + 3, len);
        p += 3 + len;
    }
    return -1;
}

static void work(Worker* w, int updates) {
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    char sql[64];
    snprintf(sql, sizeof sql, "UPDATE t SET n = n + %d", w->delta);
    auto fail = [&](const char* step) {
        w->failure = std::string(step) + ": " + statustext(st);
        stopall = true;
        if (tr)
            isc_rollback_transaction(st, &tr);
        if (stmt)
            isc_dsql_free_statement(st, &stmt, DSQL_drop);
        if (db)
            isc_detach_database(st, &db);
    };
    if (!attach(&db, st))
        return fail("attach");
    if (isc_dsql_allocate_statement(st, &db, &stmt))
        return fail("allocate");
    if (!begin(&db, &tr, st))
        return fail("start");
    if (isc_dsql_prepare(st, &tr, &stmt, 0, sql, 3, nullptr) || isc_commit_transaction(st, &tr))
        return fail("prepare");
    while (w->committed < updates && !stopall) {
        if (!begin(&db, &tr, st))
            return fail("start");
        if (isc_dsql_execute(st, &tr, &stmt, 1, nullptr)) {
            // The one row is always there: losing it mid-scan is the engine's fault, and a face
            // of the same anomaly, so it is counted and the update tried again.
            if (hascode(st, isc_no_cur_rec))
                w->nocurrent++;
            else if (!refused(st))
                return fail("update");
            w->retries++;
            if (isc_rollback_transaction(st, &tr))
                return fail("rollback");
            continue;
        }
        long rows = updatedrows(&stmt, st);
        if (rows < 0)
            return fail("isc_info_sql_records");
        if (isc_commit_transaction(st, &tr)) {
            if (!refused(st))
                return fail("commit");
            w->retries++;
            if (isc_rollback_transaction(st, &tr))
                return fail("rollback");
            continue;
        }
        w->committed++;
        w->sum += w->delta;
        if (rows == 0)
            w->zerorows++;
    }
    if (isc_dsql_free_statement(st, &stmt, DSQL_drop))
        return fail("free");
    if (isc_detach_database(st, &db))
        return fail("detach");
}

// Runs one statement in a transaction of its own.
static bool execsql(isc_db_handle* db, const char* sql, ISC_STATUS* st) {
    isc_tr_handle tr = 0;
    if (!begin(db, &tr, st))
        return false;
    if (isc_dsql_execute_immediate(st, db, &tr, 0, sql, 3, nullptr)) {
        ISC_STATUS_ARRAY ignore;
        isc_rollback_transaction(ignore, &tr);
        return false;
    }
    return !isc_commit_transaction(st, &tr);
}

// The one integer of a one-row query, in a new transaction.
static bool readint(isc_db_handle* db, const char* sql, long* value, ISC_STATUS* st) {
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    XSQLDA* da = static_cast<XSQLDA*>(calloc(1, XSQLDA_LENGTH(1)));
    da->version = SQLDA_VERSION1;
    da->sqln = 1;
    ISC_LONG n = 0;
    short isnull = 0;
    bool ok = begin(db, &tr, st) && !isc_dsql_allocate_statement(st, db, &stmt) &&
              !isc_dsql_prepare(st, &tr, &stmt, 0, sql, 3, da) && da->sqld == 1;
    if (ok) {
        da->sqlvar[0].sqltype = SQL_LONG + 1;
        da->sqlvar[0].sqlscale = 0;
        da->sqlvar[0].sqllen = sizeof n; // a smaller column is widened, through a server too
        da->sqlvar[0].sqldata = reinterpret_cast<char*>(&n);
        da->sqlvar[0].sqlind = &isnull;
        ok = !isc_dsql_execute(st, &tr, &stmt, 1, nullptr) &&
             isc_dsql_fetch(st, &stmt, 1, da) == 0 && !isnull;
    }
    ISC_STATUS_ARRAY ignore;
    if (stmt)
        isc_dsql_free_statement(ignore, &stmt, DSQL_drop);
    if (tr)
        isc_commit_transaction(ok ? st : ignore, &tr);
    free(da);
    *value = n;
    return ok;
}

// Whether the new database has the forced writes asked for, as the engine itself says.
static bool checkforcedwrites(int run, ISC_STATUS* st) {
    isc_db_handle db = 0;
    long on = -1;
    bool read =
        attach(&db, st) && readint(&db, "SELECT MON$FORCED_WRITES FROM MON$DATABASE", &on, st);
    if (!read)
        printf("run %d: cannot read MON$FORCED_WRITES: %s\n", run, statustext(st).c_str());
    else if (on != (forcedwrites ? 1 : 0))
        printf("run %d: the database has forced writes %s, not %s as asked\n", run,
               on ? "on" : "off", forcedwrites ? "on" : "off");
    ISC_STATUS_ARRAY ignore;
    if (db)
        isc_detach_database(ignore, &db);
    return read && on == (forcedwrites ? 1 : 0);
}

// One run on a fresh database; returns -1 on failure, else Lost and NoCurrent as they happened.
static int onerun(int run, int threads, int updates) {
    ISC_STATUS_ARRAY st;
    std::string dpb;
    buildblock(&dpb, true);
    isc_db_handle db = 0;
    if (isc_create_database(st, 0, dbpath.c_str(), &db, short(dpb.size()), dpb.data(), 0)) {
        printf("cannot create %s: %s\n", dbpath.c_str(), statustext(st).c_str());
        return -1;
    }
    char insert[64];
    snprintf(insert, sizeof insert, "INSERT INTO t VALUES (%d)", start_value);
    if (!execsql(&db, "CREATE TABLE t (n INTEGER)", st) || !execsql(&db, insert, st) ||
        isc_detach_database(st, &db)) {
        printf("cannot set up %s: %s\n", dbpath.c_str(), statustext(st).c_str());
        return -1;
    }
    if (!checkforcedwrites(run, st))
        return -1;

    // Even workers add, odd ones subtract, by different amounts so that sums stay telling.
    std::vector<Worker> workers(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) {
        workers[i].delta = i % 2 == 0 ? 3 + i : -(2 + i);
        pool.emplace_back(work, &workers[i], updates);
    }
    for (auto& t : pool)
        t.join();

    long committed = 0, implied = start_value, zerorows = 0, retries = 0, nocurrent = 0;
    long found = 0;
    for (auto& w : workers) {
        if (!w.failure.empty())
            printf("run %d: a worker stopped: %s\n", run, w.failure.c_str());
        committed += w.committed;
        implied += w.sum;
        zerorows += w.zerorows;
        retries += w.retries;
        nocurrent += w.nocurrent;
    }
    bool read = attach(&db, st) && readint(&db, "SELECT n FROM t", &found, st);
    if (!read)
        printf("run %d: cannot read the end value: %s\n", run, statustext(st).c_str());
    if (db && keep && isc_detach_database(st, &db))
        printf("run %d: cannot detach %s: %s\n", run, dbpath.c_str(), statustext(st).c_str());
    else if (db && !keep && isc_drop_database(st, &db))
        printf("run %d: cannot drop %s: %s\n", run, dbpath.c_str(), statustext(st).c_str());
    if (!read || stopall)
        return -1;
    bool lost = zerorows > 0 || found != implied;
    printf("run %d: committed %ld, retried %ld, zero-row updates %ld, \"no current record\" %ld, "
           "end value %ld vs implied %ld%s%s\n",
           run, committed, retries, zerorows, nocurrent, found, implied, lost ? "  LOST" : "",
           nocurrent ? "  NO CURRENT RECORD" : "");
    long unseen = 0; // what the updates that changed no row would have added
    for (size_t i = 0; i < workers.size(); i++) {
        const Worker& w = workers[i];
        printf("  worker %zu adds %+d: committed %ld, sum %+ld, retried %ld, zero-row updates %ld "
               "(%+ld), \"no current record\" %ld\n",
               i + 1, w.delta, w.committed, w.sum, w.retries, w.zerorows, w.zerorows * w.delta,
               w.nocurrent);
        unseen += w.zerorows * w.delta;
    }
    if (lost)
        printf("  the end value is %+ld off the implied; the zero-row updates account for %+ld%s\n",
               found - implied, -unseen,
               found - implied == -unseen
                   ? ", all of it"
                   : ": the rest went with updates that counted a changed row");
    if (keep)
        printf("  database kept: %s\n", dbpath.c_str());
    return (lost ? Lost : 0) | (nocurrent ? NoCurrent : 0);
}

// A count given on the command line: decimal digits only, else -1.
static int number(const char* text) {
    char* end = nullptr;
    long n = strtol(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && n <= 1000000 ? int(n) : -1;
}

// The database of one run: DATABASE itself, or when several runs keep theirs, the run's number
// before the extension (x.fdb becomes x-3.fdb).
static std::string runpath(const std::string& base, int run, int runs) {
    if (!keep || runs == 1)
        return base;
    size_t slash = base.find_last_of("/:\\");
    size_t dot = base.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        dot = base.size();
    return base.substr(0, dot) + "-" + std::to_string(run) + base.substr(dot);
}

// Runs one run in a child process, so that every run starts with a fresh client and, embedded,
// a fresh engine; the parent never loads either. Returns what onerun returned there.
static int forkedrun(int run, int threads, int updates) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return -1;
    }
    if (pid == 0) {
        int r = onerun(run, threads, updates);
        fflush(stdout);
        _exit(r < 0 ? 100 : r);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        perror("waitpid");
        return -1;
    }
    if (WIFSIGNALED(status)) {
        printf("run %d: its process ended on signal %d\n", run, WTERMSIG(status));
        return -1;
    }
    int code = WEXITSTATUS(status);
    return code <= (Lost | NoCurrent) ? code : -1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int threads = 6, runs = 20, updates = 3000, opt;
    bool sameprocess = true;
    static const option longopts[] = {
        {"keep", no_argument, nullptr, 'k'},
        {"same-process", no_argument, nullptr, 's'},
        {"process-each", no_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // One line of our own for a bad option, rather than getopt's and the usage.
    opterr = 0;
    while ((opt = getopt_long(argc, argv, ":t:r:i:wh", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            printf("usage: %s [-t threads 2..64] [-r runs] [-i %s] [-w] [--keep] "
                   "[--process-each] DATABASE\n",
                   argv[0], "updates");
            return 0;
        case '?':
        case ':':
            fprintf(stderr, "%s: %s option %s; %s --help shows the usage\n", argv[0],
                    opt == ':' ? "a value is missing after the" : "unknown", argv[optind - 1],
                    argv[0]);
            return 1;
        case 't':
            threads = number(optarg);
            break;
        case 'r':
            runs = number(optarg);
            break;
        case 'i':
            updates = number(optarg);
            break;
        case 'w':
            forcedwrites = true;
            break;
        case 'k':
            keep = true;
            break;
        case 's':
            sameprocess = true;
            break;
        case 'p':
            sameprocess = false;
            break;
        default:
            threads = 0;
        }
    }
    std::string dpb;
    if (optind != argc - 1 || threads < 2 || threads > 64 || runs < 1 || updates < 1) {
        fprintf(stderr,
                "usage: %s [-t threads 2..64] [-r runs] [-i updates] [-w] [--keep] "
                "[--process-each] DATABASE\n",
                argv[0]);
        return 1;
    }
    std::string base = argv[optind];
    if (!buildblock(&dpb, true)) {
        fprintf(stderr, "DBTEST_USER or DBTEST_PASSWORD is longer than 255 bytes\n");
        return 1;
    }
    printf("lostupdate: %d threads, %d committed updates each, %d runs, forced writes %s, %s\n",
           threads, updates, runs, forcedwrites ? "on" : "off",
           sameprocess ? "all in one process" : "a process each");
    int lost = 0, nocurrent = 0;
    takestops();
    for (int run = 1; run <= runs; run++) {
        dbpath = runpath(base, run, runs);
        int r = sameprocess ? onerun(run, threads, updates) : forkedrun(run, threads, updates);
        if (stopsignal) {
            printf("lostupdate: INTERRUPTED by SIG%s after %d of %d runs\n",
                   sigabbrev_np(stopsignal.load()), run - 1, runs);
            return 128 + stopsignal.load();
        }
        if (r < 0)
            return 1;
        lost += (r & Lost) != 0;
        nocurrent += (r & NoCurrent) != 0;
    }
    printf("lostupdate: runs that lost an update: %d of %d (%.0f%%)\n", lost, runs,
           100.0 * lost / runs);
    printf("lostupdate: runs with \"no current record\": %d of %d (%.0f%%)\n", nocurrent, runs,
           100.0 * nocurrent / runs);
    return lost || nocurrent ? 2 : 0;
}
