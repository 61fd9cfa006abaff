// skipqueue: many workers take jobs from one table with SKIP LOCKED (Firebird 5.0 and later),
// each job in a read-committed transaction of its own that holds the job's lock a while before
// it commits. Judged from the end state and each worker's record of what it committed: every
// job taken exactly once, none lost, and none skipped while unlocked, until the queue is empty
// (a worker stops at the first take that finds no job).
#include "fbwrap.h"
#include "judgequeue.h"
#include "platform.h"
#include "stop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The transaction parameters are left out here because Conn::start passes its own tpb with each
// transaction it begins.
static const FbProgram program = {
    .tpb = nullptr,
    .tpblen = 0,
    .fatalform = FatalWithStatus,
};

// Read committed, waiting: SKIP LOCKED passes over a row another transaction has locked instead
// of waiting for it.
static const char tpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version,
                           isc_tpb_write, isc_tpb_wait};

// The values index formname, so the order here and the order of that array must stay the same.
enum Form { FormUpdate, FormSelect, FormCursor };

static const char* const formname[] = {"UPDATE ... ROWS 1 SKIP LOCKED RETURNING",
                                       "SELECT FIRST 1 ... WITH LOCK SKIP LOCKED",
                                       "SELECT ... WITH LOCK SKIP LOCKED, its first row"};

// Milliseconds on the steady clock, which does not jump when the wall clock is set and is common
// to all threads of the process. That is what makes the spans recorded by different workers
// comparable.
static long long nowms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each fb_interpret call writes one message of the status vector and moves p on to the next,
// returning 0 at the end. The messages are joined with single spaces, so a status of two messages
// gives "first second".
static std::string statustext(const ISC_STATUS* status) {
    char buf[512];
    std::string s;
    const ISC_STATUS* p = status;
    while (fb_interpret(buf, sizeof buf, &p))
        s += (s.empty() ? "" : " ") + std::string(buf);
    return s;
}

