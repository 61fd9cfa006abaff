// Case 19: update that rebuilds an index.
// Every thread deletes the table19 row with i1 = 100 and inserts the key (100, 1) again in one
// snapshot transaction, so overlapping threads collide on that row and its primary-key entry.
// Refused statements and commits are expected and rolled back; a pass is a run in which no
// rollback fails and table19 ends with exactly one row with i1 = 100.
#include "txclash.h"

#include <cstdio>

static const char rollbackfailed[] = "\tTXCLASH%d ROLLBACK FAILED. THIS IS BAD.\n";

int txclash19(ThreadParams* rec) {
    CaseHandles h;
    frameopen(rec, &h);
    char sql[casesqlsize];
    for (int n = 0; n < rec->iterations; n++) {
        if (fbbegintran(rec, &h.db, &h.tr))
            fbfatal(rec, "beginTran1");
        snprintf(sql, sizeof sql, "delete from table19 where i1 = 100;");
        if (fbexecimmed(rec, &h.db, &h.tr, sql)) {
            isc_print_status(rec->status);
        } else {
            snprintf(sql, sizeof sql, "insert into table19 (i1, i2, c) values (100, 1, 'r%d');", n);
            if (fbexecimmed(rec, &h.db, &h.tr, sql))
                isc_print_status(rec->status);
            else if (fbcommit(rec, &h.tr))
                isc_print_status(rec->status);
        }
        if (!closeiteration(rec, &h.tr, rollbackfailed))
            break;
    }
    frameclose(rec, &h);
    return 0;
}

void init19(const char* dbpath, ThreadParams* rec) {
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    char sql[initsqlsize];

    if (fbconnect(rec, dbpath, &db))
        fbfatal(rec, "connect");
    if (fbbegintran(rec, &db, &tr))
        fbfatal(rec, "beginTran");
    // Failures here are left for the commits and the case itself to show.
    snprintf(sql, sizeof sql,
             "recreate table table19 (i1 integer not null, i2 integer not null, c char(10), "
             "primary key (i1,i2) );");
    fbexecimmed(rec, &db, &tr, sql);
    // The server lets no statement use the new table before the transaction that made it
    // commits, so the rows go in a transaction of their own.
    if (fbcommit(rec, &tr))
        fbfatal(rec, "init17or18: creating/populating tables");
    if (fbbegintran(rec, &db, &tr))
        fbfatal(rec, "beginTran");
    for (int k = 1; k <= 100; k++) {
        snprintf(sql, sizeof sql, "insert into table19 values (%d, %d, 'text%d');", k, 1, k);
        fbexecimmed(rec, &db, &tr, sql);
    }
    if (fbcommit(rec, &tr))
        fbfatal(rec, "init17or18: creating/populating tables");
    if (fbdisconnect(rec, &db))
        fbfatal(rec, "disconnect");
}
