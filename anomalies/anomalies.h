// The isolation-anomaly table: the tests as data, the outcomes they record and the verdicts
// drawn from them. Nothing here talks to the database, so the verdicts can be tested alone.
#pragma once

#include "tally.h"

#include <ibase.h>

const int maxtxns = 3;       // transactions (T1..T3) in one test
const int maxsteps = 10;     // steps in one test
const int maxconds = 4;      // conditions of one predicate
const int maxrows = 8;       // rows a read records
const int maxpairs = 2;      // (id, value) pairs in each group of a mix
const int messagesize = 160; // the first line of a refusal's description
const int endstate = -1;     // a condition's step: the table's rows after the test
const int maxtests = 64;     // tests in the table

enum StepKind {
    StepRead,  // a select of id and value whose rows are recorded
    StepWrite, // an insert, update or delete whose row count is recorded
    StepCommit,
    StepRollback,
};

// One step: which transaction runs it, what, and for reads and writes the SQL, with %s where the
// table's name goes.
struct Step {
    int txn;
    StepKind kind;
    const char* sql;
};

enum CondKind {
    CondSucceeded, // the step ran and was not refused
    CondSees,      // the step's rows hold (id, value); id 0 stands for any id
    CondAffected,  // the step changed at least one row
};

struct Condition {
    CondKind kind;
    int step; // index into the steps, or endstate
    int id;
    int value;
};

enum PredKind {
    PredAll, // anomaly when every condition holds
    PredAny, // anomaly when any condition holds
    // Anomaly when a read of the listed steps shows a pair of the later writer (group b) and the
    // same read or a later one shows a pair of the earlier writer (group a): the earlier writer's
    // work reappears after the later one's was seen. Reading a's work and then b's is allowed.
    PredMix,
};

struct Pair {
    int id;
    int value;
};

struct Predicate {
    PredKind kind;
    Condition conds[maxconds]; // PredMix: the steps whose reads are looked at (kind CondSees)
    int nconds;
    Pair a[maxpairs];
    Pair b[maxpairs];
};

struct AnomalyTest {
    const char* name;
    Step steps[maxsteps];
    int nsteps;
    Predicate pred;
    const char* unseen; // how it was prevented when nothing was refused
};

extern const AnomalyTest anomalytests[];
extern const int nanomalytests;

// What one step did. The worker writes everything but blocked, which the driver sets when the
// step had not finished within the settle time.
struct StepOutcome {
    bool ran;     // the worker ran it (it may have been refused)
    bool skipped; // its transaction had been rolled back after an earlier refusal, or was lost
    bool blocked; // still running when the settle time was up
    bool refused;
    Refusal kind;
    ISC_STATUS code; // the first GDS code of the refusal
    // The status names isc_update_conflict or isc_read_conflict: Firebird reports both under
    // isc_deadlock, and only these say a conflict with a concurrent writer rather than a cycle.
    bool updateconflict;
    bool readconflict;
    char message[messagesize];
    int nrows; // reads: rows fetched (only the first maxrows are kept)
    Pair rows[maxrows];
    long long affected; // writes: rows changed
};

struct TestOutcome {
    StepOutcome steps[maxsteps];
    bool stuck; // the test ran past its limit
    bool haveend;
    int nend;
    Pair end[maxrows]; // the table after the test
};

enum Result { ResultAnomaly, ResultPrevented, ResultStuck, ResultError };
extern const char* const resultnames[4];

struct Verdict {
    Result result;
    char how[messagesize + 64];
};

// The verdict of a test on its recorded outcome.
Verdict judge(const AnomalyTest* t, const TestOutcome* o);

// A refusal in words: "update conflict", "lock time-out", ...
const char* refusaltext(const StepOutcome* s);

// The cell of the table: "anomaly", "prevented (how)", "stuck", "error (how)".
void celltext(const Verdict* v, char* buf, size_t size);

// The test of the given name, or null.
const AnomalyTest* findtest(const char* name);

// Expectations: a Markdown table whose header names the levels and whose rows start with a test;
// each cell begins with the expected result. Lines outside the table are ignored.
const int maxlevels = 8;
struct Expectations {
    int nlevels;
    char levels[maxlevels][40];
    Result cell[maxtests][maxlevels]; // by test index
    bool have[maxtests][maxlevels];
};

// Parses text into e; returns false with a reason in err when a row or cell cannot be read.
bool parseexpectations(const char* text, Expectations* e, char* err, size_t errsize);

// The expected result of test index t at level, or false when the file has none.
bool expected(const Expectations* e, int t, const char* level, Result* r);
