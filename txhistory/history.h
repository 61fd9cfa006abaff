// The history a run records and --check reads: a first line saying how it was made, then one
// transaction per JSON line, its operations in program order; lines of the faults a run made
// ({"nemesis": ...}) may come between. Kept flat (arrays of plain records), so that a million
// transactions fit in a few hundred megabytes and are read in one pass.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum TxnStatus : uint8_t { Committed, Aborted, Unknown };

// A writer number the engine did not give.
const int64_t nowriter = INT64_MIN;

// An operation in 24 bytes: an append's value and a read's writer share their place, and the
// kind shares the count's.
struct Op {
    int64_t key;
    union {
        int64_t value;  // an append's value
        int64_t writer; // a read's writer of the version read, or nowriter
    };
    int32_t first;      // a read's list: values[first .. first + count), count -1 for no row
    int32_t count : 31; // (a list is far shorter than 2^30)
    bool read : 1;
};
static_assert(sizeof(Op) == 24, "an operation is 24 bytes");

struct Txn {
    int64_t id;
    double start, end;
    int32_t process;
    int32_t file;    // index into History::files
    int32_t line;    // its line in that file, from 1
    int32_t firstop; // ops[firstop .. firstop + nops)
    int32_t nops;
    TxnStatus status;
    bool final;
};

// A file's first line, {"history": 1, "level": ..., "model": ..., "engine": ..., "nowait": ...,
// "seed": ...}: how the history was made. Files without it are read too (have = false).
const int historyformat = 1;
struct HistoryHeader {
    bool have;
    std::string level, model, engine; // empty when not given
    int nowait;                       // 1, 0, or -1 when not given
    long long seed;
    bool seeded;
};

struct History {
    std::vector<Txn> txns;
    std::vector<Op> ops;
    // The lists the reads saw. A read of a file is kept as the longest list of its key read so
    // far there when one is a prefix of the other (as reads of one key are, unless an anomaly
    // says otherwise), so that a key's values are kept about once, not once per read.
    std::vector<int64_t> values;
    std::vector<std::string> files;
    std::vector<HistoryHeader> headers; // one per file
    long long nemesis = 0;              // fault lines read (they order nothing)
};

// Reads one file into h (appending); false with a message "file:line: why" in *error.
bool readhistory(const char* path, History* h, std::string* error);
// The same for text already in memory, named name in messages.
bool parsehistory(const char* name, const char* text, size_t len, History* h, std::string* error);

// The status's name in the format: "committed", "aborted", "unknown".
const char* statusname(TxnStatus s);

// Writes the header line.
void writeheader(FILE* f, const HistoryHeader* hh);

// Writes txn (with its ops from h) as one line of the format.
void writetxn(FILE* f, const History* h, const Txn* t);

// Writes the history as Jepsen's tools read it: an :invoke and a completion per transaction,
// with :index and :time (nanoseconds) from the start and end; in time order, but each process's
// events in its sequence (its lines), so that a completion precedes the process's next :invoke.
void writeedn(FILE* f, const History* h);
