// Cases 17 and 18: generator identifiers.
// Every thread inserts one row per transaction into fsk_alert, its key drawn from generator
// alert_id inside the INSERT, so many transactions step one generator at once. The cases check
// nothing themselves: a pass is a run that prints no client status and no failed rollback, and
// leaves one row with a distinct key per iteration. The database must hold fsk_alert and alert_id
// beforehand (prep17or18 makes them).
#include "txclash.h"

#include <cstdio>

// The two cases share one body; only the case number they print differs.
static int run1718(ThreadParams* rec) {
    CaseHandles h;
    frameopen(rec, &h);
    char sql[casesqlsize];
    for (int i = 0; i < rec->iterations; i++) {
        if (fbbegintran(rec, &h.db, &h.tr))
            fbfatal(rec, "beginTran1");
        snprintf(sql, sizeof sql, "insert into fsk_alert values (gen_id(alert_id, 1), 'text');");
        if (fbexecimmed(rec, &h.db, &h.tr, sql))
            isc_print_status(rec->status);
        else if (fbcommit(rec, &h.tr))
            isc_print_status(rec->status);
        if (!closeiteration(rec, &h.tr, "\tTXCLASH%d ROLLBACK FAILED. THIS IS BAD.\n"))
            break;
    }
    frameclose(rec, &h);
    return 0;
}

int txclash17(ThreadParams* rec) {
    return run1718(rec);
}
int txclash18(ThreadParams* rec) {
    return run1718(rec);
}

// The table, then its rows: Firebird does not know a table in the transaction that creates it,
// so the inserts go in a transaction of their own. Each statement's result is ignored.
static const char* const init1718table =
    "recreate table fsk_alert (i integer not null primary key, "
    "c char(20) );";
static const char* const init1718rows[] = {
    "insert into fsk_alert values (10, 'text10');",
    "insert into fsk_alert values (11, 'text11');",
    "insert into fsk_alert values (12, 'text12');",
    "insert into fsk_alert values (13, 'text13');",
};

void init17or18(const char* dbpath, ThreadParams* rec) {
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    char sql[initsqlsize];

    if (fbconnect(rec, dbpath, &db))
        fbfatal(rec, "connect");
    if (fbbegintran(rec, &db, &tr))
        fbfatal(rec, "beginTran");
    snprintf(sql, sizeof sql, "%s", init1718table);
    fbexecimmed(rec, &db, &tr, sql);
    if (fbcommit(rec, &tr))
        fbfatal(rec, "init17or18: creating/populating tables");
    if (fbbegintran(rec, &db, &tr))
        fbfatal(rec, "beginTran");
    for (const char* text : init1718rows) {
        snprintf(sql, sizeof sql, "%s", text);
        fbexecimmed(rec, &db, &tr, sql);
    }
    if (fbcommit(rec, &tr))
        fbfatal(rec, "init17or18: creating/populating tables");
    if (fbdisconnect(rec, &db))
        fbfatal(rec, "disconnect");
}
