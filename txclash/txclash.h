// The transaction-conflict runner: its thread record, tables and the helpers the case families
// share.
#pragma once

#include "fbwrap.h"

#include <atomic>
#include <cstdint>

const int maxthreads = 500;
const int maxcase = 22;
const int caseiterations = 100;
const int casesqlsize = 256;  // SQL text buffer of a case body
const int initsqlsize = 2048; // SQL text buffer of an initialiser

struct ThreadParams {
    StatusVector status;
    int32_t threadnum;
    std::atomic<int32_t> done;
    const char* dbpath;
    int32_t testcase;
    int32_t iterations;
    Tally tally;
};

typedef int (*CaseBody)(ThreadParams* rec);
typedef void (*InitFn)(const char* dbpath, ThreadParams* rec);

// What the command line asks for.
struct RunPlan {
    int counts[maxcase + 1]; // threads per case number, the last count given for a case
    bool named[maxcase + 1]; // the case was named, even with a count of 0
    long long total;         // sum of counts
    const char* dbpath;
    const char* badarg;  // the argument an error names
    const char* forcase; // with ParseBadCount: the case name the count follows
};

enum ParseOutcome {
    ParseOk,
    ParseUsage,
    ParseNotName,    // not txclash followed by digits
    ParseUpperCase,  // a case name in another letter case, such as TXCLASH1
    ParseZeroPadded, // txclash01
    ParseRange,      // a case number outside 1 to maxcase
    ParseNoCount,    // a case name followed by the database path, or last
    ParseBadCount,   // not a count in decimal digits
};

// Reads the case-name and thread-count pairs and the database path; prints nothing. Arguments
// alternate strictly: case name, count, ..., database path. The last argument is the database
// path unless it is exactly a case name.
ParseOutcome parsecmdline(int argc, char** argv, RunPlan* plan);
// Reads a count: decimal digits only, at least one, saturating at INT_MAX. False otherwise.
bool readcount(const char* s, int* value);

// The whole program: returns the exit code of a run that was not ended by a fatal report.
int runtxclash(int argc, char** argv);

// Prints a message that reports an expectation the server did not keep, counted for rec's case;
// such a run exits 2.
void broken(ThreadParams* rec, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int brokencount();

// Handles of a case body, opened and closed by the case frame.
struct CaseHandles {
    isc_db_handle db;
    isc_tr_handle tr;
    isc_stmt_handle stmt;
};

// Case frame: attach ("connect") and allocate the statement ("alloc statement").
void frameopen(ThreadParams* rec, CaseHandles* h);
// Case frame: drop the statement, detach, print the done line.
void frameclose(ThreadParams* rec, CaseHandles* h);

// The main thread's reads before and after the workers: attach to dbpath ("connect"), allocate
// the statement ("alloc statement") and begin ("beginTran"); then commit ("commit"), drop the
// statement ("drop statetment") and detach ("disconnect").
void readopen(ThreadParams* rec, const char* dbpath, CaseHandles* h);
void readclose(ThreadParams* rec, CaseHandles* h);

// The first column of a fetched row as the signed 32-bit value the cases use, read by its
// described integer type (16, 32 or 64 bits, scale 0); 0 when it is NULL.
int32_t columnint(const XSQLVAR* var);
bool columnnull(const XSQLVAR* var);

// The cases' "read a value" step: runs sql on stmt [fatal preplabel], describes it into *sqlda
// [fatal "alloc sqlda"], fetches every row reporting into fetchstatus and keeps the first column
// of the last row in *value (printing rowline with it per row when rowline is given), then closes
// the cursor [fatal "drop statetment"]. A query without rows leaves *value unchanged.
// Returns the last fetch result: 100 when every row was read.
ISC_STATUS readvalue(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql,
                     XSQLDA** sqlda, ISC_STATUS* fetchstatus, int32_t* value, const char* preplabel,
                     const char* rowline = nullptr);

// Ends the run through fbfatal with status (a fetch's own vector, say) in the report.
[[noreturn]] void fatalwith(ThreadParams* rec, const ISC_STATUS* status, const char* label);

// Starts a transaction [fatal beginlabel] and runs sql on the thread's statement until it
// succeeds, leaving the transaction open. A refusal caused by another transaction is printed,
// rolled back (a failed rollback is reported as broken) and tried again in a new transaction; any
// other failure would fail on every attempt, so it ends the run naming the statement.
void retryuntildone(ThreadParams* rec, CaseHandles* h, const char* beginlabel, const char* sql);

// Runs sql immediately and commits. A failure of either prints the client status and leaves
// the transaction open for the close of the iteration.
void execandcommit(ThreadParams* rec, CaseHandles* h, const char* sql);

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

// Case bodies and initialisers, one source per family.
int txclash1(ThreadParams* rec);
int txclash2(ThreadParams* rec);
void init1or2(const char* dbpath, ThreadParams* rec);

int txclash3(ThreadParams* rec);
int txclash4(ThreadParams* rec);
void init3or4(const char* dbpath, ThreadParams* rec);
void showinitvalues(const char* dbpath, ThreadParams* rec);

int txclash5(ThreadParams* rec);
int txclash6(ThreadParams* rec);
void init5or6(const char* dbpath, ThreadParams* rec);

int txclash7(ThreadParams* rec);
int txclash8(ThreadParams* rec);
void init7or8(const char* dbpath, ThreadParams* rec);

int txclash9(ThreadParams* rec);
void init9(const char* dbpath, ThreadParams* rec);

int txclash11(ThreadParams* rec);
int txclash12(ThreadParams* rec);
void init11or12(const char* dbpath, ThreadParams* rec);

int txclash13(ThreadParams* rec);
int txclash14(ThreadParams* rec);
void init13or14(const char* dbpath, ThreadParams* rec);

int txclash15(ThreadParams* rec);
int txclash16(ThreadParams* rec);
void init15or16(const char* dbpath, ThreadParams* rec);
void check15or16(const char* dbpath, ThreadParams* rec, int expected);

int txclash17(ThreadParams* rec);
int txclash18(ThreadParams* rec);
void init17or18(const char* dbpath, ThreadParams* rec);

int txclash19(ThreadParams* rec);
void init19(const char* dbpath, ThreadParams* rec);

int txclash21(ThreadParams* rec);
int txclash22(ThreadParams* rec);
void init21or22(const char* dbpath, ThreadParams* rec);
