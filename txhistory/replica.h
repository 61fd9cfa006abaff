// Reads of a primary's replicas while the workload runs on the primary: each read is one
// read-only snapshot transaction on a replica that reads every row of the table and every key
// the workload has used, recorded in the same history with the replica's name, its own negative
// transaction numbers and its own process. After the workload, each replica is read again until
// it shows what the primary's final reads showed (a bounded wait): the lag and what is missing.
#pragma once

#include "history.h"

#include <string>
#include <vector>

const int maxreplicas = 16;

struct Replica {
    std::string name;     // as the history's "replica" field names it
    bool sync;            // a synchronous replica of the primary
    std::string database; // its connection string
};

struct ReplicaStats {
    long long reads;   // read transactions that completed, the catch-up reads with them
    long long errors;  // reads that failed after the first that did not (the replica was down)
    long long lagged;  // primary commits a read showed, each giving one lag
    double lag[4];     // 50th, 90th, 99th percentile and the largest, seconds; -1 when none
    long long missing; // appends of the primary's final reads missing from the last read
    double caughtup;   // seconds after the workload the replica showed everything; -1 never
    std::vector<std::string> lines; // the first few missing appends, in words
};

// Parses "NAME=sync:DATABASE" or "NAME=async:DATABASE" into *r; false when it is not one.
bool parsereplica(const char* text, Replica* r);

// Starts one reader per replica; holds an attachment to the primary from now until the end of
// finishreplicas (the primary journals only while attached). The replicas' names go into h.
void startreplicas(const std::vector<Replica>& replicas, const char* primary, History* h);

// After the workload: stops the readers, reads each replica until it shows the primary's final
// reads (at most wait seconds), and adds every read to h (its transactions after the primary's).
void finishreplicas(History* h, double wait, std::vector<ReplicaStats>* stats);
