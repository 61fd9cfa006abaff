// The case kit: what a family's source needs. The thread record, the helpers the case families
// share (frames, reads, retries, initialisers), the broken-expectation line, and the audit of a
// family's end state with what the runner passes down to it.
#pragma once

#include "audit.h"
#include "fbwrap.h"
#include "stop.h"

#include <atomic>
#include <cstdint>

const int maxthreads = 500;
const int maxcase = 22;
const int caseiterations = 100;
const int casesqlsize = 256;  // SQL text buffer of a case body
const int initsqlsize = 2048; // SQL text buffer of an initialiser
const int ledgerslots = 4;    // a family's counts of committed work, for its audit
const int maxfamilies = 16;   // rows of the family table

struct ThreadParams : Worker {
    const char* dbpath;
    int32_t testcase;
    int32_t iterations;
    // The refusal kinds the case's design provokes, as bits (1 << Refusal); an iteration that
    // failed with another kind tested nothing. Counted by the owning thread, read after its end.
    unsigned provoked;
    long long untested;
    long long refusalsat[refusalkinds]; // the tally's refusals when the iteration began
    ISC_STATUS untestedcode[unprovokedcodeslots];
    long long untestedcount[unprovokedcodeslots];
    // What this thread's committed transactions did, in the slots its family's source defines;
    // only the owning thread writes them, the audit reads them after every thread has ended.
    Count ledger[ledgerslots];
};

