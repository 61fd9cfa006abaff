// rangeshare: 1 to 64 threads share one table; each writes its own block of 1000 keys, deletes
// the upper half in the same transaction, reconnects and reads its block back.
//
// Promise under load: work committed by one read-committed transaction is seen whole by a later
// one, and other threads' writes to the same table never leak into a key range; a pass is every
// worker fetching as many rows as worker 0 (500 on a fresh table), an audit that finds x0 holding
// exactly the kept lower half of every block and every worker having fetched its 500 rows, and
// exit 0. A mismatch or a failed step is a fatal report with exit 1; a failed audit check is a
// broken expectation (exit 2).
#include "audit.h"
#include "cli.h"
#include "fbwrap.h"
#include "platform.h"
#include "solo.h"
#include "stop.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ThreadParams : Worker {
    int32_t docreate;
    int32_t doinsert;
    int32_t doselect;
    const char* dbpath;
    int32_t rowcount;
};

static const char rangesharetpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                     isc_tpb_rec_version, isc_tpb_wait};

static const FbProgram program = {
    .tpb = rangesharetpb,
    .tpblen = sizeof rangesharetpb,
    .fatalform = FatalWithSqlerror,
    .releaseemptysqlda = true,
    .isolation = "read_committed",
    .choosesisolation = false,
    .tallies = true,
    .fatalreport = solofatalreport,
    .choosesapi = true,
    .interruptedreport = solointerruptedreport,
};

const int maxthreads = 64;
const int blockkeys = 1000; // keys a worker owns and inserts
const int keptkeys = 500;   // the lower part of its block that survives its delete
const int sqlsize = 128;    // SQL text buffer of workerfn

static void setintparam(XSQLVAR* var, int32_t value) {
    memcpy(var->sqldata, &value, sizeof value);
}

// Writes text into a described text parameter, padded (CHAR) or length-prefixed (VARCHAR).
static void settextparam(ThreadParams* rec, XSQLVAR* var, const char* text) {
    size_t len = strlen(text);
    if (len > static_cast<size_t>(var->sqllen))
        fbfatal(rec, "parameter longer than its column");
    if ((var->sqltype & ~1) == SQL_VARYING) {
        unsigned short n = static_cast<unsigned short>(len);
        memcpy(var->sqldata, &n, sizeof n);
        memcpy(var->sqldata + sizeof n, text, len);
    } else {
        memset(var->sqldata, ' ', var->sqllen);
        memcpy(var->sqldata, text, len);
    }
}

// The insert of one row, prepared once per worker: INTCOL, DBLCOL, CHARCOL, VCHARCOL.
static void prepareinsert(ThreadParams* rec, isc_db_handle* db, isc_tr_handle* tr,
                          isc_stmt_handle* stmt, XSQLDA** in) {
    char sql[sqlsize];
    snprintf(sql, sizeof sql, "INSERT INTO x%d VALUES (?, ?, ?, ?)", rec->tablenum);
    fbcheck(fballocstmt(rec, db, stmt), rec, "alloc statement");
    fbcheck(fbprepare(rec, tr, stmt, sql), rec, "insert into x#");
    fbcheck(fballocsqlda(rec, stmt, in, 1), rec, "alloc param sqlda");
    if (*in == nullptr || (*in)->sqld != 4)
        fbfatal(rec, "expected 4 parameters");
    XSQLVAR* v = (*in)->sqlvar;
    int keytype = v[0].sqltype & ~1;
    if ((keytype != SQL_LONG && keytype != SQL_INT64) || (v[1].sqltype & ~1) != SQL_DOUBLE ||
        (v[2].sqltype & ~1) != SQL_TEXT || (v[3].sqltype & ~1) != SQL_VARYING)
        fbfatal(rec, "expected integer, double, char and varchar parameters");
    for (int i = 0; i < 4; i++)
        *v[i].sqlind = 0;
}

