// Thin wrappers over the Firebird ISC client API, shared by txclash, solotab and rangeshare.
// Every wrapper makes one client call and returns its status unchanged; none prints or retries.
// They count into the record's tally: commits, rollbacks, fetched rows and refusals by kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ibase.h>

#include "tally.h"

typedef ISC_STATUS StatusVector[ISC_STATUS_LENGTH];

// Each program defines its own record; it must begin with `StatusVector status`.
struct ThreadParams;

// How fbfatal reports, per program.
enum FatalForm {
    FatalWithStatus,   // "ERROR: rc = .. during "label"", then isc_print_status
    FatalNamingTable,  // the line names table and thread, then isc_print_status
    FatalWithSqlerror, // the line names table and thread, then isc_print_sqlerror
};

// What differs between the programs; each program defines `fbprogram`.
struct FbProgram {
    const char* tpb; // standard transaction parameter block
    unsigned short tpblen;
    FatalForm fatalform;
    bool releaseemptysqlda; // fballocsqlda leaves an absent pointer for a statement without columns
    size_t threadnumat;     // offsets of the int32 members the table-naming forms print
    size_t tablenumat;
    const char* isolation; // the report's name of the standard block
    bool choosesisolation; // DBTEST_ISOLATION may replace the standard block for the run
    size_t tallyat;        // offset of the record's Tally; 0: the program keeps none
    void (*fatalreport)(const char* label); // writes the run report of a fatal end, or null
    bool choosesapi; // DBTEST_API may send the client calls through the object-oriented path
};
extern const FbProgram fbprogram;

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
// unknown isolation level or client path or a report file that cannot be written, and returns
// false; programs call it before their first attach. It also puts the chosen isolation level and
// client path in force.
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
Tally* fbtally(ThreadParams* rec);

ISC_STATUS fbconnect(ThreadParams* rec, const char* dbpath, isc_db_handle* db);
ISC_STATUS fbdisconnect(ThreadParams* rec, isc_db_handle* db);
ISC_STATUS fbbegintran(ThreadParams* rec, isc_db_handle* db, isc_tr_handle* tr);
// Starts a transaction with a block of the caller's own.
ISC_STATUS fbbeginwith(ThreadParams* rec, isc_db_handle* db, isc_tr_handle* tr, const char* tpb,
                       unsigned short tpblen);
ISC_STATUS fbcommit(ThreadParams* rec, isc_tr_handle* tr);
ISC_STATUS fbrollback(ThreadParams* rec, isc_tr_handle* tr);
ISC_STATUS fballocstmt(ThreadParams* rec, isc_db_handle* db, isc_stmt_handle* stmt);
ISC_STATUS fbfreestmt(ThreadParams* rec, isc_stmt_handle* stmt, unsigned short option);
ISC_STATUS fbprepare(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql);
// Prepares, and executes only when the prepare succeeded.
ISC_STATUS fbprepexec(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql);
ISC_STATUS fbexecute(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in);
ISC_STATUS fbexecimmed(ThreadParams* rec, isc_db_handle* db, isc_tr_handle* tr, const char* sql);
// Reads how many rows the statement's last execution inserted, updated or deleted
// (isc_info_sql_records) into *changed.
ISC_STATUS fbrowsaffected(ThreadParams* rec, isc_stmt_handle* stmt, long long* changed);
// Asks the server whether the connection still stands: after a lost server, rollback, drop
// and detach all report success, so only a round trip tells.
ISC_STATUS fbping(ThreadParams* rec, isc_db_handle* db);

// Prints the program's fatal report for label, writes the run report, and ends the process with
// exit code 1 at once, without waiting for threads still inside client calls. When the status
// shows that the engine itself failed, the report says so in a line of its own and the exit
// code is 2: the server broke its promise.
[[noreturn]] void fbfatal(ThreadParams* rec, const char* label);
// The end of a fatal report: writes the run report naming label and exits with fbfatalcode().
[[noreturn]] void fbendfatal(const char* label);
// Whether the fatal report that is ending the run is a server fault, and its exit code (2, else 1).
bool fbserverfault();
int fbfatalcode();

// Ends the process with code after flushing both streams, skipping exit-time handlers:
// the client library's shutdown waits for every thread still inside a call.
[[noreturn]] void fbquickexit(int code);

// Sizes *psqlda to the statement, describes it (input parameters when input is non-zero) and
// gives every entry its buffers; any failure is fatal, so it returns 0.
ISC_STATUS fballocsqlda(ThreadParams* rec, isc_stmt_handle* stmt, XSQLDA** psqlda, int input = 0);
void fbfreesqlda(ThreadParams* rec, XSQLDA** psqlda);
// Fetches the next row; into names the status vector to report into (the record's by default).
ISC_STATUS fbfetch(ThreadParams* rec, isc_stmt_handle* stmt, XSQLDA* sqlda,
                   ISC_STATUS* into = nullptr);
// A fetched column's value at full width, read by its described integer type (16, 32 or 64 bits,
// scale 0): counts and sums are 64-bit. 0 when it is NULL.
int64_t fbcolumnint64(const XSQLVAR* var);
bool fbcolumnnull(const XSQLVAR* var);
// Copies a length-prefixed text value into dest (which holds length + 1 bytes), zero-terminated.
char* fbvarcharcpy(char* dest, const void* varchar);
