// What each kind of fault cost the run: its count and time, the connections it took, the
// commits whose answer it lost and the committed appends the final reads no longer hold.
#pragma once

#include "history.h"
#include "workload.h"

#include <string>
#include <vector>

struct FaultTally {
    std::string kind;
    long long count;
    double seconds;        // the faults' time in all
    long long lost;        // connections lost during a fault or before the next one
    long long neverback;   // ... and not attached again before the run ended
    long long refused;     // attempts to attach again that failed
    double reconnectmax;   // seconds from a loss to the attach again, the longest
    double noticemax;      // seconds from a fault's start to a connection's loss during it, the
                           // longest: what the client library takes to notice
    double afterheal;      // seconds after a heal until the last transaction running then ended,
                           // or a lost connection attached again: the longest
    long long unknown;     // transactions whose commit answer was lost
    long long appendslost; // committed appends missing from the final reads; -1: none taken
};

// When the faults of h first took what the database had not synced (a power cut with forced
// writes off), in seconds of its first file; NaN when they never did. A kill takes only the
// server's memory: Firebird hands a commit's pages to the operating system before it answers,
// so its page cache keeps them, with forced writes off too.
double firstloss(const History* h);
// Whether any file's faults did: its committed appends may then be lost (History::lossallowed).
bool anyloss(const History* h);

// One row per kind of fault in h (in the order first met); a transaction or a loss belongs to the
// last fault that started before it ended. out (the run's, or null for files) gives the losses.
std::vector<FaultTally> tallyfaults(const History* h, const Outcome* out);
