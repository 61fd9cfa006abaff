// The platform layer the three programs share: worker threads, sleeping and a millisecond tick.
#pragma once

#include <atomic>
#include <cstdint>

struct ThreadParams;
typedef int (*WorkerFn)(ThreadParams* rec);

// Milliseconds of a steady clock, for elapsed times.
long long tickms();

// Starts a detached thread running fn(rec); a thread that cannot be started ends the run
// ("ERROR: could not start thread k", exit 1) rather than the process aborting.
void startworker(WorkerFn fn, ThreadParams* rec, int k);

// How long after a stop request the main thread waits for workers before it ends the run anyway.
const long long stopgracems = 1500;

// Returns once done is set, polling it every millisecond, or once a stop requested stopgracems
// ago is still waiting for it (callers then check fbstopping).
void waitfordone(const std::atomic<int32_t>& done);
