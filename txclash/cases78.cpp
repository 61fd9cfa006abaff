// Cases 7 and 8: rollback serialization.
// Each iteration inserts a marker row, changes the single rows of AA and BB (case 7 AA first,
// case 8 BB first, so the two cases take the rows in opposite order), checks that it sees its own
// changes on top of the committed values and always rolls back; a second transaction then counts
// the marker rows. A pass: no check message, every count 0, no rollback failure, the marker insert
// adds one row and each update changes every row of its table (one on a fresh database); and
// afterwards AA, BB, TT and TTT hold what they held before the threads started (AA = 1, BB = 100,
// TT and TTT empty on a fresh database), since every change is rolled back.
#include "casekit.h"

#include <cstdio>
#include <cstring>

// The literals and behaviours that tell the two cases apart.
struct Case78 {
    const char* marker;
    const char* insertfailed;
    const char* firstrow;  // reads 1 and 3: the row changed first
    const char* secondrow; // reads 2 and 4: the row changed second
    const char* update1;
    const char* update2;
    int delta1, delta2; // what updates 1 and 2 add
    bool read1fatal;    // a failed fetch in read 1 ends the run instead of rolling back
    bool showsexpected; // the check messages name the expected value, not the value read before
    bool check1leaves;  // a failed check 1 ends the thread's loop
    const char* check1msg;
    const char* check2msg;
    const char* countsql;
    const char* countline;
    const char* rollbackfailed;
    int update1table; // the table update 1 changes, 0: AA, 1: BB; update 2 changes the other
};

static const Case78 case78[] = {
    {"insert into tt values(1,1);",
     "could not insert into TT - rolling back and exiting this thread\n", "select anum from aa",
     "select bnum from bb", "UPDATE aa SET aNUM = aNUM + 150;", "UPDATE BB SET BNUM = BNUM + 20;",
     150, 20, false, true, false, "txclash7 - ERROR : ANUM = %d, not %d\n",
     "txclash7 - ERROR : BNUM = %d, not %d\n", "SELECT COUNT(*) FROM TT WHERE ANUM = 1;",
     "txclash7: countTT: %d\n", "ERROR ON ROLLBACK TXCLASH7!!! This is bad. \n", 0},
    {"insert into ttt values(2,'b');", "error on insert into ttt - exiting this thread\n",
     "select bnum from bb", "select anum from aa", "UPDATE BB SET BNUM = BNUM - 150;",
     "UPDATE aa SET aNUM = aNUM - 20;", -150, -20, true, false, true,
     "ERROR : BNUM = %d, not %d. Exiting thread...\n", "ERROR : ANUM = %d, not %d\n",
     "SELECT COUNT(*) FROM TTT WHERE ANUM = 2;", "txclash8: countTTT: %d\n",
     "ERROR ON ROLLBACK TXCLASH8!!! This is bad. \n", 1},
};

static const char preplabel[] = "txclash7 - fbprepexec()";

// The tables the audit reads, in the order of its baseline: each row's values, then the
// transaction that wrote the version read (RDB$RECORD_VERSION), in storage order. Every change is
// rolled back, so afterwards each row must still be the version read before the threads: a
// change that another cancelled, or any write from outside, leaves a newer version whose writer
// the audit names, even where the values came back.
const int maxrows78 = 8;
const int maxcols78 = 2;

struct Table78 {
    unsigned bit;
    const char* name;
    const char* rowssql;
    int ncols;
    const char* cols[maxcols78];
};

static const Table78 tables78[] = {
    {TabAA, "AA", "select anum, rdb$record_version from aa order by rdb$db_key", 1, {"ANUM"}},
    {TabBB, "BB", "select bnum, rdb$record_version from bb order by rdb$db_key", 1, {"BNUM"}},
    {TabTT,
     "TT",
     "select dollars, anum, rdb$record_version from tt order by rdb$db_key",
     2,
     {"DOLLARS", "ANUM"}},
    {TabTTT,
     "TTT",
     "select anum, ascii_val(author), rdb$record_version from ttt order by rdb$db_key",
     2,
     {"ANUM", "AUTHOR"}},
};
const int ntables78 = sizeof tables78 / sizeof tables78[0];

// The baseline of the audit, taken before the threads start.
static struct {
    int rows[ntables78];
    long long row[ntables78][maxrows78][auditcolumns]; // values, then the writer
    long long expectrows[ntables78];                   // rows an update must change; < 0: not fixed
    // The checks are judged only where the family is the tables' one writer: a value another
    // family commits between the reads, or a marker row it adds, is no finding.
    bool judgereads;
    long long markers[2]; // each case's marker rows before the threads; < 0: not judged
} base78;