// One connection's statements, plain ISC calls; every failure keeps its status text.
struct Conn {
    // Shared by the calls made through this connection and overwritten by each. Text that must
    // outlive the next call has to be copied by fail() first, and clean-up calls use a
    // StatusVector of their own.
    StatusVector st = {};
    // Zero while not attached, which is what detach() tests.
    isc_db_handle db = 0;
    std::string error;
    // Returns false in every case, so a caller can write "return fail(...)" or "ok = fail(...)"
    // and keep the reason in one step. It reads st, so it must run before another call on this
    // connection replaces the status.
    bool fail(const char* what) {
        error = std::string(what) + ": " + statustext(st);
        return false;
    }
    // The API takes the path length as a short. main refuses longer paths before any Conn gets
    // here, so the cast loses nothing.
    bool attach(const char* path) {
        char dpb[dpbsize];
        size_t len = fbbuilddpb(dpb, dpbsize, fbuser(), fbpassword());
        if (isc_attach_database(st, static_cast<short>(strlen(path)), path, &db,
                                static_cast<short>(len), dpb))
            return fail("attach");
        return true;
    }
    // Does nothing after a failed attach or a second call, since db is then 0.
    void detach() {
        if (db)
            isc_detach_database(st, &db);
        db = 0;
    }
    // The handle behind tr must be 0 on entry. The tpb is an array of bytes without a terminator,
    // so its length comes from sizeof and not from strlen.
    bool start(isc_tr_handle* tr) {
        if (isc_start_transaction(st, tr, 1, &db, static_cast<unsigned short>(sizeof tpb), tpb))
            return fail("start");
        return true;
    }
    // For statements that give no row back: the DDL and the EXECUTE BLOCK that fills the queue.
    // The SQL text itself becomes the label of the error.
    bool exec(isc_tr_handle* tr, const std::string& sql) {
        if (isc_dsql_execute_immediate(st, &db, tr, 0, sql.c_str(), 3, nullptr))
            return fail(sql.c_str());
        return true;
    }
    // Runs a statement that gives at most one row of up to four BIGINT columns; *got says
    // whether it gave one.
    bool row(isc_tr_handle* tr, const std::string& sql, long long* out, int n, bool* got) {
        // A failure to allocate returns before *got is written, so callers initialise it to false
        // themselves.
        isc_stmt_handle stmt = 0;
        if (isc_dsql_allocate_statement(st, &db, &stmt))
            return fail("allocate");
        // An XSQLDA ends in a variable number of column entries, so it is laid over a byte buffer
        // sized for four of them. n must therefore not exceed 4, the size of v and nulls as well.
        std::vector<char> area(XSQLDA_LENGTH(4));
        XSQLDA* da = reinterpret_cast<XSQLDA*>(area.data());
        da->version = SQLDA_VERSION1;
        da->sqln = 4;
        bool ok = true;
        ISC_INT64 v[4] = {};
        short nulls[4] = {};
        if (isc_dsql_prepare(st, tr, &stmt, 0, sql.c_str(), 3, da))
            ok = fail(sql.c_str());
        // sqld is the number of columns the statement really gives. A mismatch with n is caught
        // here, before the loop below binds entries that the prepare did not describe.
        if (ok && da->sqld != n) {
            error = sql + ": " + std::to_string(da->sqld) + " columns";
            ok = false;
        }
        // Every column is asked for as a 64-bit integer whatever its declared type, so the INTEGER
        // id and the BIGINT transaction number both land in v. The + 1 marks the column nullable,
        // which makes the engine fill the indicator in nulls.
        for (int i = 0; ok && i < n; i++) {
            da->sqlvar[i].sqltype = SQL_INT64 + 1;
            da->sqlvar[i].sqlscale = 0;
            da->sqlvar[i].sqllen = sizeof(ISC_INT64);
            da->sqlvar[i].sqldata = reinterpret_cast<char*>(&v[i]);
            da->sqlvar[i].sqlind = &nulls[i];
        }
        *got = false;
        if (ok) {
            // A statement with RETURNING gives its row through execute2; a select is fetched.
            static char typeitem[] = {isc_info_sql_stmt_type};
            char res[16];
            ok = isc_dsql_sql_info(st, &stmt, 1, typeitem, sizeof res, res) == 0 ||
                 fail("statement type");
            // The answer is one item byte, a two-byte length at res + 1, then the value at res +
            // 3. The length read first tells the second isc_vax_integer how many bytes to convert.
            int type =
                ok ? isc_vax_integer(res + 3, static_cast<short>(isc_vax_integer(res + 1, 2))) : 0;
            if (ok && type == isc_info_sql_stmt_select) {
                if (isc_dsql_execute(st, tr, &stmt, 3, nullptr))
                    ok = fail(sql.c_str());
                // One fetch only, even if the cursor could give more: the cursor form of the take
                // has no row limit and relies on this to end up with just its first row.
                ISC_STATUS rc = ok ? isc_dsql_fetch(st, &stmt, 3, da) : 0;
                // A return of 100 means no row. It is not a failure: ok stays true and *got stays
                // false, which is how a worker learns that its take found nothing.
                if (ok && rc == 0)
                    *got = true;
                else if (ok && rc != 100)
                    ok = fail("fetch");
            } else if (ok) {
                // Here a null first column is read as "no row". A statement run through this
                // method must therefore put a column first that is not null in a real row, as id
                // and count(*) are.
                if (isc_dsql_execute2(st, tr, &stmt, 3, nullptr, da))
                    ok = fail(sql.c_str());
                else
                    *got = nulls[0] >= 0;
            }
        }
        // Nulls become -1, the same mark for "empty" that the queue table uses. When there is no
        // row, out keeps what the caller put in it.
        for (int i = 0; *got && i < n; i++)
            out[i] = nulls[i] < 0 ? -1 : v[i];
        // A status of its own, so that dropping the statement does not overwrite the one in st.
        // The drop closes the cursor but leaves the transaction open, so a row locked by the
        // statement stays locked for the caller.
        StatusVector freest;
        isc_dsql_free_statement(freest, &stmt, DSQL_drop);
        return ok;
    }
};

// Filled in by main and then read by all workers through one pointer without a lock, so it must
// not change once the first thread has started.
struct Settings {
    const char* db;
    int workers = 8;
    int jobs = 200;
    int holdms = 2;
    Form form = FormCursor;
};