// Prints a message that reports an expectation the server did not keep: a finding of kind,
// counted for rec's case when the level that ran promises against it (such a run is broken).
void broken(ThreadParams* rec, Finding kind, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Prints the line of a check that is not judged in this run (its table is written by another
// family, say): no finding.
void shownonly(ThreadParams* rec, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A statement a case thread runs again and again, prepared on its first run and kept until the
// frame closes. An update, insert or delete whose design changes one row runs as a singleton
// with "RETURNING 1" added: its answer carries the row count (NULL: no row), with no info
// request after it.
const int preparedslots = 8;
struct PreparedStatement {
    char sql[casesqlsize]; // the case's own text, as its lines print it
    bool singleton;
    isc_stmt_handle stmt;
    XSQLDA* out; // the singleton's column
    XSQLDA* in;  // the value's parameter of a text formatted with one
};

// Handles of a case body, opened and closed by the case frame.
struct CaseHandles {
    isc_db_handle db;
    isc_tr_handle tr;
    isc_stmt_handle stmt; // for texts run once, or past the kept statements
    PreparedStatement prepared[preparedslots];
    int nprepared;
};

// The iteration invariant of a case loop, as its condition: false once limit iterations have run
// or the run is stopping; otherwise counts iteration i in the thread's tally and returns true.
//     for (int i = 0; iterating(rec, i); i++) { ... }
bool iterating(ThreadParams* rec, int i, int limit);
inline bool iterating(ThreadParams* rec, int i) {
    return iterating(rec, i, rec->iterations);
}

// Case frame: attach ("connect") and allocate the statement ("alloc statement").
void frameopen(ThreadParams* rec, CaseHandles* h);
// Case frame: drop the statement, detach, print the done line.
void frameclose(ThreadParams* rec, CaseHandles* h);

// The main thread's reads before and after the workers: attach to dbpath ("connect"), allocate
// the statement ("alloc statement") and begin ("beginTran"); then commit ("commit"), drop the
// statement ("drop statetment") and detach ("disconnect").
void readopen(ThreadParams* rec, const char* dbpath, CaseHandles* h);
void readclose(ThreadParams* rec, CaseHandles* h);

// The cases' "read a value" step: runs sql in h->tr through the thread's prepared statement of
// that text [fatal preplabel], describes it into *sqlda [fatal "alloc sqlda"], fetches every row
// reporting into fetchstatus and keeps the first column of the last row in *value (printing
// rowline with it per row when rowline is given; a value outside 32 bits ends the run: "ERROR:
// the value N of "sql" does not fit in 32 bits"), then closes the cursor [fatal "drop
// statetment"]. A query without rows leaves *value unchanged.
// Returns the last fetch result: 100 when every row was read.
ISC_STATUS readvalue(ThreadParams* rec, CaseHandles* h, const char* sql, XSQLDA** sqlda,
                     ISC_STATUS* fetchstatus, int32_t* value, const char* preplabel,
                     const char* rowline = nullptr);

// Ends the run through fbfatal with status (a fetch's own vector, say) in the report.
[[noreturn]] void fatalwith(ThreadParams* rec, const ISC_STATUS* status, const char* label);

// Starts a transaction [fatal beginlabel] and runs sql on the thread's statement until it
// succeeds, leaving the transaction open. A refusal caused by another transaction is printed,
// rolled back (a failed rollback is reported as broken) and tried again in a new transaction; any
// other failure would fail on every attempt, so it ends the run naming the statement.
// Returns the rows the successful execution changed, checked against expectrows (< 0: no check);
// once the run is stopping, a refusal is rolled back and it returns -1.
long long retryuntildone(ThreadParams* rec, CaseHandles* h, const char* beginlabel, const char* sql,
                         long long expectrows = -1);

// The rows the statement's last execution changed [fatal "isc_dsql_sql_info"], compared with
// expectrows unless it is negative: a statement that reported success but changed another
// number is a broken expectation, printed as
// "txclash3 thread 2: UPDATE aa SET anum = anum + 3; changed 0 rows, not 1".
long long rowschanged(ThreadParams* rec, isc_stmt_handle* stmt, const char* sql,
                      long long expectrows);
// Compares the rows a statement changed with expectrows as rowschanged does.
void checkrows(ThreadParams* rec, const char* sql, long long changed, long long expectrows);
// Runs sql in h->tr through the thread's prepared statement of that text; on success *changed
// holds the rows it changed, checked against expectrows as rowschanged does. With expectrows < 0
// and no changed the count is not asked for.
ISC_STATUS execcounted(ThreadParams* rec, CaseHandles* h, const char* sql, long long expectrows,
                       long long* changed = nullptr);

// The same for the text format makes with value (format holds one %d): prepared once with a
// parameter in the value's place, while its lines print the formatted text.
ISC_STATUS execcountedint(ThreadParams* rec, CaseHandles* h, const char* format, int32_t value,
                          long long expectrows, long long* changed = nullptr);

// Runs sql (checked to change expectrows rows, < 0: no check) and commits. A failure of either
// prints the client status and leaves the transaction open for the close of the iteration.
// Returns whether the transaction committed.
bool execandcommit(ThreadParams* rec, CaseHandles* h, const char* sql, long long expectrows = -1);
// The same for the text format makes with value, as execcountedint runs it.
bool execintandcommit(ThreadParams* rec, CaseHandles* h, const char* format, int32_t value,
                      long long expectrows = -1);

// The close of an iteration: rolls back a transaction that a failed step left open. When that
// rollback fails as well it prints the client status and rollbackline (given the case number)
// through broken() and returns false, which ends the thread's loop.
bool closeiteration(ThreadParams* rec, isc_tr_handle* tr, const char* rollbackline);

// What an initialiser does when one of a transaction's statements fails.
enum InitFailure {
    InitIgnore,      // the object may be missing, or there already
    InitPrintStatus, // print the client status and go on
    InitFatal,       // fbfatal with the statement's label
};

struct InitStatement {
    const char* sql;
    const char* label;  // fatal label, with InitFatal
    const char* before; // printed just before the statement runs, or null
};

// Initialisers attach [fatal "connect"] and detach [fatal "disconnect"] through these.
isc_db_handle initconnect(ThreadParams* rec, const char* dbpath);
void initdisconnect(ThreadParams* rec, isc_db_handle* db);

// One transaction of an initialiser: begin [fatal "beginTran"], the n statements in order, each
// failure handled as onfail says, then commit [fatal commitlabel].
void inittransaction(ThreadParams* rec, isc_db_handle* db, const InitStatement* statements, int n,
                     InitFailure onfail, const char* commitlabel);
template <int N>
void inittransaction(ThreadParams* rec, isc_db_handle* db, const InitStatement (&statements)[N],
                     InitFailure onfail, const char* commitlabel) {
    inittransaction(rec, db, statements, N, onfail, commitlabel);
}
// The same, for one statement formatted with i (given twice) for each i from first to last.
void initrange(ThreadParams* rec, isc_db_handle* db, const char* format, int first, int last,
               InitFailure onfail, const char* label, const char* commitlabel);

// True when another transaction caused the refusal, so trying again can succeed.
bool byothertransaction(const ISC_STATUS* status);

// The tables whose end state the audits read, as bits of a family's write mask.
enum AuditTable {
    TabTT = 1 << 0,        // its rows and their ANUM
    TabTTDollars = 1 << 8, // TT's DOLLARS only
    TabAA = 1 << 1,
    TabBB = 1 << 2,
    TabTTT = 1 << 3,
    TabTestBlob = 1 << 4,
    TabFskAlert = 1 << 5,
    TabTable19 = 1 << 6,
    TabTestLock = 1 << 7,
};

// Another family with threads in the run, and the tables its threads commit changes to.
struct AuditWriter {
    char label[24]; // "cases 11/12"
    unsigned writes;
};

// The end-state audit of one family: run once on the main thread after the initialisers
// (before: the function keeps what it needs as its baseline and decides which statements' row
// counts are fixed) and once after every thread has ended, on one attachment of its own. The
// runner fills in the run's figures; the audit reads nothing else of the run.
struct AuditRun {
    ThreadParams* rec; // the audit's own record: a failed read is fatal
    CaseHandles h;
    XSQLDA* sqlda;
    bool before;
    int first, second; // the family's case numbers
    char family[16];   // "3/4" or "9"
    char label[24];    // "cases 3/4" or "case 9", as the lines name it
    // A baseline that cannot be read (tables of another shape, say) leaves the family unaudited:
    // the first failed query is kept, and the family's audit runs once more disabled, reading
    // nothing and treating every table as not its own.
    bool failed, disabled;
    char failedsql[audittextsize];
    Finding kind; // what a failed check finds: FindEndState unless the family's audit says
    // Per case number: its threads, and (after the run) the sums over them of committed
    // transactions and of each ledger slot.
    int threads[maxcase + 1];
    long long committed[maxcase + 1];
    long long ledger[maxcase + 1][ledgerslots];
    // The other families with threads, in the family table's order.
    AuditWriter others[maxfamilies];
    int nothers;
    // Tables that initialisers of families named after this one make or fill again.
    unsigned preparedlater;
};
typedef void (*AuditFn)(AuditRun* a);

// The single value of a one-row query of the audit [fatal "audit: " sql, after the run]; NULL
// reads as 0. Before the run a failed query marks the baseline failed and reads as 0.
long long auditvalue(AuditRun* a, const char* sql);
// The rows of a query of the audit, as auditvalue reads them: the first maxrows into rows (each
// its first auditcolumns columns as integers, NULL as 0); returns how many rows there were. A
// failed query is handled as auditvalue's, reading 0 rows.
const int auditcolumns = 4;
int auditrows(AuditRun* a, const char* sql, long long (*rows)[auditcolumns], int maxrows);
// Whether the family's own work decides what table holds: none of a->others commits changes to
// it. After the run a table that fails this is recorded as skipped, with a line naming the other
// families.
bool audittable(AuditRun* a, unsigned table, const char* what);
// Records that a check of what was skipped, printing "audit: LABEL: WHAT skipped: WHY".
void auditskipped(AuditRun* a, const char* what, const char* why);
// Compares and records one check after the run; a mismatch is a broken expectation printed as
// "audit: cases 3/4: AA = 25998, the committed updates imply 26001" (basis: "the committed
// updates imply", "expected", ...). atleast: found must reach expected.
bool auditcheck(AuditRun* a, const char* what, long long found, const char* basis,
                long long expected, bool atleast = false);
// The same, printing line (formatted with expected, then found) instead of the audit's own.
bool auditcheckline(AuditRun* a, const char* what, long long found, long long expected,
                    const char* line);
