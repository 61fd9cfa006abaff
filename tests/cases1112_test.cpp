// Cases 11 and 12: read, delete and insert, run against real databases.
#include "contention.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ibase.h>
#include <thread>

static const std::vector<std::string> init1112 = {"initializing tables for txclash11/12",
                                                  "populating tables for init11or12.", ""};
static const std::string rollback3 = "\tTXCLASH8 ROLLBACK #3 FAILED. THIS IS BAD.";

// Every value of AA and BB, sorted: the cases only ever move the 1 and the 6 they started with.
static std::vector<std::string> allvalues(const std::string& db) {
    std::vector<std::string> v;
    for (const auto& row : sqlrows(db, "select anum from aa union all select bnum from bb"))
        v.push_back(row[0]);
    std::sort(v.begin(), v.end());
    return v;
}

struct AloneRow {
    int testcase;
    bool otherschema; // AA and BB exist beforehand with other columns and rows
};

static const AloneRow alonerows[] = {{11, false}, {12, false}, {11, true}, {12, true}};

// A single thread is refused nothing and commits both transactions of every iteration: after
// each iteration the 1 and the 6 are back, one row each, in whichever table the unordered
// select of its last row sent them to.
TEST(Case1112, EachAlonePrintsOnlyItsDoneLine) {
    for (const AloneRow& row : alonerows) {
        SCOPED_TRACE("txclash" + std::to_string(row.testcase) +
                     (row.otherschema ? " over other tables" : ""));
        std::string db =
            freshdb("alone" + std::to_string(row.testcase) + (row.otherschema ? "o" : "") + ".fdb");
        if (row.otherschema)
            sqlexec(db,
                    {"create table aa (anum varchar(5), x integer)",
                     "insert into aa values ('1', 1)", "insert into aa values ('6', 6)",
                     "create table bb (bnum integer, y integer)", "insert into bb values (1, 1)"});
        RunResult r = runprog({txclashbin, "txclash" + std::to_string(row.testcase), "1", db});
        ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<int> counts(13, 0);
        counts[row.testcase] = 1;
        std::vector<std::string> want = txclashsummary(counts);
        want.push_back("1 threads initialized");
        ASSERT_GE(r.lines.size(), want.size() + 4);
        EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + want.size()), want);
        EXPECT_EQ(initlines(r), init1112);
        std::vector<std::string> tail(r.lines.end() - 4, r.lines.end());
        EXPECT_EQ(tail[0], "Started 1 threads ...");
        EXPECT_EQ(tail[1], "TXCLASH" + std::to_string(row.testcase) + " thread 0 done");
        EXPECT_TRUE(istiming(tail[2])) << tail[2];
        EXPECT_EQ(tail[3], "");
        EXPECT_EQ(allvalues(db), (std::vector<std::string>{"1", "6"}));
        EXPECT_EQ(sqlrows(db, "select count(*) from rdb$relation_fields where rdb$relation_name "
                              "in ('AA', 'BB')"),
                  (std::vector<std::vector<std::string>>{{"2"}}));
    }
}

// Three threads of each case refuse each other's deletes; the refusals go to standard error,
// every thread finishes and no rollback fails.
static void together(const std::string& db) {
    Contended c = runcontended({"txclash12", "3", "txclash11", "3", db}, 6);
    const RunResult& r = c.run;
    EXPECT_EQ(initlines(r), init1112);
    EXPECT_EQ(countlines(r.lines, "Started 6 threads ..."), 1);
    if (!c.complete)
        return;
    for (int t = 0; t < 6; t++) {
        std::string done =
            "TXCLASH" + std::to_string(t < 3 ? 11 : 12) + " thread " + std::to_string(t) + " done";
        EXPECT_EQ(countlines(r.lines, done), 1) << done;
    }
    // Whatever was refused, only the two starting values were ever written.
    for (const std::string& v : allvalues(db))
        enginefinding(v == "1" || v == "6", "AA or BB holds " + v);
}

TEST(Case1112, SeveralThreadsOfBothComplete) {
    together(freshdb("many.fdb"));
}

TEST(Case1112, OverTheLoopbackServer) {
    std::string db = freshdb("srv.fdb", true);
    RunResult r = runprog({txclashbin, "txclash11", "1", db});
    ASSERT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, "TXCLASH11 thread 0 done"), 1);
    EXPECT_EQ(allvalues(db), (std::vector<std::string>{"1", "6"}));
    together(freshdb("srvmany.fdb", true));
}

// A connection of the test's own, for holding a lock and for ending other attachments.
struct Holder {
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
};

