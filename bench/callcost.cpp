// callcost: makes each client call the programs use once, through the layer and so through the
// client path DBTEST_API chooses, and writes a mark before each to /dev/null, so that a trace
// of the process's socket calls (scripts/bench --roundtrips) shows what each call sends and
// waits for. Last, on the object-oriented path only, IStatement::getAffectedRecords, which the
// layer does not use, on an attachment of its own.
//   callcost <database>   the database must be empty: it makes and drops table callcost
#include "cli.h"
#include "fbwrap.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <firebird/Interface.h>
#include <unistd.h>

// Runs the layer's calls in one fixed sequence on a single attachment, with one worker record and
// one mark descriptor shared by the helpers. Each stage leaves what the next needs: the committed
// table, its single row, then prepared statements that are executed and dropped before the commit.
// The second attachment comes only after that commit, because its update touches the same row and
// its transaction waits for locks. It is gone again before the table is dropped.
static const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_concurrency, isc_tpb_wait};

static const FbProgram program = {
    .tpb = tpb,
    .tpblen = sizeof tpb,
    .fatalform = FatalWithStatus,
    .choosesapi = true,
};

static Worker rec;
static int marks = -1;

// The trace's mark: what the calls after it, up to the next mark, belong to.
static void mark(const char* what) {
    char line[128];
    // The line goes out by a direct write, since a stdio buffer could deliver it after the socket
    // calls it should precede. The count excludes the closing zero: "fbping" gives 16 bytes.
    // Labels must stay short enough for the buffer, because snprintf returns the untruncated
    // length.
    int n = snprintf(line, sizeof line, "callcost: %s", what);
    if (write(marks, line, static_cast<size_t>(n)) != n)
        perror("callcost: mark");
}

static void step(const char* what, ISC_STATUS rc) {
    // 100 is the code for a fetch that found no further row, so the deliberate fetch past the end
    // passes; other nonzero codes end the run.
    if (rc != 0 && rc != 100)
        fbfatal(&rec, what);
}

static void prepareone(isc_db_handle* db, isc_tr_handle* tr, isc_stmt_handle* stmt,
                       const char* sql) {
    mark("fballocstmt");
    step("allocate", fballocstmt(&rec, db, stmt));
    mark("fbprepare");
    step("prepare", fbprepare(&rec, tr, stmt, sql));
}

