// solotab: builds one 1000-row table with a unique descending index, then times 16 threads that
// each run a sorted self-join over it 100 times.
//
// Promise under load: concurrent read-committed readers of one table all complete every pass;
// a pass is a run that prints the started line and the closing line, whose audit finds x0 with
// its 1000 rows and every worker having fetched 1000 rows in each of its 100 passes, and exits 0.
// Any failed step is a fatal report naming the table and the thread; a failed audit check is a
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

struct ThreadParams : Worker {
    int32_t docreate;
    int32_t doselect;
    const char* dbpath;
    isc_db_handle dbhandle;
};

static const char solotabtpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                  isc_tpb_rec_version, isc_tpb_wait};

static const FbProgram program = {
    .tpb = solotabtpb,
    .tpblen = sizeof solotabtpb,
    .fatalform = FatalNamingTable,
    .releaseemptysqlda = false,
    .isolation = "read_committed",
    .choosesisolation = false,
    .tallies = true,
    .fatalreport = solofatalreport,
    .choosesapi = true,
    .interruptedreport = solointerruptedreport,
};

const int numthreads = 16;
const int numrows = 1000;
const int numpasses = 100;
const int sqlsize = 128; // SQL text buffer of threadfn

// The table anew, then its rows in one transaction.
static void buildtable(ThreadParams* rec, isc_tr_handle* tr) {
    isc_db_handle* db = &rec->dbhandle;
    int n = rec->tablenum;
    char sql[sqlsize];

    solobuildtable(rec, db, tr);
    fbcheck(fbbegintran(rec, db, tr), rec, "beginTran");
    for (int i = 0; i < numrows; i++) {
        snprintf(sql, sizeof sql, "INSERT INTO x%d VALUES (%d,%d.%d,'thread%d','row%d')", n, i,
                 rec->threadnum, i, rec->threadnum, i);
        fbcheck(fbexecimmed(rec, db, tr, sql), rec, "insert into x#");
    }
    fbcheck(fbcommit(rec, tr), rec, "commit");
}

static void selectpasses(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt,
                         XSQLDA** sqlda) {
    isc_db_handle* db = &rec->dbhandle;
    int n = rec->tablenum;
    char sql[sqlsize];

    fbcheck(fballocstmt(rec, db, stmt), rec, "alloc statement");
    // The text is the same in every pass: formatted once, prepared in each.
    snprintf(sql, sizeof sql,
             "select x.INTCOL, y.DBLCOL, x.CHARCOL, y.VCHARCOL from x%d x, x%d y where "
             "x.intcol=y.intcol order by x.INTCOL DESC, y.DBLCOL",
             n, n);
    for (int pass = 0; pass < numpasses && !fbstopping(); pass++) {
        bump(rec->tally.iterations);
        ISC_STATUS rc = 0;
        fbcheck(fbbegintran(rec, db, tr), rec, "beginTran");
        fbcheck(fbprepexec(rec, tr, stmt, sql), rec, "prepexec");
        fbcheck(fballocsqlda(rec, stmt, sqlda), rec, "alloc sqlda");
        while (rc == 0)
            rc = fbfetch(rec, stmt, *sqlda);
        if (rc != 100)
            fbfatal(rec, "fetch");
        // The commit closes the cursor; the next pass prepares the same handle again.
        fbcheck(fbcommit(rec, tr), rec, "commit");
    }
    fbcheck(fbfreestmt(rec, stmt, DSQL_drop), rec, "drop statement");
}

// Runs the phases the record's flags select on a connection of its own, sets done, returns 0.
int threadfn(ThreadParams* rec) {
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    XSQLDA* sqlda = nullptr;

    fbcheck(fbconnect(rec, rec->dbpath, &rec->dbhandle), rec, "threadfn connect");
    if (rec->docreate)
        buildtable(rec, &tr);
    if (rec->doselect)
        selectpasses(rec, &tr, &stmt, &sqlda);
    fbfreesqlda(rec, &sqlda);
    fbcheck(fbdisconnect(rec, &rec->dbhandle), rec, "threadfn disconnect");
    rec->tally.endms.store(tickms(), std::memory_order_relaxed);
    rec->done.store(1, std::memory_order_release);
    return 0;
}

static ThreadParams threads[numthreads];

// The end-state audit, once every worker has ended: x0 holds the rows the
// build put there and every worker fetched all of them in every pass.
static void audit() {
    // A record of its own, so that its reads stay out of the workers' tallies; a failure names
    // thread 0 as the main thread's work does.
    static ThreadParams auditrec;
    ThreadParams* rec = &auditrec;
    rec->dbpath = threads[0].dbpath;
    fbcheck(fbconnect(rec, rec->dbpath, &rec->dbhandle), rec, "audit connect");
    char sql[sqlsize];
    snprintf(sql, sizeof sql, "select count(*) from x%d", rec->tablenum);
    auditline("solotab", "solotab", "rows of x0", auditquery(rec, &rec->dbhandle, sql), "expected",
              numrows);
    for (int k = 0; k < numthreads; k++) {
        char what[audittextsize];
        snprintf(what, sizeof what, "rows fetched by thread %d", k);
        auditline("solotab", "solotab", what, threads[k].tally.rows.load(std::memory_order_relaxed),
                  "expected", static_cast<long long>(numpasses) * numrows);
    }
    fbcheck(fbdisconnect(rec, &rec->dbhandle), rec, "audit disconnect");
    auditsummary();
}

// What the run report needs besides the records; filled in before any worker starts.
static SoloRun run = {"solotab", nullptr, numthreads, numpasses, false, 0, nullptr, false, nullptr};

static void usage(const char* prog) {
    printf("Usage:\t%s <full-path-to-database-file.ext>\n", prog);
}

int main(int argc, char** argv) {
    int standard = fbstandardoptions(argc, argv, usage);
    if (standard >= 0)
        return standard;
    solomain(&program, &run, talliesof(threads, numthreads), argc, argv);
    if (const char* option = fboptionamong(argc, argv, 1)) {
        fbrefuseoption(argv[0], option);
        return solorefused();
    }
    if (argc < 2) {
        fbrefuse("Usage:\t%s <full-path-to-database-file.ext>\n", argv[0]);
        return solorefused();
    }
    if (!solosettings())
        return solorefused();
    fbstoppoint();
    const char* dbpath = argv[1];

    threads[0].docreate = 1;
    threads[0].doselect = 0;
    threads[0].dbpath = dbpath;
    threadfn(&threads[0]);
    solobuilt(&threads[0]);

    long long start = solostart(static_cast<long long>(numthreads) * numpasses);
    for (int k = 0; k < numthreads; k++) {
        threads[k].doselect = 1;
        threads[k].docreate = 0;
        threads[k].threadnum = k;
        threads[k].dbpath = dbpath;
        threads[k].done.store(0, std::memory_order_relaxed);
        startworker(threadfn, &threads[k], k);
    }
    printf("\nStarted %d threads ...\n", numthreads);

    for (int k = 0; k < numthreads; k++)
        waitfordone(threads[k].done);
    fbstoppoint();
    long long end = tickms();
    printf("%d rows selected from each of %d tables in %f seconds.\n\n", numpasses * numrows,
           numthreads, (end - start) / 1000.0);
    audit();
    // The audit's failures are findings; the verdict of the run decides the exit status.
    int code = verdictexit(completeverdict(false), 0);
    fbstoppoint();
    return soloend(code, (end - start) / 1000.0);
}
