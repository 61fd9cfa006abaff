// The stop of a run on SIGINT, SIGTERM or SIGHUP, the attachments a stop cancels, and the
// progress lines of DBTEST_PROGRESS. Below the client-call wrappers: it calls none of them.
#pragma once

#include <cstddef>
#include <ibase.h>

#include "platform.h"
#include "tally.h"

#include <vector>

struct Worker;

// How long after the first signal the run may take to end by itself: some waits take no cancel
// (a DDL commit waiting for a table in use, say), and the stop must not wait for them.
const long long stopgracems = 1500;

// Blocks the three signals and starts the thread that takes them; main calls it first, before
// any client call and any other thread, so that every thread inherits the mask. late ends the
// run (as interrupted, never returning) when a stop has not ended it within stopgracems.
void fbstopinit(void (*late)());

// True once a first signal has arrived: no new iteration starts.
bool fbstopping();
// The signal that stopped the run, 0 while none has.
int fbstopsignal();
// "SIGINT", "SIGTERM", "SIGHUP", or null for 0.
const char* fbsignalname(int sig);
// The tick (tickms) at which the stop was requested, 0 while none was.
long long fbstopms();
// True when called on the thread that called fbstopinit.
bool fbonmainthread();

// The registry of open attachments, which a stop cancels. The wrappers register an attachment
// once attached and take it out before detaching, so a cancel never meets a closed handle.
// cancel breaks the attachment's running call, through the client path that opened it.
typedef ISC_STATUS (*CancelFn)(ISC_STATUS* status, isc_db_handle* db);
void fbregisterdb(Worker* rec, isc_db_handle db, CancelFn cancel);
void fbunregisterdb(isc_db_handle db);
// Notes the transaction open on db (0: none), so an abandoned thread's can be rolled back.
void fbnotetr(isc_db_handle db, isc_tr_handle tr);
void fbendtr(isc_tr_handle tr);
// Takes rec's first registered attachment out of the registry with its open transaction;
// false when rec has none.
bool fbtakeopen(Worker* rec, isc_db_handle* db, isc_tr_handle* tr);

// Marks a client call's start and end in the record's tally (for the progress lines).
inline void fbcallbegin(Tally* t) {
    if (t)
        t->callsince.store(tickms(), std::memory_order_relaxed);
}
inline void fbcallend(Tally* t) {
    if (t)
        t->callsince.store(0, std::memory_order_relaxed);
}

// Without DBTEST_PROGRESS, the interval when standard error is a terminal.
const long long defaultprogressms = 10000;

// Reads DBTEST_PROGRESS, a number of seconds: 0 is off; unset or empty is defaultprogressms when
// standard error is a terminal, else off; anything but 0 or a positive number of seconds
// returns false with the value in *bad.
bool fbprogresssetting(const char** bad);
// The interval fbprogresssetting chose, in milliseconds; 0: off.
long long fbprogressms();

// For a program without tallies (one line of what it is doing rather than counts): the progress
// lines read "progress: S s, TEXT", S counted from the first call, TEXT the latest given; null
// stops them until the next text. fbchecksettings reads the interval when the program says so
// (FbProgram::progresstext); fbprogressinit starts the thread that prints the lines when the
// program does not call fbstopinit, whose thread prints them otherwise.
void fbprogresstext(const char* text);
void fbprogressinit();

// The run's workers, for the progress lines: their tallies, out of total iterations, the workers
// started at startms.
void fbwatchrun(std::vector<const Tally*> tallies, long long total, long long startms);
// The tallies fbwatchrun was given (for the report of a run); empty before.
std::vector<const Tally*> fbwatchedtallies();

// The tallies of n records, for fbwatchrun.
template <class Rec> std::vector<const Tally*> talliesof(const Rec* recs, int n) {
    std::vector<const Tally*> t;
    for (int k = 0; k < n; k++)
        t.push_back(&recs[k].tally);
    return t;
}
