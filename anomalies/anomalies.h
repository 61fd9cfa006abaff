// The isolation-anomaly table: the tests as data, the record of what a run of one did, and the
// verdict drawn from that record. Nothing here talks to the database, so the verdicts can be
// tested alone on hand-made records.
#pragma once

#include "judge.h"
#include "tally.h"

#include <cstddef>
#include <ibase.h>

const int maxtxns = 3;       // transactions (T1..T3) in one test
const int maxsteps = 12;     // steps in one test
const int maxrows = 8;       // rows a read or a write's probe records
const int maxorders = 6;     // order requirements of one test
const int messagesize = 160; // the first line of a refusal's description
const int maxtests = 64;     // tests in the table
const int howsize = 1000;    // a verdict's explanation

enum StepKind {
    StepBegin, // starts the transaction and touches nothing (takes its number)
    StepRead,  // a select of id, value and RDB$RECORD_VERSION whose rows are recorded
    StepWrite, // an insert, update or delete; the rows it may change are read back afterwards
    StepCommit,
    StepRollback,
};

// Which rows a statement's condition selects, judged on a version's values.
typedef bool (*Match)(int id, int value);

// One step: which transaction runs it, what, and for reads and writes the SQL, with %s where the
// table's name goes.
struct Step {
    int txn;
    StepKind kind;
    const char* label; // unique in its test: how order requirements and transcripts name it
    const char* sql;
    Match match;        // reads and writes: the rows the condition selects
    const char* probe;  // writes: the ids it may change, read back in its transaction ("1, 2")
    int increment;      // a write of value = value + n: n, which tells the version it read
    bool locks = false; // a read that takes record locks (WITH LOCK, or one that also writes)
};

// What a test asks for: the class of cycle (or of non-cycle anomaly) that counts.
enum Sought {
    SeekG0,      // a cycle of write-write edges only
    SeekG1a,     // a read of a version written by a transaction that rolled back
    SeekG1b,     // a read of a version its writer later replaced
    SeekG1c,     // a cycle without anti-dependencies
    SeekGsingle, // a cycle with at most one anti-dependency
    SeekG2,      // any cycle
    // A cycle with one anti-dependency whose reader read the other's write first and then a
    // version that it had overwritten (an observed transaction vanishes).
    SeekVanish,
};

// The realized order must have step before end before step after starts (start: start before
// it, so that the two overlap), or the test did not ask its question; unless a step of before's
// transaction that started before after did was held by a lock another transaction's end let go,
// which is how a level prevents the history.
struct Order {
    const char* before;
    const char* after;
    bool start = false;
};

struct AnomalyTest {
    const char* name;
    Step steps[maxsteps];
    int nsteps;
    Sought sought;
    Order orders[maxorders];
    int norders;
    unsigned readonly;  // transactions (bit k: T(k+1)) started read-only
    unsigned reserving; // transactions that reserve the table for protected write at start
    bool needswait;     // its question needs a statement that waits and is then let go
};

extern const AnomalyTest anomalytests[];
extern const int nanomalytests;

// The table's rows before every test.
struct Pair {
    int id;
    int value;
};
const int ninitial = 2;
extern const Pair initialrows[ninitial];

// A row as a read saw it: its values and the transaction that wrote that version.
struct Row {
    int id;
    int value;
    long long writer; // RDB$RECORD_VERSION
};

// What one step did. Times are tickms, sequence numbers a count of the run's step events (one
// order for starts and ends of every worker).
struct StepRecord {
    bool ran;     // the worker ran it (it may have been refused)
    bool skipped; // its transaction had been rolled back after an earlier refusal
    bool refused;
    Refusal kind;
    ISC_STATUS code; // the first GDS code of the refusal
    // The status names isc_update_conflict or isc_read_conflict: Firebird reports both under
    // isc_deadlock, and only these say a conflict with a concurrent writer rather than a cycle.
    bool updateconflict;
    bool readconflict;
    // Firebird 3.0's refusal of an update of a row a concurrent transaction deleted and
    // committed: no conflict code, only this text.
    bool erased;
    char message[messagesize];
    long long startms, endms;
    long long startseq, endseq;
    int nrows; // reads: rows fetched; writes: rows of the probe (only maxrows are kept)
    Row rows[maxrows];
    long long affected; // writes: rows changed
};

