// The two ways into the client library side by side: the object-oriented table must describe,
// fetch and fail exactly as the ISC table does, to the byte and to the status text.
#include "fbapi.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

static const char rctpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                             isc_tpb_rec_version, isc_tpb_wait};
static const char dpb[] = {isc_dpb_version1, isc_dpb_user_name, 6, 's', 'y', 's', 'd', 'b', 'a'};

// Everything a caller can see of one statement's run.
struct Seen {
    std::vector<std::string> columns, params; // each descriptor entry, as text
    std::vector<std::string> rows;            // each row's nulls and value bytes
    std::vector<ISC_STATUS> rcs;              // every call's result, in order
};

static std::string entry(const XSQLVAR& v) {
    return std::to_string(v.sqltype) + "/" + std::to_string(v.sqlscale) + "/" +
           std::to_string(v.sqlsubtype) + "/" + std::to_string(v.sqllen) + "/" +
           std::string(v.sqlname, v.sqlname_length) + "/" +
           std::string(v.relname, v.relname_length) + "/" +
           std::string(v.aliasname, v.aliasname_length);
}

static std::string valuebytes(const XSQLVAR& v) {
    if ((v.sqltype & 1) && *v.sqlind < 0)
        return "NULL";
    if ((v.sqltype & ~1) == SQL_VARYING) {
        unsigned short len;
        memcpy(&len, v.sqldata, sizeof len);
        return std::string(v.sqldata, len + 2);
    }
    return std::string(v.sqldata, v.sqllen);
}

static XSQLDA* newsqlda(int n) {
    XSQLDA* d = static_cast<XSQLDA*>(calloc(1, XSQLDA_LENGTH(n)));
    d->version = SQLDA_VERSION1;
    d->sqln = static_cast<ISC_SHORT>(n);
    for (int i = 0; i < n; i++) {
        d->sqlvar[i].sqldata = static_cast<ISC_SCHAR*>(calloc(1, 64));
        d->sqlvar[i].sqlind = static_cast<ISC_SHORT*>(calloc(1, sizeof(ISC_SHORT)));
    }
    return d;
}

static void freesqlda(XSQLDA* d) {
    for (int i = 0; i < d->sqln; i++) {
        free(d->sqlvar[i].sqldata);
        free(d->sqlvar[i].sqlind);
    }
    free(d);
}

// Prepares sql, gives its integer parameters the values in params, runs it and fetches every row.
static Seen run(const FbApi& api, const std::string& db, const char* sql,
                const std::vector<int32_t>& params) {
    Seen s;
    ISC_STATUS_ARRAY st;
    isc_db_handle att = 0;
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    s.rcs.push_back(api.attach(st, db.c_str(), &att, sizeof dpb, dpb));
    s.rcs.push_back(api.start(st, &tr, &att, sizeof rctpb, rctpb));
    s.rcs.push_back(api.allocstmt(st, &att, &stmt));
    s.rcs.push_back(api.prepare(st, &tr, &stmt, sql));
    XSQLDA* out = newsqlda(12);
    XSQLDA* in = newsqlda(4);
    s.rcs.push_back(api.describe(st, &stmt, out, 0));
    s.rcs.push_back(api.describe(st, &stmt, in, 1));
    for (int i = 0; i < out->sqld && i < out->sqln; i++)
        s.columns.push_back(entry(out->sqlvar[i]));
    for (int i = 0; i < in->sqld && i < in->sqln; i++) {
        s.params.push_back(entry(in->sqlvar[i]));
        int32_t v = i < static_cast<int>(params.size()) ? params[i] : 0;
        memcpy(in->sqlvar[i].sqldata, &v, sizeof v);
        *in->sqlvar[i].sqlind = i < static_cast<int>(params.size()) ? 0 : -1;
    }
    s.rcs.push_back(api.execute(st, &tr, &stmt, in));
    ISC_STATUS rc = 0;
    while (rc == 0 && s.rows.size() < 100) {
        rc = api.fetch(st, &stmt, out);
        if (rc == 0) {
            std::string row;
            for (int i = 0; i < out->sqld; i++)
                row += valuebytes(out->sqlvar[i]) + "|";
            s.rows.push_back(row);
        }
    }
    s.rcs.push_back(rc);
    s.rcs.push_back(api.fetch(st, &stmt, out)); // after the last row
    s.rcs.push_back(api.freestmt(st, &stmt, DSQL_close));
    s.rcs.push_back(api.freestmt(st, &stmt, DSQL_close)); // closed twice
    s.rcs.push_back(api.commit(st, &tr));
    s.rcs.push_back(api.freestmt(st, &stmt, DSQL_drop));
    s.rcs.push_back(api.detach(st, &att));
    freesqlda(out);
    freesqlda(in);
    return s;
}

