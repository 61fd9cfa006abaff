// Thin wrappers over the Firebird ISC client API, shared by every program of the suite.
// Every wrapper makes one client call and returns its status unchanged; none prints or retries.
// They count into the record's tally: commits, rollbacks, fetched rows and refusals by kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ibase.h>

#include "worker.h"

// How fbfatal reports, per program.
enum FatalForm {
    FatalWithStatus,   // "ERROR: rc = .. during "label"", then isc_print_status
    FatalNamingTable,  // the line names table and thread, then isc_print_status
    FatalWithSqlerror, // the line names table and thread, then isc_print_sqlerror
};

// What differs between the programs; each program hands its own to fbinit.
struct FbProgram {
    const char* tpb = nullptr; // standard transaction parameter block
    unsigned short tpblen = 0;
    FatalForm fatalform = FatalWithStatus;
    bool releaseemptysqlda = false;  // fballocsqlda leaves an absent pointer for a statement
                                     // without columns
    const char* isolation = nullptr; // the report's name of the standard block
    bool choosesisolation = false;   // DBTEST_ISOLATION may replace the standard block for the run
    bool tallies = false;            // the workers count into their tallies
    void (*fatalreport)(const char* label) = nullptr; // writes the run report of a fatal end
    bool choosesapi =
        false; // DBTEST_API may send the client calls through the object-oriented path
    void (*interruptedreport)() = nullptr; // prints the end of a stopped run, writes its report
    bool progresstext = false;             // shows its progress through fbprogresstext (no tallies)
};

// The program describes itself once, first thing in main, before any other call of the layer.
void fbinit(const FbProgram* program);
// The program fbinit was given.
const FbProgram* fbprogram();

// Limits of the attach block: one length byte each, 256 bytes in all.
const size_t dpbsize = 256;
const size_t dpbfixed = 11;
const size_t dpbmaxvalue = 255;

// Writes the attach block for user and password (password may be null) into buf and returns
// its length, or 0 when the two do not fit.
size_t fbbuilddpb(char* buf, size_t bufsize, const char* user, const char* password);

// The attach settings, read from DBTEST_USER (default "sysdba") and DBTEST_PASSWORD.
const char* fbuser();
const char* fbpassword();

// Prints a one-line error naming the setting that does not fit the attach block, names an
// unknown isolation level or client path or a progress interval that is not a positive number,
// and returns false; programs call it before their first attach. It also puts the chosen
// isolation level and client path in force. (The report file is checked by reportwritable.)
bool fbchecksettings();

// The name of the isolation level in force; before fbchecksettings has chosen one, or when it
// refused the setting, what DBTEST_ISOLATION asks for (the program's own level when unset).
const char* fbisolation();

// Prints a refusal line (printf format, no line feed) to standard output and keeps its text for
// the run report; fbrefusal gives the last one kept, or null.
void fbrefuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* fbrefusal();

// The way into the client library in force: "isc", or "oo" when DBTEST_API chose it.
struct FbApi;
const FbApi* fbapi();
const char* fbapiname();

// The record's tally, or null when the program keeps none.
Tally* fbtally(Worker* rec);

ISC_STATUS fbconnect(Worker* rec, const char* dbpath, isc_db_handle* db);
ISC_STATUS fbdisconnect(Worker* rec, isc_db_handle* db);
ISC_STATUS fbbegintran(Worker* rec, isc_db_handle* db, isc_tr_handle* tr);
// Starts a transaction with a block of the caller's own.
ISC_STATUS fbbeginwith(Worker* rec, isc_db_handle* db, isc_tr_handle* tr, const char* tpb,
                       unsigned short tpblen);
