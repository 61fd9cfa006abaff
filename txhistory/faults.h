// Faults injected while the workload runs: one controller thread starts a fault at every
// interval through the suite's hook (scripts/nemesis), lets it last its duration and heals it,
// and records both ends as a line of the history.
#pragma once

#include "history.h"
#include "workload.h"

#include <string>
#include <vector>

struct FaultKind {
    const char* name;
    bool takesms;     // its argument: milliseconds (delay)
    bool losesmemory; // the server process dies: what it had not written is gone
    bool losescache;  // the machine's page cache goes too: what was not synced is gone
    const char* what;
};
extern const FaultKind faultkinds[];
extern const int nfaultkinds;
// The kind named name, or null.
const FaultKind* findfault(const char* name);

struct FaultPlan {
    const FaultKind* kind; // null: no faults
    int ms;                // the delay's milliseconds
    double interval;       // seconds between a heal (or the start) and the next fault
    double duration;       // seconds a fault lasts
    int count;             // faults at most; 0: as many as the run's time fits
    const char* hook;      // the program that starts and heals a fault
};

// The controller's loop, on its own thread while the workers run; each fault is healed before
// it returns. A hook that fails ends the faults (and the run) with *failure saying why.
void runfaults(const FaultPlan* p, const Workload* w, std::vector<Nemesis>* out,
               std::string* failure);
