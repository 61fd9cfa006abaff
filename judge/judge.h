// The judge: a dependency graph between transactions, its cycles named by Adya's and Elle's
// classes, and which of them a consistency model prohibits. It knows nothing of the database or
// of how a program recorded its transactions: each program derives the write-write, write-read
// and read-write edges from its own record (txhistory from the list-append orders, the anomaly
// table from its version chains) and hands them here with the transactions; the judge adds the
// order edges the model asks for, finds the cycles and tells them in words.
//
// Contract, in the order a program uses it:
//   1. Fill a JudgeInput: txns[i] for every transaction (index i is the node; a transaction not
//      in the graph, an aborted one say, has in = false and takes no edge). A transaction's
//      place in its process's sequence is seq (the order of its lines); process order never
//      comes from comparing times.
//   2. Set deps, which calls emit(from, to, kind, why) for every dependency edge (EdgeWW,
//      EdgeWR, EdgeRW only) with why, the program's own reference (an operation, a row, a step,
//      any int32) that explain turns into words. deps is called twice and must emit the same
//      edges both times: once to count them and once to place them, so that the graph is held
//      once, in 9 bytes an edge. Edges of a transaction to itself or to one not in are dropped.
//   3. Set explain, which words one dependency edge: it returns the text after
//      "Ta < Tb because " (e.g. "Tb read [1 2] from key 3 and Ta appended 2"), and times, which
//      gives a transaction's start and end.
//   4. Call judgegraph(input, model, explainmax, &result). It adds process order (every model:
//      a process's next transaction starts after its previous one ended) and real-time order
//      (strong-snapshot-isolation and strict-serializable: a.end < b.start strictly, within one
//      file, and never from a transaction whose commit was not acknowledged, certain = false), then
//      splits the graph into strongly connected components and, in each, searches for a cycle of
//      every class.
//   5. Read result: components[c] counts the components holding at least one cycle of class c
//      (a component may hold several classes: a write skew beside a G-single is both counted),
//      lines[c] the first explainmax of them in words, a shortest cycle through the first edge
//      of the class found in each component. G-nonadjacent is sought where no G-single was
//      found (both are prohibited by the same models). prohibits(model, kind) says which the
//      model forbids; judgebroken() whether the result breaks the model.
// Explanations are built only for the lines kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a history can show, cycles first. The non-cycle kinds are prohibited by every model.
enum Anomaly {
    G0,           // a cycle of write-write (and order) edges only
    G1c,          // a cycle without anti-dependencies, with a write-read edge
    GSingle,      // a cycle with exactly one anti-dependency (read-write edge)
    GNonadjacent, // a cycle with two or more anti-dependencies, no two of them adjacent
    G2Item,       // a cycle with two anti-dependencies next to each other
    G1a,          // a read of an aborted write
    G1b,          // a read of a write its transaction later replaced
    LostAppend,
    DuplicateAppend,
    GarbageRead,
    IncompatibleOrder,
    Internal,
    WriterMismatch,
    nanomalies
};
const int ncycleclasses = 5;

// The report's name of each kind: "G0", "G-single", "G-nonadjacent", "lost-append", ...
extern const char* const anomalynames[nanomalies];

// The consistency models, as Elle names them.
enum Model {
    ReadCommitted,     // no G0, G1a, G1b, G1c
    SnapshotIsolation, // also no G-single and no G-nonadjacent
    // Snapshot isolation with real-time order: a snapshot holds every commit acknowledged before
    // the transaction started, as one server's snapshot does.
    StrongSnapshotIsolation,
    Serializable,       // no cycle at all
    StrictSerializable, // serializable, with real-time order in the graph
    nmodels
};
extern const char* const modelnames[nmodels]; // "read-committed", "snapshot-isolation", ...
// The model of the given name, or -1.
int findmodel(const char* name);
// Whether the model rules out kind.
bool prohibits(Model m, Anomaly kind);

enum EdgeKind : uint8_t { EdgeWW, EdgeWR, EdgeRW, EdgeProcess, EdgeTime };

// Its times (seconds on its file's clock, NaN when not known) come from JudgeInput::times.
struct JudgeTxn {
    int64_t id;      // its name in words: "T" + id
    int32_t process; // -1: none
    int32_t file;    // real time orders only transactions of one file (one clock)
    int32_t seq;     // its place in its process's sequence
    bool in;         // committed, or seen to commit: in the graph
    bool certain;    // its commit was acknowledged: order edges may leave it
};

struct JudgeEdge {
    int32_t from, to;
    int32_t why; // the program's reference, for explain
    EdgeKind kind;
};

typedef std::function<void(int32_t from, int32_t to, EdgeKind kind, int32_t why)> JudgeEmit;

struct JudgeInput {
    std::vector<JudgeTxn> txns;
    std::function<void(const JudgeEmit&)> deps;
    std::function<void()> placed; // optional: deps will not be called again
    std::function<std::string(const JudgeEdge&)> explain;
    // Transaction t's start and end; needed for strict serializability and its explanations.
    std::function<void(int32_t t, double* start, double* end)> times;
};

struct JudgeResult {
    long long components[ncycleclasses]; // components holding a cycle of each class
    std::vector<std::string> lines[ncycleclasses];
    long long dependencies; // the ww, wr and rw edges in the graph
    // Components where the search for a G-single gave up on its budget; what they hold is
    // still named by the walk that shows they break snapshot isolation, if they do.
    long long cutshort;
};

// Judges the graph for model; explains up to explainmax cycles of each class.
void judgegraph(JudgeInput* in, Model model, int explainmax, JudgeResult* r);

// printf into a string, for explanations (up to 511 bytes).
std::string judgefmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// Whether the model prohibits a class that r holds.
bool judgebroken(Model model, const JudgeResult* r);
// Whether the model orders transactions by real time (strong snapshot isolation, strict
// serializability).
bool realtimeorder(Model m);
