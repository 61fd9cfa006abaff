// The checker: each key's version order from the lists read, the dependency graph between
// transactions, its cycles named by Adya's classes, the anomalies without a cycle, and the
// verdict of the level that ran.
#pragma once

#include "history.h"
#include "verdict.h"

#include <cstdio>
#include <string>
#include <vector>

// The cycle classes first, in the order of the level table's columns.
enum Anomaly {
    G0,
    G1c,
    GSingle,
    G2Item,
    G1a,
    G1b,
    LostAppend,
    DuplicateAppend,
    GarbageRead,
    IncompatibleOrder,
    Internal,
    WriterMismatch,
    ReplicaPrefix, // a replica read showed a state the primary never had
    nanomalies
};
const int ncycleclasses = 4;

// The report's name of each kind: "G0", "G-single", "lost-append", ...
extern const char* const anomalynames[nanomalies];

// An isolation level: which cycle classes it allows, whether it promises that a transaction
// sees every one that committed before it started (so that real-time and process order join
// the graph), and the isolation bytes of its transaction block.
struct Level {
    const char* name;
    bool allows[ncycleclasses];
    bool realtime;
    char isolation[2];
    int nisolation;
};
extern const Level levels[];
extern const int nlevels;
// The level named name, or null.
const Level* findlevel(const char* name);

// Anomalies without a cycle are prohibited at every level.
bool promised(const Level* level, Anomaly a);

// The first few findings of each kind are explained in words.
const int explainmax = 5;

struct Found {
    long long count;
    std::vector<std::string> lines;
};

struct CheckResult {
    Found findings[nanomalies];
    long long transactions, committed, aborted, unknown, unknownseen, finals, operations;
    long long dependencies; // write-write, write-read and read-write edges between transactions
    long long cutshort;     // components whose search for a single anti-dependency gave up
    const char* untested;   // why the history tests nothing, or null
    RunVerdict verdict;     // pass, broken or untested, as the layer decides it from the findings
};

// Checks h as run at level; false with a message in *error when the history itself is not
// well formed (a transaction number or an appended value given twice).
bool checkhistory(const History* h, const Level* level, CheckResult* r, std::string* error);

// The findings and the verdict, in lines for standard output.
void printresult(FILE* f, const History* h, const Level* level, const CheckResult* r);
