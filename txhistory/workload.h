// The workload: threads of random transactions over a few keys, each key a text list that
// transactions append unique values to and read back with the writer of the version read.
#pragma once

#include "check.h"
#include "history.h"

#include <cstdint>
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
};

const int maxthreads = 500;
const int maxopsper = 16; // an append's value is the transaction's number * 16 + the op's index
const int maxretire = 200;

// The transaction block of the workload's transactions.
int workloadtpb(const Workload* w, char* tpb, int size);

// Runs the workload on the database (the table is made afresh) and returns its history,
// ordered by completion, the final reads last. Failures end the run through the layer.
void runworkload(const Workload* w, History* h);

// The history's clock: seconds since the workers started, into *now; false before they did.
bool workloadclock(double* now);
// The keys the workload has used so far, in no order: of each slot its latest generations
// keys (0: every one).
void workloadkeys(std::vector<int64_t>* keys, int generations = 0);
// The engine's version ("3.0.11") as the run read it; empty before the run.
const char* workloadengine();

// The workers' tallies, for the solo module (the first threads of them are the run's).
std::vector<const Tally*> workloadtallies();
