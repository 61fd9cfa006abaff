// Cases 3 and 4: deadlock management.
// A case-3 thread raises the AA row 50 times and then the BB row 4 times, a case-4 thread lowers
// BB 50 times and then AA 4 times, each update a transaction of its own, so the two cases meet on
// the same rows in opposite order. An update the server refuses because of another transaction is
// rolled back and tried again, so every phase ends with its full count of successful updates. A
// pass: every thread prints its done line, no rollback fails, every update changes every row of
// its table (one on a fresh database), and AA and BB end with the sums their committed updates
// imply: each row of AA = its value before + 3 x the committed case-3 AA updates - 5 x the
// committed case-4 ones, each row of BB = before + 5 x case 3's - 3 x case 4's. A failed commit
// counts towards the phase's target but not towards the sums.
#include "casekit.h"

#include <cstdio>

// What a phase does when the commit of its update fails.
enum CommitFailure {
    CommitRollback,     // print the client status, roll back, count the update
    CommitFinalMessage, // print "TXCLASH3: error on final commit", then as CommitRollback
    CommitFatal,        // fbfatal with commitlabel
};

struct Phase {
    int target; // successful updates the phase needs
    const char* beginlabel;
    const char* statement;
    CommitFailure oncommit;
    const char* commitlabel;
    int table; // 0: AA, 1: BB
    int delta; // what the update adds to every row
};

// Two phases per case, in the order an iteration runs them. A thread counts its committed updates
// of phase p in ledger slot p.
static const Phase phases[2][2] = {
    {{50, "beginTran1", "UPDATE aa SET anum = anum + 3;", CommitRollback, nullptr, 0, 3},
     {4, "beginTran2", "UPDATE BB SET BNUM = BNUM + 5;", CommitFinalMessage, nullptr, 1, 5}},
    {{50, "beginTran3", "UPDATE bb SET bnum = bnum - 3;", CommitFatal, "commit on txclash3", 1, -3},
     {4, "beginTran4", "UPDATE aa SET aNUM = aNUM - 5;", CommitRollback, nullptr, 0, -5}},
};

static const char* const tablenames[2] = {"AA", "BB"};
static const unsigned tablebits[2] = {TabAA, TabBB};

// The baseline of the audit, taken before the threads start.
static struct {
    long long rows[2], sum[2];
    long long expectrows[2]; // rows each update must change; < 0 when other families change it
} base34;

static void rollback(ThreadParams* rec, CaseHandles* h) {
    if (fbrollback(rec, &h->tr)) {
        broken(rec, FindRollbackFailed, "ERROR ON ROLLBACK!!! This is bad. \n");
        isc_print_status(rec->status);
    }
}

// Runs the phase's update until it has succeeded target times; a failed commit counts too.
// Returns false when the run's stop ended the phase early.
static bool runphase(ThreadParams* rec, CaseHandles* h, const Phase* p, int slot) {
    for (int done = 0; done < p->target; done++) {
        if (retryuntildone(rec, h, p->beginlabel, p->statement, base34.expectrows[p->table]) < 0)
            return false;
        if (fbcommit(rec, &h->tr) == 0) {
            bump(rec->ledger[slot]);
        } else {
            switch (p->oncommit) {
            case CommitFatal:
                fbfatal(rec, p->commitlabel);
            case CommitFinalMessage:
                printf("TXCLASH3: error on final commit\n");
                [[fallthrough]];
            case CommitRollback:
                isc_print_status(rec->status);
                rollback(rec, h);
                break;
            }
        }
    }
    return true;
}

static int run34(ThreadParams* rec, const Phase* casephases) {
    CaseHandles h;
    frameopen(rec, &h);
    for (int i = 0; iterating(rec, i); i++) {
        if (!runphase(rec, &h, &casephases[0], 0) || !runphase(rec, &h, &casephases[1], 1))
            break;
    }
    frameclose(rec, &h);
    return 0;
}

int txclash3(ThreadParams* rec) {
    return run34(rec, phases[0]);
}
int txclash4(ThreadParams* rec) {
    return run34(rec, phases[1]);
}

void init3or4(const char* dbpath, ThreadParams* rec) {
    // The creates fail when the tables exist; their rows stay.
    static const InitStatement createaa[] = {
        {"create table aa (ANUM integer)", nullptr, "...creating table aa\n"}};
    static const InitStatement createbb[] = {{"create table bb (BNUM integer)", nullptr, nullptr}};
    static const InitStatement rows[] = {
        {"insert into aa values (1) ; ", "insert into aa", nullptr},
        {"insert into bb values (100) ; ", "insert into bb", "...populating table bb. 1 row.\n"}};

    printf("...connecting\n");
    isc_db_handle db = initconnect(rec, dbpath);
    inittransaction(rec, &db, createaa, InitIgnore, "commit after create index/table");
    printf("...creating table bb\n");
    inittransaction(rec, &db, createbb, InitIgnore, "commit after create index/table");
    printf("...populating table aa. 1 row.\n");
    inittransaction(rec, &db, rows, InitFatal, "commit on insert into tables");
    initdisconnect(rec, &db);
}

// Prints every row of one table's single column with rowline; a failed fetch is fatal.
static void showtable(ThreadParams* rec, CaseHandles* h, XSQLDA** sqlda, const char* sql,
                      const char* rowline) {
    StatusVector fetchstatus;
    int32_t value = 0;
    if (readvalue(rec, h, sql, sqlda, fetchstatus, &value, sql, rowline) != 100) {
        fatalwith(rec, fetchstatus, "fetch");
    }
}

void showinitvalues(const char* dbpath, ThreadParams* rec) {
    CaseHandles h;
    XSQLDA* sqlda = nullptr;

    readopen(rec, dbpath, &h);
    showtable(rec, &h, &sqlda, "SELECT anum FROM AA;", "anum: %d\n");
    showtable(rec, &h, &sqlda, "SELECT bnum FROM bb;", "bnum: %d\n");
    fbfreesqlda(rec, &sqlda);
    readclose(rec, &h);
}

void audit3or4(AuditRun* a) {
    static const char* const countsql[2] = {"select count(*) from aa", "select count(*) from bb"};
    static const char* const sumsql[2] = {"select sum(anum) from aa", "select sum(bnum) from bb"};
    for (int t = 0; t < 2; t++) {
        bool own = audittable(a, tablebits[t], tablenames[t]);
        long long rows = auditvalue(a, countsql[t]);
        long long sum = auditvalue(a, sumsql[t]);
        if (a->before) {
            base34.rows[t] = rows;
            base34.sum[t] = sum;
            base34.expectrows[t] = own ? rows : -1;
            continue;
        }
        if (!own)
            continue;
        long long implied = 0;
        for (int c = 0; c < 2; c++)
            for (int p = 0; p < 2; p++)
                if (phases[c][p].table == t)
                    implied += phases[c][p].delta * a->ledger[3 + c][p];
        char what[32];
        // One row, as on a fresh database, reads as its value; several as their sum.
        snprintf(what, sizeof what, "%s%s", base34.rows[t] == 1 ? "" : "sum of ", tablenames[t]);
        auditcheck(a, what, sum, "the committed updates imply",
                   base34.sum[t] + base34.rows[t] * implied);
        snprintf(what, sizeof what, "rows of %s", tablenames[t]);
        auditcheck(a, what, rows, "expected", base34.rows[t]);
    }
}
