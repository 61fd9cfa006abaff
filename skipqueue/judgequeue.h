// The judgement of a SKIP LOCKED work queue from the end state and the workers' records.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct Take {
    int job;
    long long tx;      // CURRENT_TRANSACTION of the taking transaction
    long long startms; // before the transaction started
    long long endms;   // after its commit returned
};

struct Empty {
    long long startms; // before the transaction of the take that found no job started
    long long endms;   // after that take's statement returned
};

struct WorkerLog {
    int id = 0;
    std::vector<Take> takes;    // committed
    std::vector<Empty> empties; // the take that ended the worker
    std::vector<int> unchanged; // jobs locked by a take whose update then changed no row
    long limited = 0;           // takes under a row limit that found no job while jobs were left
    std::vector<Take> failed; // takes refused or whose commit failed (rolled back; job -1 unknown)
    std::string error;        // why the worker gave up, empty when it did not
};

// The end state: job -> (taken_by, taken_tx), -1 where empty.
typedef std::map<int, std::pair<long long, long long>> QueueTable;

// The broken promises, in words (none: every job taken exactly once, none lost, none skipped
// while unlocked); *overlap says whether two workers ever held jobs at once (else nothing was
// tested).
std::vector<std::string> judgequeue(const std::vector<WorkerLog>& logs, const QueueTable& table,
                                    int jobs, bool* overlap);