// A worker: takes jobs until a take finds none, or the run stops.
static void work(const Settings* s, WorkerLog* log) {
    // The connection belongs to this thread alone. Its handles and status vector are not shared,
    // so the workers meet only in the database.
    Conn c;
    if (!c.attach(s->db)) {
        log->error = c.error;
        return;
    }
    const std::string me = std::to_string(log->id);
    // All three forms give the job's id first and the transaction number second, the order in
    // which v is read below. The update form also marks the job as taken in the same statement;
    // the two selects only lock it and leave the marking to the update that follows.
    const std::string take =
        s->form == FormUpdate
            ? "update sq_jobs set taken_by = " + me +
                  ", taken_tx = current_transaction where taken_by is null order by id rows 1 "
                  "skip locked returning id, taken_tx"
        : s->form == FormSelect
            ? "select first 1 id, current_transaction from sq_jobs where taken_by is null order "
              "by id with lock skip locked"
            : "select id, current_transaction from sq_jobs where taken_by is null order by id "
              "with lock skip locked";
    int refusals = 0;
    // The stop is looked at between takes only, so a take already begun is committed or rolled
    // back before the worker leaves.
    while (!fbstopping()) {
        isc_tr_handle tr = 0;
        // Read before the transaction starts, and the end is read after the commit returns. The
        // recorded span thus covers the whole time the lock was held, never less.
        long long start = nowms();
        // The -1 stays in place when a take is refused before it gave a job, and is then recorded
        // in failed as an unknown job.
        long long v[2] = {-1, -1};
        bool got = false;
        bool ok = c.start(&tr) && c.row(&tr, take, v, 2, &got);
        if (ok && got && s->form != FormUpdate) {
            // The job is locked by this transaction now: its update must change it.
            long long w[2] = {-1, -1};
            bool changed = false;
            ok = c.row(&tr,
                       "update sq_jobs set taken_by = " + me +
                           ", taken_tx = current_transaction where id = " + std::to_string(v[0]) +
                           " returning id, taken_tx",
                       w, 2, &changed);
            // The job is noted in unchanged, and clearing ok also sends the take down the refused
            // path below: it is rolled back, counted as a refusal and recorded in failed.
            if (ok && !changed) {
                log->unchanged.push_back(static_cast<int>(v[0]));
                ok = false;
                c.error = "the update of a job this transaction had locked changed no row";
            }
        }
        // The end is read before the commit, because the moment that matters is when the statement
        // found no job. A job that becomes free after that was not skipped by this take.
        if (ok && !got) {
            long long end = nowms();
            StatusVector st;
            isc_commit_transaction(st, &tr);
            // A row limit counts the locked rows it skips (Firebird 5.0's documentation of SKIP
            // LOCKED): such a take may find nothing while unlocked jobs remain, which is allowed,
            // so the worker goes on while any job is left untaken.
            if (s->form != FormCursor) {
                isc_tr_handle left = 0;
                // Counted in a new transaction. Jobs that others have locked but not committed
                // still read as untaken, so with 3 jobs left and all 3 locked, n is 3: the worker
                // adds one to limited, sleeps a millisecond and tries again. It ends once n is 0.
                long long n = 0;
                bool had = false;
                if (c.start(&left) &&
                    c.row(&left, "select count(*) from sq_jobs where taken_by is null", &n, 1,
                          &had) &&
                    isc_commit_transaction(c.st, &left) == 0) {
                    if (n > 0) {
                        log->limited++;
                        usleep(1000);
                        continue;
                    }
                } else {
                    log->error = "could not count the jobs left: " + c.error;
                    break;
                }
            }
            // Reached in the cursor form at the first take without a job, in the other forms only
            // after the count has shown that none is left.
            log->empties.push_back({start, end});
            break;
        }
        // The sleep comes after the update and before the commit, so the lock is held throughout
        // and other workers have a row to skip. With a hold of 0 the spans may be too short to
        // overlap.
        if (ok && s->holdms > 0)
            usleep(static_cast<useconds_t>(s->holdms) * 1000);
        // The take counts only once the commit has succeeded. A failed commit clears ok, so the
        // job goes to failed and not to takes.
        if (ok && isc_commit_transaction(c.st, &tr))
            ok = c.fail("commit");
        if (ok) {
            log->takes.push_back({static_cast<int>(v[0]), v[1], start, nowms()});
            continue;
        }
        // Refused: rolled back, the job (when known) left for a later take.
        StatusVector st;
        // The handle is 0 if the transaction did not start, and there is nothing to roll back
        // then. After a failed commit it is still set, and the rollback releases the job's lock.
        if (tr)
            isc_rollback_transaction(st, &tr);
        log->failed.push_back({static_cast<int>(v[0]), v[1], start, nowms()});
        // Successful takes do not reset the count, so it covers the worker's whole life. The limit
        // keeps a worker from looping for good on an error that comes back each time.
        if (++refusals > 100) {
            log->error = "gave up after 100 refused takes; the last: " + c.error;
            break;
        }
    }
    c.detach();
}

