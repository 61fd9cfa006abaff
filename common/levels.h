// The isolation levels, one row each: the name the programs take, the transaction parameter
// bytes that ask for it, the first engine version that has it, the promises it makes against
// each kind of finding on each engine version, and the consistency model its histories are
// judged against by default. Every program and the verdict read the levels from here. It needs
// the client library's header for the parameter bytes, never the library itself.
#pragma once

// What a check can find; each kind is what one promise rules out.
enum Finding {
    FindPhantom,        // a predicate read saw rows come and go within a transaction
    FindReadSkew,       // a transaction read values of different committed states
    FindLostUpdate,     // a committed update was overwritten by one that never saw it
    FindOwnWrite,       // a transaction did not read its own change
    FindKeptRollback,   // a rolled-back change stayed or was seen
    FindUniqueKey,      // a key that must be unique was found twice
    FindRowsAffected,   // a statement reported success but changed another number of rows
    FindEndState,       // the end state lacks what the committed work implies
    FindRollbackFailed, // the server refused a rollback
    FindBadFetch,       // a read of committed rows failed
    findingkinds
};

// The Firebird major versions the promises are stated for.
const int promiseversions = 2;
extern const int promiseversion[promiseversions]; // 3, 4

struct Level {
    const char* name;  // "snapshot"
    char isolation[2]; // the bytes after isc_tpb_version3 that choose it
    int nisolation;
    int minmajor; // the first engine version that has it
    // The kinds it promises against on each version of promiseversion, a bit (1 << Finding) each.
    unsigned promises[promiseversions];
    // The consistency model its histories are checked against unless another is asked for:
    // what a user who asked for this level was promised ("snapshot-isolation").
    const char* model;
};
const int nlevels = 5;
extern const Level levels[]; // nlevels rows

// The level named name, or null.
const Level* findlevel(const char* name);

// Whether level makes the promise against kind on the given major version (a version newer than
// the table's newest is read as the newest, an unknown one, 0, as the oldest).
bool levelpromises(const Level* level, Finding kind, int major);
