// prep17or18: prepares a database for txclash cases 17 and 18, which need table fsk_alert and
// generator alert_id before the run (the runner makes neither).
#include "cli.h"
#include "txclash.h"

#include <cstdio>

// The initialiser of cases 17 and 18, which the runner does not run (their family table row has
// none).
void init17or18(const char* dbpath, ThreadParams* rec);

// One value read through the shared "read a value" step [fatal label], NULL read as 0.
static int32_t readone(ThreadParams* rec, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA** sqlda,
                       const char* sql) {
    int32_t value = 0;
    if (readvalue(rec, tr, stmt, sql, sqlda, rec->status, &value, sql) != 100)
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

    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    XSQLDA* sqlda = nullptr;
    char sql[initsqlsize];
    if (fbconnect(&rec, argv[1], &db))
        fbfatal(&rec, "connect");
    if (fballocstmt(&rec, &db, &stmt))
        fbfatal(&rec, "alloc statement");

    if (fbbegintran(&rec, &db, &tr))
        fbfatal(&rec, "beginTran");
    int32_t rows = readone(&rec, &tr, &stmt, &sqlda, "select count(*) from fsk_alert");
    int32_t highest = readone(&rec, &tr, &stmt, &sqlda, "select max(i) from fsk_alert");
    printf("recreated table fsk_alert with %d rows, highest key %d\n", rows, highest);
    // An existing generator is kept, so a second preparation never hands out a key twice.
    int32_t exists = readone(&rec, &tr, &stmt, &sqlda,
                             "select count(*) from rdb$generators "
                             "where rdb$generator_name = 'ALERT_ID'");
    if (exists == 0) {
        snprintf(sql, sizeof sql, "create generator alert_id;");
        if (fbexecimmed(&rec, &db, &tr, sql))
            fbfatal(&rec, sql);
    }
    if (fbcommit(&rec, &tr))
        fbfatal(&rec, "commit");
    printf(exists ? "generator alert_id already exists\n" : "created generator alert_id\n");

    // The cases' keys must start above the rows the table already holds.
    if (fbbegintran(&rec, &db, &tr))
        fbfatal(&rec, "beginTran");
    int32_t current =
        readone(&rec, &tr, &stmt, &sqlda, "select gen_id(alert_id, 0) from rdb$database");
    if (current < highest) {
        snprintf(sql, sizeof sql, "set generator alert_id to %d;", highest);
        if (fbexecimmed(&rec, &db, &tr, sql))
            fbfatal(&rec, sql);
    }
    if (fbcommit(&rec, &tr))
        fbfatal(&rec, "commit");
    if (current < highest)
        printf("generator alert_id set to %d\n", highest);
    else
        printf("generator alert_id left at %d\n", current);

    fbfreesqlda(&rec, &sqlda);
    if (fbfreestmt(&rec, &stmt, DSQL_drop))
        fbfatal(&rec, "drop statetment");
    if (fbdisconnect(&rec, &db))
        fbfatal(&rec, "disconnect");
    return 0;
}