class BothTables : public ::testing::Test {
  protected:
    std::string db;
    void SetUp() override {
        db = freshdb("api.fdb");
        sqlexec(db, {"create table t (i integer not null, d double precision, c char(10), "
                     "v varchar(10), n integer, s smallint, b bigint, m numeric(9,2), "
                     "ts timestamp, u varchar(5) character set utf8)",
                     "insert into t values (1, 1.5, 'ab', 'hello', null, 3, 9000000000, 12.34, "
                     "'2020-01-02 03:04:05', 'x')",
                     "insert into t values (2, -0.25, null, '', 7, null, -1, null, null, "
                     "'\xc3\xa9')",
                     "insert into t values (3, 0, 'abcdefghij', 'abcdefghij', 0, -32768, 0, "
                     "-0.01, '1999-12-31 23:59:59', null)"});
    }
};

TEST_F(BothTables, DescribeAndFetchTheSameColumnsAndRows) {
    struct Query {
        const char* sql;
        std::vector<int32_t> params;
        size_t rows;
    };
    const Query queries[] = {
        {"select * from t order by i", {}, 3},
        {"select i, d, c, v from t where i >= ? and i < ? order by i desc", {2, 4}, 2},
        {"select x.i, y.d, x.c, y.v from t x, t y where x.i = y.i order by x.i desc, y.d", {}, 3},
        {"select count(*), max(v) || '!', cast(null as integer) from t where n = ?", {7}, 1},
        {"select i from t where i = ?", {}, 0}, // a null parameter
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.sql);
        Seen isc = run(iscapi, db, q.sql, q.params);
        Seen oo = run(ooapi, db, q.sql, q.params);
        EXPECT_EQ(isc.rows.size(), q.rows);
        EXPECT_EQ(oo.columns, isc.columns);
        EXPECT_EQ(oo.params, isc.params);
        EXPECT_EQ(oo.rows, isc.rows);
        EXPECT_EQ(oo.rcs, isc.rcs);
    }
}

// The status text and SQL code of a failure, as a fatal report prints them.
static std::string described(const ISC_STATUS* st) {
    std::string text = std::to_string(isc_sqlcode(st)) + ":";
    const ISC_STATUS* p = st;
    char buf[512];
    while (fb_interpret(buf, sizeof buf, &p) > 0)
        text += std::string(buf) + "\n";
    return text;
}

TEST_F(BothTables, FailuresGiveTheSameCodesAndTexts) {
    const char* bad[] = {
        "select * from nosuchtable",
        "insert into t (i) values (null)",
        "insert into t (i, v) values (5, 'far too long for ten')",
        "update t set i = 1 / 0",
    };
    for (const char* sql : bad) {
        SCOPED_TRACE(sql);
        std::string texts[2];
        ISC_STATUS rcs[2][2];
        const FbApi* apis[2] = {&iscapi, &ooapi};
        for (int k = 0; k < 2; k++) {
            ISC_STATUS_ARRAY st;
            isc_db_handle att = 0;
            isc_tr_handle tr = 0;
            ASSERT_EQ(apis[k]->attach(st, db.c_str(), &att, sizeof dpb, dpb), 0);
            ASSERT_EQ(apis[k]->start(st, &tr, &att, sizeof rctpb, rctpb), 0);
            rcs[k][0] = apis[k]->execimmed(st, &att, &tr, sql);
            texts[k] = described(st);
            rcs[k][1] = apis[k]->rollback(st, &tr);
            EXPECT_EQ(apis[k]->detach(st, &att), 0);
        }
        EXPECT_NE(rcs[0][0], 0);
        EXPECT_EQ(rcs[1][0], rcs[0][0]);
        EXPECT_EQ(rcs[1][1], rcs[0][1]);
        EXPECT_EQ(texts[1], texts[0]);
    }
}