// Hands code back so that main can return it directly: 0 for --help, 1 when no database was named.
static int usage(const char* argv0, int code) {
    printf(
        "Usage:\t%s [--workers N] [--jobs N] [--hold MS] [--form update|select] <database>\n"
        "  --workers N   workers, each on its own attachment (default 8)\n"
        "  --jobs N      jobs in the queue (default 200)\n"
        "  --hold MS     how long each take holds its job's lock before it commits (default 2)\n"
        "  --form F      cursor: SELECT ... ORDER BY id WITH LOCK SKIP LOCKED, its first row,\n"
        "                then the UPDATE (default); select: the same with FIRST 1; update:\n"
        "                UPDATE ... ORDER BY id ROWS 1 SKIP LOCKED RETURNING. Under a row limit\n"
        "                a take may find no job while jobs are left (the limit counts the locked\n"
        "                rows it skips): allowed, and the worker tries again\n"
        "The database's table sq_jobs is made anew. Needs Firebird 5.0 or later.\n"
        "Exit status: 0 every job taken exactly once, 1 refused or fatal, 2 broken, 3 untested,\n"
        "128 + signal interrupted.\n",
        argv0);
    return code;
}

// Accepts a whole decimal number from lo to hi and leaves *out alone otherwise. "12x" fails
// because end stops at the x. The empty string needs its own test, since strtol gives 0 for it and
// 0 is within the range of --hold. A number too big for long comes back clamped and fails the
// range test.
static bool number(const char* text, int lo, int hi, int* out) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Ends the process at once while workers may still be running. _exit does not flush stdio, hence
// the fflush before it. The status follows the shell's convention: signal 2 gives 130.
static void late() {
    printf("skipqueue: INTERRUPTED by %s: the workers did not stop in time\n",
           fbsignalname(fbstopsignal()));
    fflush(stdout);
    _exit(128 + fbstopsignal());
}

