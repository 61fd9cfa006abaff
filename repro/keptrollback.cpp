// keptrollback: does a rolled-back transaction leave nothing behind? Threads on attachments of
// their own take two one-row tables in opposite orders (half update aa then bb, half bb then aa)
// in snapshot wait transactions, so that they deadlock; every transaction is rolled back, its
// status checked, and the end state must equal the start (aa = 1, bb = 100).
// Build: g++ -std=c++17 -O2 -Wall -o keptrollback keptrollback.cpp -lfbclient -lpthread
// Usage: keptrollback [-t threads] [-r runs] [-i iterations] [-w] [--keep] [--process-each]
//        DATABASE
//   DATABASE is a file (embedded engine) or host/port:/path; it is created for each run and
//   dropped after it, so it must not exist. -w creates it with forced writes on (default off).
//   --keep keeps each run's database (with several runs, the run's number goes before the
//   extension: x-3.fdb) and prints its path. The runs follow one another in this process: embedded,
//   the faults showed more often so than with a fresh process per run. --process-each gives each
//   run a process of its own (--same-process, the default, is accepted too).
//   Login: DBTEST_USER (default sysdba), DBTEST_PASSWORD. Each deadlock costs the engine's
//   DeadlockTimeout (10 s by default); embedded, point FIREBIRD at a root whose firebird.conf sets
//   DeadlockTimeout = 1, as the suite's runs do.
// A run kept a change when the end state differs or a rollback fails; an update refused with
// "no current record for fetch operation" (the rows are always there) is counted apart. Each
// worker's counts follow the run's line (every update that ran, and those that changed no row),
// and which of the updates that ran, had they been kept, give the end state.
// Exit: 0 every run ended as it started with no such refusal, 2 some run did not, 1 usage
// or a failure of the program's own.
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

static const int start_aa = 1, start_bb = 100;
enum Finding { Kept = 1, NoCurrent = 2 };

struct Worker {
    const char* first;
    const char* second;
    long transactions = 0, deadlocks = 0, rollbackfailures = 0, nocurrent = 0;
    long ran[2] = {0, 0}, zerorows[2] = {0, 0}; // per statement: executed, changed no row
    std::string failure; // empty unless the worker stopped on an unexpected error
};

