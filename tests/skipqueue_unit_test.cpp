// The queue's judgement on hand-made records whose answer is known.
#include "judgequeue.h"

#include <gtest/gtest.h>

// Two workers, jobs 1 and 2, taken at once; worker 1 then finds the queue empty at 30-31 ms.
static std::vector<WorkerLog> clean() {
    // A take reads as job, transaction, start and end. Worker 1 holds job 1 from 0 to 20 and
    // worker 2 holds job 2 from 5 to 25, so they overlap from 5 to 20. Both empty looks start
    // after 25, when no job is left.
    std::vector<WorkerLog> logs(2);
    logs[0].id = 1;
    logs[0].takes = {{1, 10, 0, 20}};
    logs[0].empties = {{30, 31}};
    logs[1].id = 2;
    logs[1].takes = {{2, 11, 5, 25}};
    logs[1].empties = {{26, 27}};
    return logs;
}
// Job number to worker and transaction; it must match the takes in clean().
static const QueueTable cleantable = {{1, {1, 10}}, {2, {2, 11}}};

// Each row spoils one thing in the clean records and lists the exact complaints, in order.
TEST(JudgeQueue, AnswersOfHandMadeRecords) {
    // Starts false, so the true below must come from judgequeue.
    bool overlap = false;
    EXPECT_EQ(judgequeue(clean(), cleantable, 2, &overlap), std::vector<std::string>{});
    EXPECT_TRUE(overlap);

    struct Row {
        const char* what;
        void (*change)(std::vector<WorkerLog>*, QueueTable*);
        std::vector<std::string> broken;
    };
    // In the late-take row, worker 1 looks at 30-31 but job 2 is taken only from 32, so it was
    // free and overlooked. Worker 2's own look moves to 41-42 to stay after its take. The next row
    // adds a refused take lasting 29-33, which covers that look and excuses it.
    const Row rows[] = {
        {"a job taken twice, the table showing the later",
         [](std::vector<WorkerLog>* l, QueueTable* t) {
             (*l)[1].takes.push_back({1, 12, 6, 24});
             (*t)[1] = {2, 12};
         },
         {"job 1 taken 2 times: worker 1 in transaction 10, worker 2 in transaction 12",
          "worker 1 committed job 1 in transaction 10, but the table says taken by 2 in 12"}},
        {"a job never taken",
         [](std::vector<WorkerLog>*, QueueTable* t) {
             (*t)[3] = {-1, -1};
         },
         {"job 3 was never taken", "the queue holds 3 jobs, not 2"}},
        {"a mark no worker committed",
         [](std::vector<WorkerLog>* l, QueueTable*) { (*l)[1].takes.clear(); },
         {"job 2 is marked taken by worker 2 in transaction 11, a take no worker committed"}},
        {"the queue found empty before a later transaction took a job",
         [](std::vector<WorkerLog>* l, QueueTable*) {
             (*l)[1].takes[0] = {2, 11, 32, 40};
             (*l)[1].empties[0] = {41, 42};
         },
         {"worker 1 found the queue empty while job 2 was neither taken nor locked (worker 2 "
          "took it later, in transaction 11)"}},
        {"the same, excused by a refused take that held a lock meanwhile",
         [](std::vector<WorkerLog>* l, QueueTable*) {
             (*l)[1].takes[0] = {2, 11, 32, 40};
             (*l)[1].empties[0] = {41, 42};
             (*l)[1].failed = {{-1, -1, 29, 33}};
         },
         {}},
        {"a locked job whose update changed no row",
         [](std::vector<WorkerLog>* l, QueueTable*) { (*l)[0].unchanged = {1}; },
         {"worker 1 locked job 1 with SKIP LOCKED, but its update of that job changed no row"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Fresh copies for each row, so one row's change cannot reach the next.
        std::vector<WorkerLog> logs = clean();
        QueueTable table = cleantable;
        r.change(&logs, &table);
        // The expected job count stays 2, which is why the row adding job 3 also gets the
        // complaint about the queue's size.
        EXPECT_EQ(judgequeue(logs, table, 2, &overlap), r.broken);
    }
}

TEST(JudgeQueue, NoTwoWorkersAtOnceIsNoTest) {
    std::vector<WorkerLog> logs = clean();
    // Starts at 21, just after worker 1's take ended at 20, and still ends before either empty
    // look, so only the overlap is lost.
    logs[1].takes[0] = {2, 11, 21, 25};
    // Starts true, so judgequeue has to clear it.
    bool overlap = true;
    EXPECT_EQ(judgequeue(logs, cleantable, 2, &overlap), std::vector<std::string>{});
    EXPECT_FALSE(overlap);
}
