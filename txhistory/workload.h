// The workload: threads of random transactions over a few keys, each key a text list that
// transactions append unique values to and read back with the writer of the version read.
#pragma once

#include "check.h"
#include "history.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct Tally;

struct Workload {
    const char* database;
    int threads;            // 1 .. maxthreads
    long long transactions; // in all; 0 when duration decides
    double duration;        // seconds; 0 when transactions decides
    int keys;               // slots, each holding one key at a time
    int maxops;             // operations per transaction: 1 .. maxops
    int retire;             // appends a key takes before a fresh key replaces it
    const Level* level;
    bool wait;
    int locktimeout; // seconds a waiting transaction waits at most; 0: no limit
    uint64_t seed;
    FILE* stream;          // the history file, each transaction's line written as it ends; or null
    double reconnectbound; // seconds a thread may take to attach again after losing its connection
    std::function<void()> faults;    // run on a thread of its own beside the workers, or empty
    std::function<void(FILE*)> head; // writes the stream's first line, once the table is made
};

// A thread's lost connection: when it was lost and attached again (NaN: never), and how many
// attempts failed in between.
struct Loss {
    int32_t process;
    double lost, back;
    int refused;
};

// What the run met besides its transactions.
struct Outcome {
    std::vector<Loss> losses;
    long long serverfaults;              // the engine's own failures, each a transaction ended
    std::vector<double> faulttimes;      // ... and when each came
    std::vector<std::string> faultlines; // the first of them in words
    const char* fatal;                   // why the run could not go on (a reconnect past its bound)
    bool finalreads;                     // the final reads were taken
    bool streamfailed;                   // a line could not be written to the stream
};

const int maxthreads = 500;
const int maxopsper = 16; // an append's value is the transaction's number * 16 + the op's index
const int maxretire = 200;

// The transaction block of the workload's transactions.
int workloadtpb(const Workload* w, char* tpb, int size);

// Runs the workload on the database (the table is made afresh) and returns its history,
// ordered by completion, the final reads last. Failures end the run through the layer.
// A lost connection is an aborted transaction, or an unknown one when its commit was asked for;
// the thread attaches again and goes on. The engine's own failures end their transaction and
// are counted in *out.
void runworkload(const Workload* w, History* h, Outcome* out);

// Seconds on the history's clock (0 when the workers started).
double workloadseconds();
// Whether the workers are still running (the fault thread's loop).
bool workloadrunning();
// Whether the database syncs its writes (MON$FORCED_WRITES at the start): 1, 0, or -1 unknown.
int8_t workloadforcedwrites();
// Asks every worker to stop after its transaction (a fault that could not be healed).
void workloadend();
// Writes to the history stream under its lock, then flushes.
void streamwrite(const Workload* w, const std::function<void(FILE*)>& write);

// The history's clock: seconds since the workers started, into *now; false before they did.
bool workloadclock(double* now);
// The keys the workload has used so far, in no order: of each slot its latest generations
// keys (0: every one).
void workloadkeys(std::vector<int64_t>* keys, int generations = 0);
// The engine's version ("3.0.11") as the run read it; empty before the run.
const char* workloadengine();

// The workers' tallies, for the solo module (the first threads of them are the run's).
std::vector<const Tally*> workloadtallies();

// The values of a list read as text ("41,7,3" or ",41,7") appended to out.
void parselist(const char* text, std::vector<int64_t>* out);