// The rows update 1 and update 2 of a case must change: AA and BB, in the case's order.
static long long updaterows(const Case78* lit, int update) {
    return base78.expectrows[update == 1 ? lit->update1table : 1 - lit->update1table];
}

// What a body keeps between its steps.
struct Body78 {
    CaseHandles h;
    XSQLDA* sqlda;
    StatusVector fetchstatus; // every fetch reports here
    int32_t r1, r2, r3, r4, count;
};

static ISC_STATUS readinto(ThreadParams* rec, Body78* b, const char* sql, int32_t* value,
                           const char* rowline = nullptr) {
    return readvalue(rec, &b->h, sql, &b->sqlda, b->fetchstatus, value, preplabel, rowline);
}

// Ends the run with the status the failed fetch reported, not the cursor close's.
[[noreturn]] static void fetchfatal(ThreadParams* rec, Body78* b, ISC_STATUS rc) {
    printf("rc: %d\n", static_cast<int>(rc));
    fatalwith(rec, b->fetchstatus, "error on fetch");
}

static void readorfatal(ThreadParams* rec, Body78* b, const char* sql, int32_t* value,
                        const char* rowline = nullptr) {
    ISC_STATUS rc = readinto(rec, b, sql, value, rowline);
    if (rc != 100)
        fetchfatal(rec, b, rc);
}

static void rollback78(ThreadParams* rec, Body78* b, const Case78* lit) {
    if (fbrollback(rec, &b->h.tr)) {
        broken(rec, FindRollbackFailed, "%s", lit->rollbackfailed);
        isc_print_status(rec->status);
    }
}

// A read of the row after the thread's own update, which did not show it.
static void ownwrite(ThreadParams* rec, const char* line, int32_t found, int32_t shown) {
    if (base78.judgereads)
        broken(rec, FindOwnWrite, line, found, shown);
    else
        shownonly(rec, line, found, shown);
}

// The changes and checks of the first transaction, which the caller always rolls back.
// Returns true when the thread's loop is to end after that rollback.
static bool changeandcheck(ThreadParams* rec, Body78* b, const Case78* lit) {
    char sql[casesqlsize];
    ISC_STATUS rc = readinto(rec, b, lit->firstrow, &b->r1);
    if (rc != 100) {
        if (lit->read1fatal)
            fetchfatal(rec, b, rc);
        printf("rc: %d\n", static_cast<int>(rc));
        isc_print_status(b->fetchstatus);
        return false;
    }
    snprintf(sql, sizeof sql, "%s", lit->update1);
    if (execcounted(rec, &b->h, sql, updaterows(lit, 1))) {
        isc_print_status(rec->status);
        return false;
    }
    readorfatal(rec, b, lit->secondrow, &b->r2);
    snprintf(sql, sizeof sql, "%s", lit->update2);
    if (execcounted(rec, &b->h, sql, updaterows(lit, 2))) {
        isc_print_status(rec->status);
        return false;
    }
    readorfatal(rec, b, lit->firstrow, &b->r3);
    if (b->r3 != b->r1 + lit->delta1) {
        ownwrite(rec, lit->check1msg, b->r3, lit->showsexpected ? b->r1 + lit->delta1 : b->r1);
        return lit->check1leaves;
    }
    readorfatal(rec, b, lit->secondrow, &b->r4);
    if (b->r4 != b->r2 + lit->delta2)
        ownwrite(rec, lit->check2msg, b->r4, lit->showsexpected ? b->r2 + lit->delta2 : b->r2);
    return false;
}

static int run78(ThreadParams* rec, const Case78* lit) {
    Body78 b;
    memset(&b, 0, sizeof b);
    char sql[casesqlsize];
    frameopen(rec, &b.h);
    for (int i = 0; iterating(rec, i); i++) {
        if (fbbegintran(rec, &b.h.db, &b.h.tr))
            fbfatal(rec, "beginTran1");
        snprintf(sql, sizeof sql, "%s", lit->marker);
        if (execcounted(rec, &b.h, sql, 1)) {
            printf("%s", lit->insertfailed);
            isc_print_status(rec->status);
            rollback78(rec, &b, lit);
            break;
        }
        bool leave = changeandcheck(rec, &b, lit);
        rollback78(rec, &b, lit);
        if (leave)
            break;

        if (fbbegintran(rec, &b.h.db, &b.h.tr))
            fbfatal(rec, "beginTran1");
        readorfatal(rec, &b, lit->countsql, &b.count, lit->countline);
        // A rolled-back marker row is visible.
        long long before = base78.markers[rec->testcase - 7];
        if (b.count != 0 && before >= 0 && b.count != before)
            broken(rec, FindKeptRollback, "ERROR : countTTT <> 0");
        else if (b.count != 0)
            shownonly(rec, "ERROR : countTTT <> 0");
        if (fbcommit(rec, &b.h.tr))
            fbfatal(rec, "commit");
    }
    fbfreesqlda(rec, &b.sqlda);
    frameclose(rec, &b.h);
    return 0;
}

