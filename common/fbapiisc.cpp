// The ISC way into libfbclient: each entry is the one ISC call the wrapper makes.
#include "fbapi.h"

#include <cstring>

static unsigned short textlen(const char* s) {
    return static_cast<unsigned short>(strlen(s));
}

static ISC_STATUS attach(ISC_STATUS* status, const char* dbpath, isc_db_handle* db, short dpblen,
                         const char* dpb) {
    return isc_attach_database(status, textlen(dbpath), dbpath, db, dpblen, dpb);
}

static ISC_STATUS detach(ISC_STATUS* status, isc_db_handle* db) {
    return isc_detach_database(status, db);
}

static ISC_STATUS start(ISC_STATUS* status, isc_tr_handle* tr, isc_db_handle* db,
                        unsigned short tpblen, const char* tpb) {
    return isc_start_transaction(status, tr, 1, db, tpblen, tpb);
}

static ISC_STATUS commit(ISC_STATUS* status, isc_tr_handle* tr) {
    return isc_commit_transaction(status, tr);
}

static ISC_STATUS rollback(ISC_STATUS* status, isc_tr_handle* tr) {
    return isc_rollback_transaction(status, tr);
}

static ISC_STATUS allocstmt(ISC_STATUS* status, isc_db_handle* db, isc_stmt_handle* stmt) {
    return isc_dsql_allocate_statement(status, db, stmt);
}

static ISC_STATUS freestmt(ISC_STATUS* status, isc_stmt_handle* stmt, unsigned short option) {
    return isc_dsql_free_statement(status, stmt, option);
}

static ISC_STATUS prepare(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt,
                          const char* sql) {
    return isc_dsql_prepare(status, tr, stmt, textlen(sql), sql, SQL_DIALECT_V6, nullptr);
}

static ISC_STATUS describe(ISC_STATUS* status, isc_stmt_handle* stmt, XSQLDA* sqlda, int input) {
    if (input)
        return isc_dsql_describe_bind(status, stmt, SQLDA_VERSION1, sqlda);
    return isc_dsql_describe(status, stmt, SQLDA_VERSION1, sqlda);
}

static ISC_STATUS execute(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt,
                          XSQLDA* in) {
    return isc_dsql_execute(status, tr, stmt, SQL_DIALECT_V6, in);
}

static ISC_STATUS execute2(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in,
                           XSQLDA* out) {
    ISC_STATUS rc = isc_dsql_execute2(status, tr, stmt, SQL_DIALECT_V6, in, out);
    // A singleton select without a row answers "no more rows", as a fetch after the last.
    if (rc != isc_stream_eof && rc != 100)
        return rc;
    status[0] = isc_arg_gds;
    status[1] = 0;
    status[2] = isc_arg_end;
    return 100;
}

static ISC_STATUS execimmed(ISC_STATUS* status, isc_db_handle* db, isc_tr_handle* tr,
                            const char* sql) {
    return isc_dsql_execute_immediate(status, db, tr, textlen(sql), sql, SQL_DIALECT_V6, nullptr);
}

static ISC_STATUS fetch(ISC_STATUS* status, isc_stmt_handle* stmt, XSQLDA* sqlda) {
    return isc_dsql_fetch(status, stmt, SQLDA_VERSION1, sqlda);
}

static ISC_STATUS ping(ISC_STATUS* status, isc_db_handle* db) {
    return fb_ping(status, db);
}

static ISC_STATUS sqlinfo(ISC_STATUS* status, isc_stmt_handle* stmt, short itemslen,
                          const char* items, short buflen, char* buf) {
    return isc_dsql_sql_info(status, stmt, itemslen, items, buflen, buf);
}

static ISC_STATUS cancel(ISC_STATUS* status, isc_db_handle* db) {
    return fb_cancel_operation(status, db, fb_cancel_raise);
}

const FbApi iscapi = {"isc",     attach,   detach,  start,    commit,  rollback,
                      allocstmt, freestmt, prepare, describe, execute, execute2,
                      execimmed, fetch,    ping,    sqlinfo,  cancel};