struct TxnRecord {
    bool started;
    long long number; // CURRENT_TRANSACTION
};

struct TestRecord {
    StepRecord steps[maxsteps];
    TxnRecord txns[maxtxns];
    bool stuck; // the test ran past its limit
    bool haveend;
    int nend;
    Row end[maxrows]; // the table after the test
};

enum Result {
    ResultAnomaly,
    ResultPrevented,
    ResultUnreliable, // the realized order did not ask the test's question
    ResultUntested,   // the run's mode cannot ask it (no-wait for a waiting test)
    ResultStuck,
    ResultError,
};
const int nresults = 6;
extern const char* const resultnames[nresults];

struct Verdict {
    Result result;
    char how[howsize];
};

// The cycles a record holds are named and classed by the judge (judge.h): G0, G1c, G-single,
// G-nonadjacent, G2-item; the sought one by the test, which also tells a predicate's G2.

// What the level that ran lets a step wait for, and what its model prohibits.
struct Mode {
    bool nowait;         // no transaction waits for a lock
    bool tablelocks;     // every statement locks the table for the rest of the transaction
    bool readswait;      // a read waits for an uncommitted version instead of reading past it
    unsigned prohibited; // bit a: the model prohibits a cycle of the judge's class a
};

// The cycle classes the named model prohibits (bit a: Anomaly a); all, for an unknown name.
unsigned modelprohibits(const char* model);

// The verdict of a test on its record, run in mode.
Verdict judge(const AnomalyTest* t, const TestRecord* r, const Mode* m);

// Whether step i waited for a lock that another transaction's end let go: the level could make
// it wait (waiting mode, a statement that takes a lock or meets an uncommitted version) for a
// transaction that held one when it started, and that transaction ended while it ran.
bool heldstep(const AnomalyTest* t, const TestRecord* r, const Mode* m, int i);

// Whether step i finished after a later step of another transaction had started: it waited.
bool overtaken(const AnomalyTest* t, const TestRecord* r, int i);

// A refusal in words: "update conflict", "lock time-out", ...
const char* refusaltext(const StepRecord* s);

// The cell of the table: "anomaly (how)", "prevented (how)", "stuck", ...
void celltext(const Verdict* v, char* buf, size_t size);

// The test of the given name, or null; the step of the given label, or -1.
const AnomalyTest* findtest(const char* name);
int findstep(const AnomalyTest* t, const char* label);

// Expectations: a Markdown table whose header names the levels and whose rows start with a test;
// each cell is the expected cell text, or the measured alternatives joined by " or " where the
// mechanism depends on timing. Lines outside the table are ignored.
const int maxlevels = 8;
const int cellsize = 4 * howsize;
struct Expectations {
    int nlevels;
    char levels[maxlevels][40];
    char cell[maxtests][maxlevels][cellsize]; // by test index
    bool have[maxtests][maxlevels];
};

// Parses text into e; returns false with a reason in err when a row or cell cannot be read.
bool parseexpectations(const char* text, Expectations* e, char* err, size_t errsize);

// The expected cell of test index t at level, or null when the file has none.
const char* expected(const Expectations* e, int t, const char* level);

// Whether the measured cell got is one of want's alternatives: the same result, the same class of
// cycle (an anomaly) or the same mechanism (a prevention), and the same cycles named "also" among
// the classes prohibited names (bit a: the judge's class a); the others a cell names "also" are
// shown, not compared.
bool cellmatches(const char* got, const char* want, unsigned prohibited);