ISC_STATUS fbcommit(Worker* rec, isc_tr_handle* tr);
ISC_STATUS fbrollback(Worker* rec, isc_tr_handle* tr);
ISC_STATUS fballocstmt(Worker* rec, isc_db_handle* db, isc_stmt_handle* stmt);
ISC_STATUS fbfreestmt(Worker* rec, isc_stmt_handle* stmt, unsigned short option);
ISC_STATUS fbprepare(Worker* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql);
// Prepares, and executes only when the prepare succeeded.
ISC_STATUS fbprepexec(Worker* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql);
ISC_STATUS fbexecute(Worker* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in);
// Executes a statement that gives at most one row (a singleton select, or INSERT, UPDATE or
// DELETE ... RETURNING) with that row in out, in one round trip: 0 with the row, 100 when a
// select found none; RETURNING without a row leaves every column NULL, and more than one row is
// the server's "multiple rows in singleton select". The tally counts no fetched row.
ISC_STATUS fbexecsingleton(Worker* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in,
                           XSQLDA* out);
ISC_STATUS fbexecimmed(Worker* rec, isc_db_handle* db, isc_tr_handle* tr, const char* sql);
// Reads how many rows the statement's last execution inserted, updated or deleted
// (isc_info_sql_records) into *changed. A reply without that item or without any of the three
// counts is an error (isc_random, its text in the status vector), never 0 rows.
ISC_STATUS fbrowsaffected(Worker* rec, isc_stmt_handle* stmt, long long* changed);
// The same from an info reply of len bytes: false when it does not begin with
// isc_info_sql_records, is cut short, or holds no insert, update or delete count.
bool fbparserecords(const char* buf, size_t len, long long* changed);
// Asks the server whether the connection still stands: after a lost server, rollback, drop
// and detach all report success, so only a round trip tells.
ISC_STATUS fbping(Worker* rec, isc_db_handle* db);

// Breaks the call running on db from another thread, through the client path that opened it;
// status is the caller's own, since the attachment's thread owns its record's.
ISC_STATUS fbcancel(ISC_STATUS* status, isc_db_handle* db);

// Prints the program's fatal report for label, writes the run report, and ends the process with
// exit code 1 at once, without waiting for threads still inside client calls. When the status
// shows that the engine itself failed, the report says so in a line of its own and the exit
// code is 2: the server broke its promise. Once a stop has been asked for (stop.h) it reports
// nothing: the thread rolls back and detaches what it holds, marks its record done and waits for
// the end; on the main thread the run ends as interrupted.
[[noreturn]] void fbfatal(Worker* rec, const char* label);
// The end of a fatal report: writes the run report naming label and exits with fbfatalcode().
[[noreturn]] void fbendfatal(const char* label);
// Whether the fatal report that is ending the run is a server fault, and its exit code (2, else 1).
bool fbserverfault();
int fbfatalcode();

// The end of a stopped run: the program's interrupted report, then exit code 128 + the signal.
[[noreturn]] void fbinterrupted();
// Ends the run as interrupted once a stop has been asked for; called between a run's steps.
void fbstoppoint();
// Ends the run through fbfatal(rec, label) unless rc is 0.
void fbcheck(ISC_STATUS rc, Worker* rec, const char* label);

// Sizes *psqlda to the statement, describes it (input parameters when input is non-zero) and
// gives every entry its buffers; any failure is fatal, so it returns 0.
ISC_STATUS fballocsqlda(Worker* rec, isc_stmt_handle* stmt, XSQLDA** psqlda, int input = 0);
void fbfreesqlda(Worker* rec, XSQLDA** psqlda);
// Fetches the next row; into names the status vector to report into (the record's by default).
ISC_STATUS fbfetch(Worker* rec, isc_stmt_handle* stmt, XSQLDA* sqlda, ISC_STATUS* into = nullptr);
// A fetched column's value at full width, read by its described integer type (16, 32 or 64 bits,
// scale 0): counts and sums are 64-bit. 0 when it is NULL.
int64_t fbcolumnint64(const XSQLVAR* var);
bool fbcolumnnull(const XSQLVAR* var);
// Copies a length-prefixed text value into dest (which holds length + 1 bytes), zero-terminated.
char* fbvarcharcpy(char* dest, const void* varchar);