// Inserts the worker's block and deletes its upper half, all in one transaction; returns false,
// rolled back, when the run's stop came first.
static bool insertblock(ThreadParams* rec, isc_db_handle* db, isc_tr_handle* tr) {
    int n = rec->tablenum;
    int t = rec->threadnum;
    char sql[sqlsize];
    isc_stmt_handle stmt = 0;
    XSQLDA* in = nullptr;

    fbcheck(fbbegintran(rec, db, tr), rec, "beginTran");
    prepareinsert(rec, db, tr, &stmt, &in);
    XSQLVAR* v = in->sqlvar;
    bool stopped = false;
    for (int i = 0; i < blockkeys; i++) {
        if (fbstopping()) {
            stopped = true;
            break;
        }
        // A key column of another width (a widened table) is the select's to refuse.
        if ((v[0].sqltype & ~1) == SQL_INT64) {
            int64_t key = blockkeys * t + i;
            memcpy(v[0].sqldata, &key, sizeof key);
        } else {
            setintparam(&v[0], blockkeys * t + i);
        }
        // DBLCOL as the text "t.i" reads.
        snprintf(sql, sizeof sql, "%d.%d", t, i);
        double d = strtod(sql, nullptr);
        memcpy(v[1].sqldata, &d, sizeof d);
        snprintf(sql, sizeof sql, "thread%d", t);
        settextparam(rec, &v[2], sql);
        snprintf(sql, sizeof sql, "row%d", i);
        settextparam(rec, &v[3], sql);
        fbcheck(fbexecute(rec, tr, &stmt, in), rec, "insert into x#");
    }
    fbcheck(fbfreestmt(rec, &stmt, DSQL_drop), rec, "drop statetment");
    fbfreesqlda(rec, &in);
    if (stopped) {
        fbcheck(fbrollback(rec, tr), rec, "rollback");
        return false;
    }
    snprintf(sql, sizeof sql, "DELETE from x%d where intcol >= %d and intcol < %d", n,
             blockkeys * t + keptkeys, blockkeys * t + blockkeys);
    fbcheck(fbexecimmed(rec, db, tr, sql), rec, "delete from");
    fbcheck(fbcommit(rec, tr), rec, "commit");
    return true;
}

// Reads the worker's block back on a fresh connection through the two-parameter select,
// counting the rows into rowcount.
static void selectblock(ThreadParams* rec, isc_db_handle* db, isc_tr_handle* tr) {
    int n = rec->tablenum;
    int t = rec->threadnum;
    isc_stmt_handle stmt = 0;
    XSQLDA* out = nullptr;
    XSQLDA* in = nullptr;
    char sql[sqlsize];

    fbcheck(fbdisconnect(rec, db), rec, "disconnect");
    fbcheck(fbconnect(rec, rec->dbpath, db), rec, "connect");
    fbcheck(fballocstmt(rec, db, &stmt), rec, "alloc statement");
    fbcheck(fbbegintran(rec, db, tr), rec, "beginTran");
    snprintf(sql, sizeof sql,
             "select INTCOL, DBLCOL, CHARCOL, VCHARCOL from x%d where INTCOL >= ? and INTCOL < ?",
             n);
    fbcheck(fbprepare(rec, tr, &stmt, sql), rec, "prepare");
    fbcheck(fballocsqlda(rec, &stmt, &out), rec, "alloc sqlda");
    fbcheck(fballocsqlda(rec, &stmt, &in, 1), rec, "alloc param sqlda");

    if (in) {
        if (in->sqld != 2)
            fbfatal(rec, "expected 2 parameter");
        // Both values are written as 32-bit integers, so both buffers must be that wide.
        if (in->sqlvar[0].sqllen != 4 || in->sqlvar[1].sqllen != 4)
            fbfatal(rec, "expected an int parameter");
        for (int i = 0; i < 2; i++)
            *in->sqlvar[i].sqlind = 0;
    }

    ISC_STATUS rc = 0;
    if (in) {
        setintparam(&in->sqlvar[0], blockkeys * t);
        setintparam(&in->sqlvar[1], blockkeys * t + blockkeys);
    }
    fbcheck(fbexecute(rec, tr, &stmt, in), rec, "execute");
    while (rc == 0) {
        rc = fbfetch(rec, &stmt, out);
        if (rc == 0)
            rec->rowcount++;
    }
    if (rc != 100)
        fbfatal(rec, "fetch");
    fbcheck(fbfreestmt(rec, &stmt, DSQL_close), rec, "close statetment");

    fbcheck(fbcommit(rec, tr), rec, "commit");
    fbcheck(fbfreestmt(rec, &stmt, DSQL_drop), rec, "drop statetment");
    fbfreesqlda(rec, &out);
    fbfreesqlda(rec, &in);
}

// Runs the phases the record's flags select, sets done, returns 0.
int workerfn(ThreadParams* rec) {
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;

    rec->rowcount = 0;
    if (rec->doselect)
        bump(rec->tally.iterations);
    fbcheck(fbconnect(rec, rec->dbpath, &db), rec, "connect");
    if (rec->docreate)
        solobuildtable(rec, &db, &tr);
    bool inserted = !rec->doinsert || insertblock(rec, &db, &tr);
    if (rec->doselect && inserted)
        selectblock(rec, &db, &tr);
    fbcheck(fbdisconnect(rec, &db), rec, "disconnect");
    rec->tally.endms.store(tickms(), std::memory_order_relaxed);
    rec->done.store(1, std::memory_order_release);
    return 0;
}

static ThreadParams threads[maxthreads];

