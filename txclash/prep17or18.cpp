// prep17or18: prepares a database for txclash cases 17 and 18, which need table fsk_alert and
// generator alert_id before the run (the runner makes neither).
#include "cli.h"
#include "txclash.h"

#include <cstdio>

// The initialiser of cases 17 and 18, which the runner does not run (their family table row has
// none).
void init17or18(const char* dbpath, ThreadParams* rec);

// One value read through the shared "read a value" step [fatal label], NULL read as 0.
static int32_t readone(ThreadParams* rec, CaseHandles* h, XSQLDA** sqlda, const char* sql) {
    int32_t value = 0;
    if (readvalue(rec, h, sql, sqlda, rec->status, &value, sql) != 100)
        fbfatal(rec, "fetch");
    return value;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int refused = fbdatabaseonly(argc, argv);
    if (refused >= 0)
        return refused;
    fbinit(&txclashprogram);
    if (!fbchecksettings())
        return 1;
    static ThreadParams rec; // zeroed, as the runner's table is
    rec.dbpath = argv[1];

    init17or18(argv[1], &rec);

    CaseHandles h;
    XSQLDA* sqlda = nullptr;
    char sql[initsqlsize];
    readopen(&rec, argv[1], &h);
    int32_t rows = readone(&rec, &h, &sqlda, "select count(*) from fsk_alert");
    int32_t highest = readone(&rec, &h, &sqlda, "select max(i) from fsk_alert");
    printf("recreated table fsk_alert with %d rows, highest key %d\n", rows, highest);
    // An existing generator is kept, so a second preparation never hands out a key twice.
    int32_t exists = readone(&rec, &h, &sqlda,
                             "select count(*) from rdb$generators "
                             "where rdb$generator_name = 'ALERT_ID'");
    if (exists == 0) {
        snprintf(sql, sizeof sql, "create generator alert_id;");
        if (fbexecimmed(&rec, &h.db, &h.tr, sql))
            fbfatal(&rec, sql);
    }
    if (fbcommit(&rec, &h.tr))
        fbfatal(&rec, "commit");
    printf(exists ? "generator alert_id already exists\n" : "created generator alert_id\n");

    // The cases' keys must start above the rows the table already holds.
    if (fbbegintran(&rec, &h.db, &h.tr))
        fbfatal(&rec, "beginTran");
    int32_t current = readone(&rec, &h, &sqlda, "select gen_id(alert_id, 0) from rdb$database");
    if (current < highest) {
        snprintf(sql, sizeof sql, "set generator alert_id to %d;", highest);
        if (fbexecimmed(&rec, &h.db, &h.tr, sql))
            fbfatal(&rec, sql);
    }
    fbfreesqlda(&rec, &sqlda);
    readclose(&rec, &h);
    if (current < highest)
        printf("generator alert_id set to %d\n", highest);
    else
        printf("generator alert_id left at %d\n", current);
    return 0;
}
