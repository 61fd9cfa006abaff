// The history a run records and --check reads: one transaction per JSON line, its operations in
// program order. Kept flat (arrays of plain records), so that a million transactions fit in
// a few hundred megabytes and are read in one pass.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum TxnStatus : uint8_t { Committed, Aborted, Unknown };

// A writer number the engine did not give.
const int64_t nowriter = INT64_MIN;

struct Op {
    bool read;
    int64_t key;
    int64_t value;  // an append's value
    int64_t writer; // a read's writer of the version read, or nowriter
    int32_t first;  // a read's list: values[first .. first + count), count -1 for no row
    int32_t count;
};

struct Txn {
    int64_t id;
    int32_t process;
    int32_t file; // index into History::files
    int32_t line; // its line in that file, from 1
    double start, end;
    TxnStatus status;
    bool final;
    int16_t replica; // 0: the primary's; k: a read of History::replicas[k - 1]
    int32_t firstop; // ops[firstop .. firstop + nops)
    int32_t nops;
};

struct History {
    std::vector<Txn> txns;
    std::vector<Op> ops;
    std::vector<int64_t> values; // the lists the reads saw, one after another
    std::vector<std::string> files;
    std::vector<std::string> replicas; // names of the replicas read, in order of first mention
};

// The number a transaction line's "replica" name takes in h (from 1), adding the name.
int16_t replicanumber(History* h, const std::string& name);

// Reads one file into h (appending); false with a message "file:line: why" in *error.
bool readhistory(const char* path, History* h, std::string* error);
// The same for text already in memory, named name in messages.
bool parsehistory(const char* name, const char* text, size_t len, History* h, std::string* error);

// The status's name in the format: "committed", "aborted", "unknown".
const char* statusname(TxnStatus s);

// Writes txn (with its ops from h) as one line of the format.
void writetxn(FILE* f, const History* h, const Txn* t);

// Writes the history as Jepsen's tools read it: an :invoke and a completion per transaction,
// in the order of the lines, with :index and :time (nanoseconds) from the start and end.
void writeedn(FILE* f, const History* h);