static void holderexec(Holder* h, isc_tr_handle* tr, const char* sql) {
    if (isc_dsql_execute_immediate(h->st, &h->db, tr, 0, sql, 3, nullptr)) {
        isc_print_status(h->st);
        ADD_FAILURE() << sql;
    }
}

// Runs sql in a transaction of its own and commits it.
static void holderonce(Holder* h, const char* sql) {
    isc_tr_handle tr = 0;
    if (isc_start_transaction(h->st, &tr, 1, &h->db, 0, nullptr))
        ADD_FAILURE() << "start";
    holderexec(h, &tr, sql);
    if (isc_commit_transaction(h->st, &tr))
        ADD_FAILURE() << "commit";
}

// The number of the other attachments' statements that wait on a lock, delete from AA.
static int waitingdeletes(Holder* h) {
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    int n = -1;
    XSQLDA da;
    memset(&da, 0, sizeof da);
    da.version = SQLDA_VERSION1;
    da.sqln = 1;
    ISC_INT64 value = 0;
    short ind = 0;
    const char* sql = "select count(*) from mon$statements s join mon$attachments a on "
                      "a.mon$attachment_id = s.mon$attachment_id where s.mon$state = 1 and "
                      "a.mon$attachment_id <> current_connection and s.mon$sql_text starting "
                      "with 'DELETE FROM AA'";
    if (isc_start_transaction(h->st, &tr, 1, &h->db, 0, nullptr) == 0 &&
        isc_dsql_allocate_statement(h->st, &h->db, &stmt) == 0 &&
        isc_dsql_prepare(h->st, &tr, &stmt, 0, sql, 3, &da) == 0) {
        da.sqlvar[0].sqldata = reinterpret_cast<char*>(&value);
        da.sqlvar[0].sqlind = &ind;
        if (isc_dsql_execute(h->st, &tr, &stmt, 3, nullptr) == 0 &&
            isc_dsql_fetch(h->st, &stmt, 1, &da) == 0)
            n = static_cast<int>(value);
    }
    if (stmt)
        isc_dsql_free_statement(h->st, &stmt, DSQL_drop);
    if (tr)
        isc_commit_transaction(h->st, &tr);
    return n;
}

// A rollback that fails leaves the transaction open; the end of the iteration reports it as
// broken and tries again. Here the test ends the worker's attachment while its delete waits on
// a row the test holds: the first rollback fails with "connection shutdown", and the run ends
// with a fatal report instead of retrying for ever. AA is a view, which the initialiser cannot
// drop, so the held row survives it.
TEST(Case1112, FailedRollbackAtTheEndIsReportedAndBounded) {
    std::string db = freshdb("kill.fdb", true);
    sqlexec(db, {"create table base (anum integer)",
                 "create view aa (anum) as select anum from base", "insert into base values (1)"});
    Holder h;
    std::string dpb;
    dpb += char(isc_dpb_version1);
    dpb += char(isc_dpb_user_name);
    const char* user = getenv("DBTEST_USER");
    std::string u = user ? user : "sysdba";
    dpb += char(u.size());
    dpb += u;
    const char* pw = getenv("DBTEST_PASSWORD");
    if (pw) {
        dpb += char(isc_dpb_password);
        dpb += char(strlen(pw));
        dpb += pw;
    }
    ASSERT_EQ(
        isc_attach_database(h.st, 0, db.c_str(), &h.db, static_cast<short>(dpb.size()), dpb.data()),
        0);
    ASSERT_EQ(isc_start_transaction(h.st, &h.tr, 1, &h.db, 0, nullptr), 0);
    holderexec(&h, &h.tr, "update base set anum = anum where anum = 1");

    RunResult r;
    std::thread run([&] { r = runprog({txclashbin, "txclash11", "1", db}, {}, 60); });
    bool waiting = false;
    for (int i = 0; i < 400 && !waiting; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        waiting = waitingdeletes(&h) > 0;
    }
    EXPECT_TRUE(waiting);
    holderonce(&h, "delete from mon$attachments where mon$attachment_id <> current_connection "
                   "and mon$system_flag = 0");
    run.join();
    isc_rollback_transaction(h.st, &h.tr);
    isc_detach_database(h.st, &h.db);

    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    int failed = countlines(r.lines, rollback3);
    EXPECT_GE(failed, 1) << r.out;
    EXPECT_LE(failed, 5) << r.out;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_TRUE(r.lines.back() == "ERROR: rc = 1 during \"beginTran1\"" ||
                r.lines.back() == "ERROR: rc = 1 during \"rollback at end of iteration\"")
        << r.lines.back();
    EXPECT_NE(r.err.find("shutdown"), std::string::npos) << r.err;
    EXPECT_EQ(countlines(r.lines, "TXCLASH11 thread 0 done"), 0);
}
