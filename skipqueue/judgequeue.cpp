/*
 * Cross-checks what the workers logged against the queue table read back and returns one message
 * per contradiction, so an empty result means none was found. Takes are first grouped by job; that
 * index then serves both directions, from logged take to table row and from table row to logged
 * take. Later passes use the logs' time spans to judge claims of an empty queue and to tell
 * whether workers ran at the same time.
 */
#include "judgequeue.h"

// overlap must point to a bool: it is written on each call and does not affect the returned
// messages.
std::vector<std::string> judgequeue(const std::vector<WorkerLog>& logs, const QueueTable& table,
                                    int jobs, bool* overlap) {
    std::vector<std::string> broken;
    // The Take pointers refer into logs, which must stay unmoved while this map is in use.
    std::map<int, std::vector<std::pair<int, const Take*>>> takers; // job -> (worker, take)
    for (const WorkerLog& w : logs)
        for (const Take& t : w.takes)
            takers[t.job].push_back({w.id, &t});
    for (const auto& [job, list] : takers) {
        if (list.size() > 1) {
            std::string who;
            for (const auto& [w, t] : list)
                who += (who.empty() ? "" : ", ") +
                       ("worker " + std::to_string(w) + " in transaction " + std::to_string(t->tx));
            broken.push_back("job " + std::to_string(job) + " taken " +
                             std::to_string(list.size()) + " times: " + who);
        }
        // A row names one worker and transaction, so a double take usually gets a second message
        // here: with takes (1, 10) and (2, 12) and the row at (2, 12), worker 1's take is
        // reported.
        auto row = table.find(job);
        for (const auto& [w, t] : list)
            if (row == table.end() || row->second.first != w || row->second.second != t->tx)
                broken.push_back(
                    "worker " + std::to_string(w) + " committed job " + std::to_string(job) +
                    " in transaction " + std::to_string(t->tx) + ", but the table " +
                    (row == table.end() ? std::string("has no such job")
                                        : "says taken by " + std::to_string(row->second.first) +
                                              " in " + std::to_string(row->second.second)));
    }
    // A negative worker number marks a job nobody took.
    for (const auto& [job, row] : table) {
        if (row.first < 0)
            broken.push_back("job " + std::to_string(job) + " was never taken");
        else if (takers.find(job) == takers.end())
            broken.push_back("job " + std::to_string(job) + " is marked taken by worker " +
                             std::to_string(row.first) + " in transaction " +
                             std::to_string(row.second) + ", a take no worker committed");
    }
    for (const WorkerLog& w : logs)
        for (int job : w.unchanged)
            broken.push_back("worker " + std::to_string(w.id) + " locked job " +
                             std::to_string(job) +
                             " with SKIP LOCKED, but its update of that job changed no row");
    // Catches missing rows that no log mentions; one missing and one surplus row would cancel out.
    if (static_cast<int>(table.size()) != jobs)
        broken.push_back("the queue holds " + std::to_string(table.size()) + " jobs, not " +
                         std::to_string(jobs));
    // Skipped while unlocked: a take found the queue empty, yet a job was taken by a transaction
    // that started after that take's statement had returned. Its only lock was that later
    // transaction's, so while the take looked the job was neither taken nor locked, unless a
    // refused take (rolled back, job unknown or the same) held it meanwhile.
    for (const WorkerLog& w : logs)
        for (const Empty& e : w.empties)
            for (const WorkerLog& o : logs)
                for (const Take& t : o.takes) {
                    // Equal times prove no order: with a look that ended at 100, a take started at
                    // 100 is passed over, one at 101 is judged.
                    if (t.startms <= e.endms)
                        continue;
                    bool excused = false;
                    // Touching ends count as overlap, so doubt excuses: for a look from 90 to 100,
                    // a refused take from 80 to 90 excuses, one from 80 to 89 does not.
                    for (const WorkerLog& f : logs)
                        for (const Take& r : f.failed)
                            if ((r.job == t.job || r.job < 0) && r.startms <= e.endms &&
                                r.endms >= e.startms)
                                excused = true;
                    if (!excused)
                        broken.push_back(
                            "worker " + std::to_string(w.id) + " found the queue empty while job " +
                            std::to_string(t.job) + " was neither taken nor locked (worker " +
                            std::to_string(o.id) + " took it later, in transaction " +
                            std::to_string(t.tx) + ")");
                }
    // Whether anything was tested: two workers' takes held their locks at once.
    *overlap = false;
    // Here touching ends do not count: 10 to 20 and 20 to 30 are no overlap.
    for (size_t a = 0; a < logs.size() && !*overlap; a++)
        for (size_t b = a + 1; b < logs.size() && !*overlap; b++)
            for (const Take& x : logs[a].takes)
                for (const Take& y : logs[b].takes)
                    if (x.startms < y.endms && y.startms < x.endms)
                        *overlap = true;

    return broken;
}