// The end-state audit, once every worker has ended: x0 holds the lower half
// of every worker's block and nothing else, and every worker fetched its half.
static void audit(const char* dbpath, int nthreads) {
    // A record of its own, so that its reads stay out of the workers' tallies; a failure names
    // thread 0 as the main thread's work does.
    static ThreadParams auditrec;
    ThreadParams* rec = &auditrec;
    rec->dbpath = threads[0].dbpath;
    isc_db_handle db = 0;
    fbcheck(fbconnect(rec, dbpath, &db), rec, "audit connect");
    char sql[sqlsize];
    long long kept = static_cast<long long>(keptkeys) * nthreads;
    snprintf(sql, sizeof sql, "select count(*) from x%d", rec->tablenum);
    auditline("rangeshare", "rangeshare", "rows of x0", auditquery(rec, &db, sql), "expected",
              kept);
    snprintf(sql, sizeof sql,
             "select count(*) from x%d where intcol >= 0 and intcol < %d and mod(intcol, %d) < %d",
             rec->tablenum, blockkeys * nthreads, blockkeys, keptkeys);
    auditline("rangeshare", "rangeshare", "rows of x0 in the kept halves of the blocks",
              auditquery(rec, &db, sql), "expected", kept);
    for (int k = 0; k < nthreads; k++) {
        char what[audittextsize];
        snprintf(what, sizeof what, "rows fetched by thread %d", k);
        auditline("rangeshare", "rangeshare", what, threads[k].rowcount, "expected", keptkeys);
    }
    fbcheck(fbdisconnect(rec, &db), rec, "audit disconnect");
    auditsummary();
}

// What the run report needs besides the records; filled in before any worker starts.
static SoloRun run = {"rangeshare", nullptr, 0, 1, false, 0, nullptr, false, nullptr};

// The count in decimal digits only, or -1: a sign, a space or a suffix is not a count.
static long threadcount(const char* s) {
    long v = 0;
    if (*s == '\0')
        return -1;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return -1;
        if (v <= maxthreads)
            v = v * 10 + (*s - '0');
    }
    return v;
}

static void usage(const char* prog) {
    printf("Usage:\t%s <full-path-to-database-file.ext> <num threads>\n", prog);
}

int main(int argc, char** argv) {
    int standard = fbstandardoptions(argc, argv, usage);
    if (standard >= 0)
        return standard;
    solomain(&program, &run, talliesof(threads, maxthreads), argc, argv);
    if (const char* option = fboptionamong(argc, argv, 1)) {
        fbrefuseoption(argv[0], option);
        return solorefused();
    }
    if (argc < 3) {
        fbrefuse("Usage:\t%s <full-path-to-database-file.ext> <num threads>\n", argv[0]);
        return solorefused();
    }
    long count = threadcount(argv[2]);
    if (count < 1 || count > maxthreads) {
        fbrefuse("Error:\tInvalid number of threads specified %s\n", argv[2]);
        return solorefused();
    }
    if (!solosettings())
        return solorefused();
    fbstoppoint();
    const char* dbpath = argv[1];
    int nthreads = static_cast<int>(count);
    run.threads = nthreads;

    threads[0].docreate = 1;
    threads[0].doinsert = 0;
    threads[0].doselect = 0;
    threads[0].dbpath = dbpath;
    workerfn(&threads[0]);
    solobuilt(&threads[0]);

    long long start = solostart(nthreads);
    printf("Starting %d threads to update table\n", nthreads);
    for (int k = 0; k < nthreads; k++) {
        threads[k].doselect = 1;
        threads[k].doinsert = 1;
        threads[k].docreate = 0;
        threads[k].tablenum = 0;
        threads[k].threadnum = k;
        threads[k].dbpath = dbpath;
        threads[k].done.store(0, std::memory_order_relaxed);
        startworker(workerfn, &threads[k], k);
    }

    for (int k = 0; k < nthreads; k++) {
        waitfordone(threads[k].done);
        // Stopped workers fetched what they got to: no count to compare.
        fbstoppoint();
        if (k != 0 && threads[k].rowcount != threads[0].rowcount)
            fbfatal(&threads[0], "Threads fetched different numbers of rows");
    }
    long long end = tickms();
    printf("\n%d rows inserted and ", blockkeys);
    printf("%d threads each selected %d rows in %f seconds.\n\n", nthreads, threads[0].rowcount,
           (end - start) / 1000.0);
    audit(dbpath, nthreads);
    // The audit's failures are findings; the verdict of the run decides the exit status.
    int code = verdictexit(completeverdict(false), 0);
    fbstoppoint();
    // Every worker inserted its block: the rows written beside the rows fetched (totals).
    static char extra[64];
    snprintf(extra, sizeof extra, "{\"rows_inserted\": %lld}",
             static_cast<long long>(nthreads) * blockkeys);
    run.extra = extra;
    return soloend(code, (end - start) / 1000.0);
}