int txclash7(ThreadParams* rec) {
    return run78(rec, &case78[0]);
}
int txclash8(ThreadParams* rec) {
    return run78(rec, &case78[1]);
}

void init7or8(const char* dbpath, ThreadParams* rec) {
    // A table that is missing is simply not dropped; one that stays is not created.
    static const InitStatement drops[] = {{"drop table aa;", nullptr, nullptr},
                                          {"drop table bb;", nullptr, nullptr},
                                          {"drop table ttt;", nullptr, nullptr},
                                          {"drop table tt;", nullptr, nullptr}};
    static const InitStatement creates[] = {
        {"create table aa (anum integer);", nullptr, nullptr},
        {"CREATE TABLE BB (BNUM integer);", nullptr, nullptr},
        {"CREATE TABLE TTT (ANUM integer NOT NULL UNIQUE, AUTHOR CHAR(1));", nullptr, nullptr},
        {"CREATE TABLE TT (DOLLARS integer, ANUM integer);", nullptr, nullptr}};
    static const InitStatement rows[] = {
        {"INSERT INTO AA VALUES (1);", "populating table aa", nullptr},
        {"INSERT INTO BB VALUES (100);", "populating table bb", nullptr}};

    isc_db_handle db = initconnect(rec, dbpath);
    inittransaction(rec, &db, drops, InitIgnore, "dropping tables for init7or8");
    inittransaction(rec, &db, creates, InitIgnore, "commit after create index/table");
    printf("populating tables, init7or8()");
    inittransaction(rec, &db, rows, InitFatal, "commit after create index/table");
    initdisconnect(rec, &db);
}

// The name of a row's check: "AA" for the one value of a one-row table, else "AA row 2 ANUM",
// with "writer of " before it for the row's writer.
static void rowcheckname(char* buf, size_t size, const Table78* tab, int rows, int r, int col) {
    const char* writer = col < 0 ? "writer of " : "";
    char row[16] = "";
    if (rows > 1)
        snprintf(row, sizeof row, " row %d", r + 1);
    if (tab->ncols == 1 || col < 0)
        snprintf(buf, size, "%s%s%s", writer, tab->name, row);
    else
        snprintf(buf, size, "%s%s%s %s", writer, tab->name, row, tab->cols[col]);
}

void audit7or8(AuditRun* a) {
    a->kind = FindKeptRollback;
    if (a->before) {
        base78.judgereads = audittable(a, TabAA | TabBB, "cases 7/8's reads of their own updates");
        for (int c = 0; c < 2; c++) {
            bool own = audittable(a, c == 0 ? TabTT : TabTTT, "marker rows");
            long long n = auditvalue(a, case78[c].countsql);
            base78.markers[c] = own ? n : -1;
        }
    } else {
        audittable(a, TabAA | TabBB, "cases 7/8's reads of their own updates");
        audittable(a, TabTT | TabTTT, "marker rows");
    }
    for (int t = 0; t < ntables78; t++) {
        const Table78* tab = &tables78[t];
        bool own = audittable(a, tab->bit, tab->name);
        long long row[maxrows78][auditcolumns] = {};
        int rows = auditrows(a, tab->rowssql, row, maxrows78);
        if (a->before) {
            base78.rows[t] = rows;
            memcpy(base78.row[t], row, sizeof row);
            base78.expectrows[t] = own ? rows : -1;
            continue;
        }
        if (!own)
            continue;
        char what[audittextsize];
        snprintf(what, sizeof what, "rows of %s", tab->name);
        auditcheck(a, what, rows, "every change was rolled back, so expected", base78.rows[t]);
        int before = base78.rows[t];
        if (before > maxrows78) {
            snprintf(what, sizeof what, "%s rows after the %dth", tab->name, maxrows78);
            auditskipped(a, what, "the baseline keeps the first rows only");
            before = maxrows78;
        }
        for (int r = 0; r < before && r < rows; r++) {
            for (int c = 0; c < tab->ncols; c++) {
                rowcheckname(what, sizeof what, tab, base78.rows[t], r, c);
                auditcheck(a, what, row[r][c], "every change was rolled back, so expected",
                           base78.row[t][r][c]);
            }
            rowcheckname(what, sizeof what, tab, base78.rows[t], r, -1);
            auditcheck(a, what, row[r][tab->ncols],
                       "every change was rolled back, so still transaction",
                       base78.row[t][r][tab->ncols]);
        }
    }
}
