// The transaction-conflict runner: its command line, its case and family tables, the whole run.
// The case families' sources need only casekit.h.
#pragma once

#include "casekit.h"

typedef int (*CaseBody)(ThreadParams* rec);
typedef void (*InitFn)(const char* dbpath, ThreadParams* rec);

// One row per case number: its usage line, its body (null: the case has no body) and the refusal
// kinds its design provokes (bits 1 << Refusal): an iteration failing with another tested nothing.
struct CaseRow {
    const char* usage;
    CaseBody body;
    unsigned provoked;
};

// Refusals that another transaction causes, which every contended case meets.
const unsigned byothers =
    1u << RefusedConflict | 1u << RefusedLockConflict | 1u << RefusedLockTimeout;
extern const CaseRow casetable[maxcase + 1];

// The families whose tables the main thread prepares, in the order it prepares them, with the
// tables their threads commit changes to and the audit of their end state.
struct FamilyRow {
    int first, second; // its case numbers (second == first for a single case)
    const char* banner;
    InitFn init;
    InitFn show; // run after init, or null
    unsigned writes;
    AuditFn audit;
    unsigned tests;    // the promises its checks test, as bits 1 << Finding
    unsigned prepares; // the tables its initialiser makes or fills
};

// The tables of the write masks, by bit, as --list names them.
struct TableName {
    unsigned bit;
    const char* name;
};
extern const TableName tablenames[];
extern const int ntablenames;
extern const FamilyRow familytable[];
extern const int nfamilies;

// What cases need in the database that no initialiser makes, and the companion that makes it.
struct Precondition {
    int first, second;
    const char* count; // counts the object in the system tables
    const char* what;
    const char* maker;
};
extern const Precondition preconditions[];
extern const int npreconditions;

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
    ParseNoBody,     // a case number in range that names no case (10, 20)
    ParseNoCount,    // a case name followed by the database path, or last
    ParseBadCount,   // not a count in decimal digits
    ParseNoDatabase, // the last argument is the count of the case before it: no database path
};

// Reads the case-name and thread-count pairs and the database path; prints nothing. Arguments
// alternate strictly: case name, count, ..., database path. The last argument is the database
// path unless it is exactly a case name.
ParseOutcome parsecmdline(int argc, char** argv, RunPlan* plan);
// Reads a count: decimal digits only, at least one, saturating at INT_MAX. False otherwise.
bool readcount(const char* s, int* value);

// txclash --list [--json]: prints the families and promises and sets *code; false when the
// command line asks for no list.
bool listrequest(int argc, char** argv, int* code);

// The whole program: returns the exit code of a run that was not ended by a fatal report.
int runtxclash(int argc, char** argv);
// What txclash (and its helper prep17or18) tells the layer of itself.
extern const FbProgram txclashprogram;