// The two orders; the amounts differ so that a kept change shows whose it was.
static const char* const orders[2][2] = {
    {"UPDATE aa SET n = n + 50", "UPDATE bb SET n = n - 10"},
    {"UPDATE bb SET n = n + 5", "UPDATE aa SET n = n - 3"},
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

static void work(Worker* w, int iterations) {
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    isc_stmt_handle stmts[2] = {0, 0};
    const char* sql[2] = {w->first, w->second};
    auto fail = [&](const char* step) {
        w->failure = std::string(step) + ": " + statustext(st);
        stopall = true;
        ISC_STATUS_ARRAY ignore;
        if (tr)
            isc_rollback_transaction(ignore, &tr);
        for (auto& s : stmts)
            if (s)
                isc_dsql_free_statement(ignore, &s, DSQL_drop);
        if (db)
            isc_detach_database(ignore, &db);
    };
    if (!attach(&db, st))
        return fail("attach");
    if (!begin(&db, &tr, st))
        return fail("start");
    for (int k = 0; k < 2; k++)
        if (isc_dsql_allocate_statement(st, &db, &stmts[k]) ||
            isc_dsql_prepare(st, &tr, &stmts[k], 0, sql[k], 3, nullptr))
            return fail("prepare");
    if (isc_commit_transaction(st, &tr))
        return fail("commit after prepare");
    for (int i = 0; i < iterations && !stopall; i++) {
        if (!begin(&db, &tr, st))
            return fail("start");
        w->transactions++;
        for (int k = 0; k < 2; k++) {
            if (!isc_dsql_execute(st, &tr, &stmts[k], 1, nullptr)) {
                long rows = updatedrows(&stmts[k], st);
                if (rows < 0)
                    return fail("isc_info_sql_records");
                w->ran[k]++;
                w->zerorows[k] += rows == 0;
                continue;
            }
            // The rows are always there: losing one mid-scan is the engine's fault.
            if (hascode(st, isc_no_cur_rec))
                w->nocurrent++;
            else if (!refused(st))
                return fail("update");
            else
                w->deadlocks++;
            break;
        }
        // Whatever the updates did, the transaction must leave no trace.
        if (isc_rollback_transaction(st, &tr)) {
            w->rollbackfailures++;
            fprintf(stderr, "rollback failed: %s\n", statustext(st).c_str());
            return fail("rollback");
        }
    }
    for (auto& s : stmts)
        if (isc_dsql_free_statement(st, &s, DSQL_drop))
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

// The one pair of counts a and b with a * plus + b * minus == gap, a <= na, b <= nb, a + b least;
// false when none gives the gap.
static bool explain(long gap, long plus, long na, long minus, long nb, long* a, long* b) {
    for (long total = 0; total <= na + nb; total++)
        for (long x = total < nb ? 0 : total - nb; x <= na && x <= total; x++)
            if (x * plus + (total - x) * minus == gap) {
                *a = x;
                *b = total - x;
                return true;
            }
    return false;
}

// Prints which of the updates that ran, had they been kept, give a table's end state.
static void explaintable(const char* table, long gap, long plus, long na, long minus, long nb) {
    long a = 0, b = 0;
    if (gap == 0)
        return;
    if (explain(gap, plus, na, minus, nb, &a, &b))
        printf("  %s is %+ld off its start: %ld of its %+ld updates and %ld of its %+ld updates "
               "kept\n",
               table, gap, a, plus, b, minus);
    else
        printf("  %s is %+ld off its start: no choice of the updates that ran gives that\n", table,
               gap);
}

// One run on a fresh database; returns -1 on failure, else Kept and NoCurrent as they happened.
static int onerun(int run, int threads, int iterations) {
    ISC_STATUS_ARRAY st;
    std::string dpb;
    buildblock(&dpb, true);
    isc_db_handle db = 0;
    if (isc_create_database(st, 0, dbpath.c_str(), &db, short(dpb.size()), dpb.data(), 0)) {
        printf("cannot create %s: %s\n", dbpath.c_str(), statustext(st).c_str());
        return -1;
    }
    char insaa[64], insbb[64];
    snprintf(insaa, sizeof insaa, "INSERT INTO aa VALUES (%d)", start_aa);
    snprintf(insbb, sizeof insbb, "INSERT INTO bb VALUES (%d)", start_bb);
    if (!execsql(&db, "CREATE TABLE aa (n INTEGER)", st) ||
        !execsql(&db, "CREATE TABLE bb (n INTEGER)", st) || !execsql(&db, insaa, st) ||
        !execsql(&db, insbb, st) || isc_detach_database(st, &db)) {
        printf("cannot set up %s: %s\n", dbpath.c_str(), statustext(st).c_str());
        return -1;
    }
    if (!checkforcedwrites(run, st))
        return -1;

    std::vector<Worker> workers(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) {
        workers[i].first = orders[i % 2][0];
        workers[i].second = orders[i % 2][1];
        pool.emplace_back(work, &workers[i], iterations);
    }
    for (auto& t : pool)
        t.join();

    long transactions = 0, deadlocks = 0, rollbackfailures = 0, nocurrent = 0, aa = 0, bb = 0;
    bool otherfailure = false;
    for (auto& w : workers) {
        transactions += w.transactions;
        deadlocks += w.deadlocks;
        rollbackfailures += w.rollbackfailures;
        nocurrent += w.nocurrent;
        if (!w.failure.empty()) {
            printf("run %d: a worker stopped: %s\n", run, w.failure.c_str());
            otherfailure = otherfailure || w.rollbackfailures == 0;
        }
    }
    bool read = attach(&db, st) && readint(&db, "SELECT n FROM aa", &aa, st) &&
                readint(&db, "SELECT n FROM bb", &bb, st);
    if (!read)
        printf("run %d: cannot read the end state: %s\n", run, statustext(st).c_str());
    if (db && keep && isc_detach_database(st, &db))
        printf("run %d: cannot detach %s: %s\n", run, dbpath.c_str(), statustext(st).c_str());
    else if (db && !keep && isc_drop_database(st, &db))
        printf("run %d: cannot drop %s: %s\n", run, dbpath.c_str(), statustext(st).c_str());
    if (!read || otherfailure)
        return -1;
    bool kept = aa != start_aa || bb != start_bb || rollbackfailures > 0;
    printf("run %d: %ld transactions rolled back, %ld deadlocks, \"no current record\" %ld, %ld "
           "failed rollbacks, aa = %ld, bb = %ld (start %d, %d)%s%s\n",
           run, transactions - rollbackfailures, deadlocks, nocurrent, rollbackfailures, aa, bb,
           start_aa, start_bb, kept ? "  KEPT" : "", nocurrent ? "  NO CURRENT RECORD" : "");
    // Per order: the runs of its two statements (aa's and bb's update in each order).
    long ran[2][2] = {{0, 0}, {0, 0}};
    for (size_t i = 0; i < workers.size(); i++) {
        const Worker& w = workers[i];
        printf("  worker %zu (%s; %s): %ld transactions, the first ran %ld times (%ld changed no "
               "row), the second %ld (%ld), %ld deadlocks, \"no current record\" %ld\n",
               i + 1, w.first, w.second, w.transactions, w.ran[0], w.zerorows[0], w.ran[1],
               w.zerorows[1], w.deadlocks, w.nocurrent);
        ran[i % 2][0] += w.ran[0];
        ran[i % 2][1] += w.ran[1];
    }
    // aa: +50 first in order 0, -3 second in order 1; bb: -10 second in order 0, +5 first in 1.
    explaintable("aa", aa - start_aa, 50, ran[0][0], -3, ran[1][1]);
    explaintable("bb", bb - start_bb, 5, ran[1][0], -10, ran[0][1]);
    if (keep)
        printf("  database kept: %s\n", dbpath.c_str());
    return (kept ? Kept : 0) | (nocurrent ? NoCurrent : 0);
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
static int forkedrun(int run, int threads, int iterations) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return -1;
    }
    if (pid == 0) {
        int r = onerun(run, threads, iterations);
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
    return code <= (Kept | NoCurrent) ? code : -1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int threads = 4, runs = 20, iterations = 50, opt;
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
                   argv[0], "iterations");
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
            iterations = number(optarg);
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
    if (optind != argc - 1 || threads < 2 || threads > 64 || runs < 1 || iterations < 1) {
        fprintf(stderr,
                "usage: %s [-t threads 2..64] [-r runs] [-i iterations] [-w] [--keep] "
                "[--process-each] DATABASE\n",
                argv[0]);
        return 1;
    }
    std::string base = argv[optind];
    if (!buildblock(&dpb, true)) {
        fprintf(stderr, "DBTEST_USER or DBTEST_PASSWORD is longer than 255 bytes\n");
        return 1;
    }
    printf("keptrollback: %d threads, %d transactions each, %d runs, forced writes %s, %s\n",
           threads, iterations, runs, forcedwrites ? "on" : "off",
           sameprocess ? "all in one process" : "a process each");
    int kept = 0, nocurrent = 0;
    takestops();
    for (int run = 1; run <= runs; run++) {
        dbpath = runpath(base, run, runs);
        int r =
            sameprocess ? onerun(run, threads, iterations) : forkedrun(run, threads, iterations);
        if (stopsignal) {
            printf("keptrollback: INTERRUPTED by SIG%s after %d of %d runs\n",
                   sigabbrev_np(stopsignal.load()), run - 1, runs);
            return 128 + stopsignal.load();
        }
        if (r < 0)
            return 1;
        kept += (r & Kept) != 0;
        nocurrent += (r & NoCurrent) != 0;
        stopall = stopsignal.load() != 0;
    }
    printf("keptrollback: runs that kept a rolled-back change: %d of %d (%.0f%%)\n", kept, runs,
           100.0 * kept / runs);
    printf("keptrollback: runs with \"no current record\": %d of %d (%.0f%%)\n", nocurrent, runs,
           100.0 * nocurrent / runs);
    return kept || nocurrent ? 2 : 0;
}
