// The worker machinery of the anomaly table: one thread and one attachment per transaction, a
// driver that hands out the steps in order, and the main connection that prepares each test's
// table and reads its end state.
#pragma once

#include "anomalies.h"
#include "levels.h"

#include <atomic>
#include <cstdint>

struct RunSettings {
    const char* database;
    double settle; // how long a step may run before the next is handed out
    double limit;  // per test; 0: derived from the settle time and the lock time-out
    bool nowait;
};

const int tablenamesize = 48;
const int maxattempts = 3; // of one test at one level: an unreliable one is run again
const int maxruns = maxtests * maxlevels * maxattempts;
const int tpbsize = 96;

// One attempt of one test at one level: what the driver and the workers share.
struct TestRun {
    const AnomalyTest* test;
    const Level* level;
    char table[tablenamesize];
    TestRecord record;
    std::atomic<int32_t> ready[maxtxns]; // 1: attached, -1: could not attach
    std::atomic<int32_t> posted;         // steps handed out
    std::atomic<int32_t> stepdone[maxsteps];
    std::atomic<int32_t> ending; // the schedule is over: end the transactions
    bool error;                  // the test could not be run
    char errortext[messagesize];
};

// What a level lets a step wait for, and what its model prohibits; readconsistency: the
// server's ReadConsistency is 1, so that every read-committed transaction reads a statement's
// snapshot and no read waits.
Mode levelmode(const Level* l, bool nowait, bool readconsistency);

// Attaches the main connection; false after a line saying why.
bool mainattach(const RunSettings* s);
void maindetach();
// The engine's version ("3.0.11"), its major and minor numbers.
void readengine(char* version, size_t size, int* major, int* minor);
// Firebird 4.0's ReadConsistency setting, read from RDB$CONFIG; false when the engine has none.
bool readconsistency(int* value);

// Runs one attempt: prepares the table, runs the steps, reads the end state into run->record.
void runtest(TestRun* run);

// Whether step i of run has finished, so that its worker no longer writes its record.
bool stepfinished(const TestRun* run, int i);
