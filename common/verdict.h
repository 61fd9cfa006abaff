// The verdict of a run and what it rests on: the findings of its checks, each judged against the
// promises of the isolation level that ran, and the work that tested nothing. Every program
// reports its verdict through these, and its exit status follows it.
#pragma once

#include "levels.h"

#include <ibase.h>

enum RunVerdict {
    VerdictPass,
    VerdictBroken,
    VerdictUntested,
    VerdictInterrupted,
    VerdictRefused,
    VerdictFatal,
    VerdictServerFault,
    verdictkinds
};

// The report's name of each verdict: "pass", "broken", ...
extern const char* const verdictnames[verdictkinds];

// 0 pass, 2 broken or server fault, 1 refused or fatal, 128 + signal interrupted, 3 untested.
int verdictexit(RunVerdict v, int signal);

struct PromiseRow {
    const char* kind;    // the report's name of the finding: "phantom"
    const char* promise; // what a level promises against it: "no phantom"
};
extern const PromiseRow promisetable[findingkinds];

// The level that ran, whose promises the run's findings are judged against, as the program
// chose it (the layer gives it when it has read the settings); null until then.
void verdictlevel(const char* level);

// The engine's major version that the run's findings are judged for; 0 until the program has
// read it from the server, and then judged as the oldest version the table knows.
void verdictengine(int major);
int verdictenginemajor();

// Whether the level of that name makes the promise against kind on the given major version (a
// version newer than the table's newest is read as the newest).
bool promisemade(Finding kind, const char* level, int major);

// Records a finding whose line (as printed; a final line feed is dropped) was shown, judged
// against the level and the engine version given to the verdict. Any thread may call it.
// Returns whether the level promises against it: such a finding makes the run broken.
bool findingrecord(Finding kind, const char* line);

const int findinglines = 3;       // lines kept per kind
const int findinglinesize = 1024; // an explanation of several steps fits whole
struct FindingSum {
    long long count;
    bool promised;
    int nlines;
    char lines[findinglines][findinglinesize];
};
// The findings of kind so far (main thread, after the workers have ended).
FindingSum findingsum(Finding kind);

// A program whose checks find kinds of their own gives them here: kind is its report name (the
// program's static text), promised whether the level that ran promises against it, which the
// program judges from its own table; count findings, of which lines (nlines of them) show the
// first. They make the verdict and the report as the layer's own kinds do. Main thread.
const int ownfindingkinds = 32;
void findingsrecord(const char* kind, bool promised, long long count, const char* const* lines,
                    int nlines);
// The program's own kind i in the order first recorded: false past the last.
bool ownfinding(int i, const char** kind, FindingSum* sum);
// Findings so far that the level promises against.
long long promisedfindings();

// A family (or program) whose iterations failed with refusals its design does not provoke.
const int unprovokedcodeslots = 4;
struct Unprovoked {
    char family[16];
    long long iterations;                 // iterations its threads ran
    long long untested;                   // ... of which failed with a refusal of another kind
    ISC_STATUS code[unprovokedcodeslots]; // their GDS codes (-1: none), 0: slot free
    long long codecount[unprovokedcodeslots];
};
// Records one such family for the report (main thread).
void unprovokedrecord(const Unprovoked* u);
const Unprovoked* unprovoked(int i);

// The verdict of a run that got to its end, from what its checks recorded: broken when a finding
// breaks a promise of the level, else untested when the program says it tested nothing.
RunVerdict completeverdict(bool untested);