// getAffectedRecords of an update, through the interfaces directly: does it ask the server?
static void affectedrecords(const char* path) {
    using namespace Firebird;
    IMaster* master = fb_get_master_interface();
    IStatus* status = master->getStatus();
    CheckStatusWrapper st(status);
    char dpb[dpbsize];
    size_t len = fbbuilddpb(dpb, sizeof dpb, fbuser(), fbpassword());
    IAttachment* att = master->getDispatcher()->attachDatabase(
        &st, path, static_cast<unsigned>(len), reinterpret_cast<const unsigned char*>(dpb));
    // Each interface is asked for only if the one before it exists. The first failure therefore
    // leaves the later pointers null, and its error stays in st for the check below.
    ITransaction* tra =
        att ? att->startTransaction(&st, sizeof tpb, reinterpret_cast<const unsigned char*>(tpb))
            : nullptr;
    IStatement* s = tra ? att->prepare(&st, tra, 0, "update callcost set n = n + 1", SQL_DIALECT_V6,
                                       IStatement::PREPARE_PREFETCH_METADATA)
                        : nullptr;
    if (s) {
        s->execute(&st, tra, nullptr, nullptr, nullptr, nullptr);
        mark("getAffectedRecords");
        unsigned long long n = s->getAffectedRecords(&st);
        // The same question a second time shows whether an answer is kept on the client after the
        // first call. With one row in the table each call counts 1, so the sum printed is 2.
        mark("getAffectedRecords again");
        n += s->getAffectedRecords(&st);
        mark("end");
        printf("getAffectedRecords gave %llu rows in two calls\n", n);
        s->free(&st);
    }
    if (st.getState() & IStatus::STATE_ERRORS) {
        isc_print_status(st.getErrors());
        quickexit(1);
    }
    // The transaction has to end before the detach, which Firebird refuses while one is active.
    // Rolling back also leaves the row as the main attachment committed it.
    tra->rollback(&st);
    att->detach(&st);
    status->dispose();
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int refused = fbdatabaseonly(argc, argv);
    // A negative result means go on; otherwise it is the exit status.
    if (refused >= 0)
        return refused;
    fbinit(&program);
    if (!fbchecksettings())
        return 1;
    marks = open("/dev/null", O_WRONLY);
    if (marks < 0) {
        perror("callcost: /dev/null");
        return 1;
    }
    const char* path = argv[1];
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    mark("fbconnect");
    step("connect", fbconnect(&rec, path, &db));
    // The set-up has no marks of its own, so its traffic follows the connection's under the same
    // mark. The commit is needed before the insert, as the new table becomes usable only then.
    step("start", fbbegintran(&rec, &db, &tr));
    step("create", fbexecimmed(&rec, &db, &tr, "create table callcost (n integer)"));
    step("commit", fbcommit(&rec, &tr));
    mark("fbbegintran");
    step("start", fbbegintran(&rec, &db, &tr));
    mark("fbexecimmed");
    step("insert", fbexecimmed(&rec, &db, &tr, "insert into callcost values (1)"));

    isc_stmt_handle upd = 0;
    prepareone(&db, &tr, &upd, "update callcost set n = n + 1");
    mark("fbexecute (update)");
    step("execute", fbexecute(&rec, &tr, &upd, nullptr));
    long long changed = 0;
    mark("fbrowsaffected");
    step("rows affected", fbrowsaffected(&rec, &upd, &changed));
    // Executing the same handle again shows the cost without a prepare. The count printed at the
    // end was taken before this, so it covers the first execution alone.
    mark("fbexecute (update again)");
    step("execute", fbexecute(&rec, &tr, &upd, nullptr));

    isc_stmt_handle ret = 0;
    XSQLDA* out = nullptr;
    prepareone(&db, &tr, &ret, "update callcost set n = n + 1 returning 1");
    mark("fballocsqlda");
    step("describe", fballocsqlda(&rec, &ret, &out));
    // A singleton call needs exactly one result row, which the table's single row guarantees here
    // and for the select below.
    mark("fbexecsingleton (update returning)");
    step("singleton", fbexecsingleton(&rec, &tr, &ret, nullptr, out));

    isc_stmt_handle sel = 0;
    XSQLDA* row = nullptr;
    prepareone(&db, &tr, &sel, "select n from callcost");
    step("describe", fballocsqlda(&rec, &sel, &row));
    mark("fbexecute (select)");
    step("open", fbexecute(&rec, &tr, &sel, nullptr));
    mark("fbfetch (the row)");
    step("fetch", fbfetch(&rec, &sel, row));
    // The first fetch took the only row, so this one meets the end and shows what finding it
    // costs.
    mark("fbfetch (end)");
    step("fetch", fbfetch(&rec, &sel, row));
    mark("fbfreestmt (close)");
    // Closing ends the cursor but keeps the statement prepared, so the singleton call below can
    // execute it again; DSQL_drop releases the statement itself.
    step("close", fbfreestmt(&rec, &sel, DSQL_close));
    mark("fbexecsingleton (select)");
    step("singleton", fbexecsingleton(&rec, &tr, &sel, nullptr, row));
    mark("fbfreestmt (drop)");
    step("drop", fbfreestmt(&rec, &sel, DSQL_drop));
    step("drop", fbfreestmt(&rec, &ret, DSQL_drop));
    step("drop", fbfreestmt(&rec, &upd, DSQL_drop));
    mark("fbcommit");
    step("commit", fbcommit(&rec, &tr));
    mark("fbping");
    step("ping", fbping(&rec, &db));
    fbfreesqlda(&rec, &out);
    fbfreesqlda(&rec, &row);

    if (strcmp(fbapiname(), "oo") == 0) {
        mark("other attachment");
        affectedrecords(path);
    }
    mark("drop table");
    step("start", fbbegintran(&rec, &db, &tr));
    step("drop", fbexecimmed(&rec, &db, &tr, "drop table callcost"));
    step("commit", fbcommit(&rec, &tr));
    mark("fbdisconnect");
    step("disconnect", fbdisconnect(&rec, &db));
    mark("end");
    printf("%s path: %lld row counted\n", fbapiname(), changed);
    return 0;
}
