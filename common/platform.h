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

// Returns once done is set, polling it every millisecond.
void waitfordone(const std::atomic<int32_t>& done);