int main(int argc, char** argv) {
    // Line buffering holds even when the output goes to a pipe or a file, so finished lines are
    // not held back.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fbstopinit(late);
    fbinit(&program);
    Settings s;
    s.db = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Guards argv[i + 1]. An option without a value, or with one out of range such as --jobs
        // 0, matches no branch and falls through to the "bad argument" error.
        bool more = i + 1 < argc;
        if (a == "--help")
            return usage(argv[0], 0);
        if (a == "--workers" && more && number(argv[i + 1], 1, 256, &s.workers))
            i++;
        else if (a == "--jobs" && more && number(argv[i + 1], 1, 1000000, &s.jobs))
            i++;
        else if (a == "--hold" && more && number(argv[i + 1], 0, 10000, &s.holdms))
            i++;
        else if (a == "--form" && more &&
                 (strcmp(argv[i + 1], "update") == 0 || strcmp(argv[i + 1], "select") == 0 ||
                  strcmp(argv[i + 1], "cursor") == 0)) {
            i++;
            s.form = strcmp(argv[i], "update") == 0   ? FormUpdate
                     : strcmp(argv[i], "select") == 0 ? FormSelect
                                                      : FormCursor;
        } else if (a[0] != '-' && !s.db && !a.empty())
            s.db = argv[i];
        else {
            printf("Error:\tbad argument %s; see %s --help\n", argv[i], argv[0]);
            return 1;
        }
    }
    if (!s.db)
        return usage(argv[0], 1);
    if (!fbchecksettings())
        return 1;
    if (strlen(s.db) > SHRT_MAX) {
        printf("Error:\tthe database path is longer than %d bytes.\n", SHRT_MAX);
        return 1;
    }

    // The engine first: older ones do not know SKIP LOCKED.
    Conn c;
    if (!c.attach(s.db)) {
        printf("Error:\tcould not attach to %s: %s\n", s.db, c.error.c_str());
        return 1;
    }
    isc_tr_handle tr = 0;
    char version[64] = "";
    {
        isc_stmt_handle stmt = 0;
        std::vector<char> area(XSQLDA_LENGTH(1));
        XSQLDA* da = reinterpret_cast<XSQLDA*>(area.data());
        da->version = SQLDA_VERSION1;
        da->sqln = 1;
        // Room for a VARYING value: a two-byte length, up to 255 characters and one byte more.
        char buf[2 + 255 + 1] = {};
        short null = 0;
        if (!c.start(&tr) || isc_dsql_allocate_statement(c.st, &c.db, &stmt) ||
            isc_dsql_prepare(c.st, &tr, &stmt, 0,
                             "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from "
                             "rdb$database",
                             3, da)) {
            printf("Error:\tcould not read the engine version: %s\n", statustext(c.st).c_str());
            return 1;
        }
        da->sqlvar[0].sqltype = SQL_VARYING + 1;
        da->sqlvar[0].sqllen = 255;
        da->sqlvar[0].sqldata = buf;
        da->sqlvar[0].sqlind = &null;
        if (isc_dsql_execute(c.st, &tr, &stmt, 3, nullptr) || isc_dsql_fetch(c.st, &stmt, 3, da)) {
            printf("Error:\tcould not read the engine version: %s\n", statustext(c.st).c_str());
            return 1;
        }
        fbvarcharcpy(version, buf);
        isc_dsql_free_statement(c.st, &stmt, DSQL_drop);
        isc_commit_transaction(c.st, &tr);
    }
    // atoi stops at the first dot, so 4.0.2 gives 4 and is refused, while 5.0.1 gives 5 and
    // passes.
    if (atoi(version) < 5) {
        printf("Error:\tSKIP LOCKED needs Firebird 5.0 or later; this engine is %s.\n", version);
        return 1;
    }
    printf("skipqueue: Firebird %s, %d workers, %d jobs, each lock held %d ms, %s form\n", version,
           s.workers, s.jobs, s.holdms, formname[s.form]);

    // The queue, made anew.
    tr = 0;
    bool had = false;
    long long n = 0;
    // The name is compared in capitals because Firebird stores unquoted identifiers that way. The
    // drop is skipped when the count is 0, since dropping a table that does not exist is an error.
    if (!c.start(&tr) ||
        !c.row(&tr, "select count(*) from rdb$relations where rdb$relation_name = 'SQ_JOBS'", &n, 1,
               &had) ||
        (n > 0 && !c.exec(&tr, "drop table sq_jobs")) || isc_commit_transaction(c.st, &tr)) {
        printf("Error:\tcould not drop the old queue: %s\n", c.error.c_str());
        return 1;
    }
    tr = 0;
    // Creating and filling are separate transactions: in Firebird a new table can be used only
    // after the transaction that created it has committed.
    if (!c.start(&tr) ||
        !c.exec(&tr, "create table sq_jobs (id integer not null primary key, taken_by integer, "
                     "taken_tx bigint)") ||
        isc_commit_transaction(c.st, &tr)) {
        printf("Error:\tcould not make the queue: %s\n", c.error.c_str());
        return 1;
    }
    tr = 0;
    // With 200 jobs this inserts ids 1 to 200. taken_by and taken_tx are left null, and a null
    // taken_by is what the takes look for.
    if (!c.start(&tr) ||
        !c.exec(&tr, "execute block as declare i integer = 1; begin while (i <= " +
                         std::to_string(s.jobs) +
                         ") do begin insert into sq_jobs (id) values (:i); i = i + 1; end end") ||
        isc_commit_transaction(c.st, &tr)) {
        printf("Error:\tcould not fill the queue: %s\n", c.error.c_str());
        return 1;
    }

    // Sized in full before any thread starts, because each worker keeps a pointer to its element
    // and a later growth would move them. A worker writes only its own log, and main reads the
    // logs only after the joins, so no lock is needed.
    std::vector<WorkerLog> logs(static_cast<size_t>(s.workers));
    std::vector<std::thread> threads;
    for (int w = 0; w < s.workers; w++) {
        // Worker ids start at 1 and are what the jobs carry in taken_by.
        logs[static_cast<size_t>(w)].id = w + 1;
        threads.emplace_back(work, &s, &logs[static_cast<size_t>(w)]);
    }
    for (std::thread& t : threads)
        t.join();
    // A stopped run leaves jobs untaken for a reason that has nothing to do with SKIP LOCKED, so
    // it must leave before the judgement.
    if (fbstopping()) {
        printf("skipqueue: INTERRUPTED by %s: the queue was not emptied; nothing judged\n",
               fbsignalname(fbstopsignal()));
        return 128 + fbstopsignal();
    }

    // The end state.
    QueueTable table;
    {
        tr = 0;
        isc_stmt_handle stmt = 0;
        std::vector<char> area(XSQLDA_LENGTH(3));
        XSQLDA* da = reinterpret_cast<XSQLDA*>(area.data());
        da->version = SQLDA_VERSION1;
        da->sqln = 3;
        ISC_INT64 v[3];
        short nulls[3];
        // This transaction starts after all workers have been joined, so it sees everything they
        // committed. The casts make the columns come back as 8-byte integers, which is why the
        // loop below does not set sqllen.
        if (!c.start(&tr) || isc_dsql_allocate_statement(c.st, &c.db, &stmt) ||
            isc_dsql_prepare(c.st, &tr, &stmt, 0,
                             "select cast(id as bigint), cast(taken_by as bigint), taken_tx "
                             "from sq_jobs",
                             3, da)) {
            printf("Error:\tcould not read the queue: %s\n", statustext(c.st).c_str());
            return 1;
        }
        for (int i = 0; i < 3; i++) {
            da->sqlvar[i].sqltype = SQL_INT64 + 1;
            da->sqlvar[i].sqlscale = 0;
            da->sqlvar[i].sqldata = reinterpret_cast<char*>(&v[i]);
            da->sqlvar[i].sqlind = &nulls[i];
        }
        if (isc_dsql_execute(c.st, &tr, &stmt, 3, nullptr)) {
            printf("Error:\tcould not read the queue: %s\n", statustext(c.st).c_str());
            return 1;
        }
        ISC_STATUS rc;
        while ((rc = isc_dsql_fetch(c.st, &stmt, 3, da)) == 0)
            table[static_cast<int>(v[0])] = {nulls[1] < 0 ? -1 : v[1], nulls[2] < 0 ? -1 : v[2]};
        // Only 100 means that all rows were read. Any other code would leave the table incomplete,
        // and jobs would look lost, so nothing is judged.
        if (rc != 100) {
            printf("Error:\tcould not read the queue: %s\n", statustext(c.st).c_str());
            return 1;
        }
        isc_dsql_free_statement(c.st, &stmt, DSQL_drop);
        isc_commit_transaction(c.st, &tr);
    }
    c.detach();

    bool fatal = false;
    for (const WorkerLog& w : logs) {
        printf("worker %d: took %zu jobs, %zu refused, %s\n", w.id, w.takes.size(), w.failed.size(),
               !w.error.empty()    ? ("stopped: " + w.error).c_str()
               : w.empties.empty() ? "never found the queue empty"
                                   : "then found the queue empty");
        // One worker with an error is enough to make the run fatal, but the loop goes on so that
        // every worker's line is printed.
        fatal = fatal || !w.error.empty();
    }
    if (fatal) {
        printf("skipqueue: FATAL: a worker could not go on; nothing judged\n");
        return 1;
    }

    bool overlap = false;
    std::vector<std::string> broken = judgequeue(logs, table, s.jobs, &overlap);

    // Stays 0 in the cursor form, which has no row limit and does not count these takes.
    long limited = 0;
    for (const WorkerLog& w : logs)
        limited += w.limited;
    if (limited > 0)
        printf("skipqueue: %ld takes found no job while jobs were left: allowed under a row limit, "
               "which counts the locked rows it skips (Firebird 5.0's documentation)\n",
               limited);
    // Tested before overlap, so a broken promise is reported with exit 2 even if no two workers
    // held jobs at once.
    if (!broken.empty()) {
        for (const std::string& b : broken)
            printf("skipqueue: broken: %s\n", b.c_str());
        printf("skipqueue: BROKEN: %zu broken promises of SKIP LOCKED's queue; exit 2\n",
               broken.size());
        return 2;
    }
    // Nothing broken proves little if no lock was ever in the way. A run with --workers 1 ends
    // here, as there is no second worker to overlap with.
    if (!overlap) {
        printf("skipqueue: UNTESTED: no two workers held jobs at once, so no take had a lock to "
               "skip; exit 3\n");
        return 3;
    }
    printf("skipqueue: PASS: every one of %d jobs taken exactly once, none lost, none skipped "
           "while unlocked; exit 0\n",
           s.jobs);
    return 0;
}
