// The level table.
#include "levels.h"

#include <cstring>
#include <ibase.h>

#ifdef isc_tpb_read_consistency
const char tpbreadconsistency = isc_tpb_read_consistency;
#else
const char tpbreadconsistency = 22; // Firebird 4.0's value; the 3.0 header lacks it
#endif

const int promiseversion[promiseversions] = {3, 4};

// What every level promises: reading its own writes, no rolled-back change, unique keys, the
// rows a statement reports, committed work kept, rollbacks and reads that succeed.
const unsigned everylevel = (1u << FindOwnWrite) | (1u << FindKeptRollback) |
                            (1u << FindUniqueKey) | (1u << FindRowsAffected) |
                            (1u << FindEndState) | (1u << FindRollbackFailed) |
                            (1u << FindBadFetch);
const unsigned stable =
    everylevel | (1u << FindPhantom) | (1u << FindReadSkew) | (1u << FindLostUpdate);

// Agrees with doc/anomalies/: read committed allows phantoms and read skew; a waiting NO
// RECORD_VERSION update is let through once its competitor commits (a lost update, as
// documented), and on 4.0 the statement restart of read committed does the same, where 3.0
// refuses it with an update conflict. The models: snapshot is snapshot isolation; consistency
// (table stability) is what the InterBase API guide calls serializable and what the JDBC
// drivers give for SERIALIZABLE; read committed in every form is read committed. Both snapshot
// levels take their snapshot when the transaction starts, on the one server that numbers every
// transaction, so it holds every commit acknowledged before then: real-time order joins both.
const Level levels[] = {
    {"snapshot", {isc_tpb_concurrency, 0}, 1, 3, {stable, stable}, "strong-snapshot-isolation"},
    {"read_committed",
     {isc_tpb_read_committed, isc_tpb_rec_version},
     2,
     3,
     {everylevel | (1u << FindLostUpdate), everylevel},
     "read-committed"},
    {"read_committed_no_rec_version",
     {isc_tpb_read_committed, isc_tpb_no_rec_version},
     2,
     3,
     {everylevel, everylevel},
     "read-committed"},
    {"consistency", {isc_tpb_consistency, 0}, 1, 3, {stable, stable}, "strict-serializable"},
    {"read_committed_read_consistency",
     {isc_tpb_read_committed, tpbreadconsistency},
     2,
     4,
     {everylevel, everylevel},
     "read-committed"},
};
static_assert(sizeof levels / sizeof levels[0] == nlevels, "nlevels counts the rows");

const Level* findlevel(const char* name) {
    for (const Level& l : levels)
        if (name && strcmp(l.name, name) == 0)
            return &l;
    return nullptr;
}

bool levelpromises(const Level* level, Finding kind, int major) {
    int v = 0;
    while (v + 1 < promiseversions && promiseversion[v + 1] <= major)
        v++;
    return level && (level->promises[v] >> kind & 1u);
}