// A commit ends the cursor in both: fetching from it afterwards fails the same way.
TEST_F(BothTables, ACommitClosesTheCursor) {
    ISC_STATUS rcs[2][3];
    const FbApi* apis[2] = {&iscapi, &ooapi};
    for (int k = 0; k < 2; k++) {
        ISC_STATUS_ARRAY st;
        isc_db_handle att = 0;
        isc_tr_handle tr = 0;
        isc_stmt_handle stmt = 0;
        XSQLDA* out = newsqlda(1);
        ASSERT_EQ(apis[k]->attach(st, db.c_str(), &att, sizeof dpb, dpb), 0);
        ASSERT_EQ(apis[k]->start(st, &tr, &att, sizeof rctpb, rctpb), 0);
        ASSERT_EQ(apis[k]->allocstmt(st, &att, &stmt), 0);
        ASSERT_EQ(apis[k]->prepare(st, &tr, &stmt, "select i from t"), 0);
        ASSERT_EQ(apis[k]->describe(st, &stmt, out, 0), 0);
        ASSERT_EQ(apis[k]->execute(st, &tr, &stmt, nullptr), 0);
        ASSERT_EQ(apis[k]->fetch(st, &stmt, out), 0);
        rcs[k][0] = apis[k]->commit(st, &tr);
        rcs[k][1] = apis[k]->fetch(st, &stmt, out);
        rcs[k][2] = apis[k]->freestmt(st, &stmt, DSQL_drop);
        EXPECT_EQ(stmt, 0u);
        EXPECT_EQ(apis[k]->detach(st, &att), 0);
        freesqlda(out);
    }
    EXPECT_EQ(rcs[0][0], 0);
    EXPECT_NE(rcs[0][1], 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(rcs[1][i], rcs[0][i]) << i;
}

// Calls out of order and unknown handles: the same codes and texts from both tables.
TEST_F(BothTables, MisusedHandlesGiveTheSameStatus) {
    std::vector<std::string> seen[2];
    const FbApi* apis[2] = {&iscapi, &ooapi};
    for (int k = 0; k < 2; k++) {
        const FbApi& a = *apis[k];
        std::vector<std::string>& v = seen[k];
        ISC_STATUS_ARRAY st;
        isc_db_handle att = 0;
        isc_tr_handle tr = 0;
        isc_stmt_handle stmt = 0;
        XSQLDA* out = newsqlda(1);
        ASSERT_EQ(a.attach(st, db.c_str(), &att, sizeof dpb, dpb), 0);
        ASSERT_EQ(a.start(st, &tr, &att, sizeof rctpb, rctpb), 0);
        ASSERT_EQ(a.allocstmt(st, &att, &stmt), 0);
        v.push_back("fetch unprepared " + std::to_string(a.fetch(st, &stmt, out)) + described(st));
        v.push_back("close unprepared " + std::to_string(a.freestmt(st, &stmt, DSQL_close)) +
                    described(st));
        v.push_back("describe unprepared " + std::to_string(a.describe(st, &stmt, out, 0)) +
                    described(st));
        v.push_back("execute unprepared " + std::to_string(a.execute(st, &tr, &stmt, nullptr)) +
                    described(st));
        ASSERT_EQ(a.prepare(st, &tr, &stmt, "select i from t"), 0);
        v.push_back("fetch unopened " + std::to_string(a.fetch(st, &stmt, out)) + described(st));
        ASSERT_EQ(a.execute(st, &tr, &stmt, nullptr), 0);
        v.push_back("execute again " + std::to_string(a.execute(st, &tr, &stmt, nullptr)) +
                    described(st));
        isc_tr_handle second = tr;
        v.push_back("start again " +
                    std::to_string(a.start(st, &second, &att, sizeof rctpb, rctpb)) +
                    described(st));
        isc_tr_handle badtr = 999;
        v.push_back("bad transaction " + std::to_string(a.commit(st, &badtr)) + described(st));
        isc_db_handle baddb = 999;
        v.push_back("bad attachment " + std::to_string(a.detach(st, &baddb)) + described(st));
        isc_stmt_handle badstmt = 999;
        v.push_back("bad statement " + std::to_string(a.freestmt(st, &badstmt, DSQL_drop)) +
                    described(st));
        v.push_back("detach with work open " + std::to_string(a.detach(st, &att)) + described(st));
        // The detach ended the transaction and the statement with it.
        v.push_back("rollback after detach " + std::to_string(a.rollback(st, &tr)) + described(st));
        v.push_back("drop after detach " + std::to_string(a.freestmt(st, &stmt, DSQL_drop)) +
                    described(st));
        freesqlda(out);
    }
    EXPECT_EQ(seen[1], seen[0]);
}

// The rows an update changed, and the statement type, read back as the same information block.
TEST_F(BothTables, StatementInformationIsTheSame) {
    std::string blocks[2];
    const FbApi* apis[2] = {&iscapi, &ooapi};
    static const char items[] = {isc_info_sql_stmt_type, isc_info_sql_records};
    for (int k = 0; k < 2; k++) {
        const FbApi& a = *apis[k];
        ISC_STATUS_ARRAY st;
        isc_db_handle att = 0;
        isc_tr_handle tr = 0;
        isc_stmt_handle stmt = 0;
        XSQLDA* in = newsqlda(1);
        ASSERT_EQ(a.attach(st, db.c_str(), &att, sizeof dpb, dpb), 0);
        ASSERT_EQ(a.start(st, &tr, &att, sizeof rctpb, rctpb), 0);
        ASSERT_EQ(a.allocstmt(st, &att, &stmt), 0);
        char buf[64] = {};
        blocks[k] = "unprepared " +
                    std::to_string(a.sqlinfo(st, &stmt, sizeof items, items, sizeof buf, buf)) +
                    described(st) + ";";
        ASSERT_EQ(a.prepare(st, &tr, &stmt, "update t set n = n where i <= ?"), 0);
        ASSERT_EQ(a.describe(st, &stmt, in, 1), 0);
        int32_t two = 2;
        memcpy(in->sqlvar[0].sqldata, &two, sizeof two);
        *in->sqlvar[0].sqlind = 0;
        ASSERT_EQ(a.execute(st, &tr, &stmt, in), 0);
        ASSERT_EQ(a.sqlinfo(st, &stmt, sizeof items, items, sizeof buf, buf), 0);
        blocks[k] += std::string(buf, sizeof buf);
        EXPECT_EQ(a.rollback(st, &tr), 0);
        EXPECT_EQ(a.freestmt(st, &stmt, DSQL_drop), 0);
        EXPECT_EQ(a.detach(st, &att), 0);
        freesqlda(in);
    }
    EXPECT_EQ(blocks[1], blocks[0]);
    EXPECT_NE(blocks[0].find(isc_info_req_update_count), std::string::npos);
}
