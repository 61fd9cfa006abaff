// The client calls the wrappers make, behind one table per way into libfbclient: `iscapi` calls
// the ISC functions, `ooapi` the object-oriented interfaces (IAttachment, IStatement, IResultSet)
// of the same library. Both take and give ISC handles, descriptors and status vectors, so that
// the wrappers count, classify and report the same way whichever runs.
#pragma once

#include <ibase.h>

struct FbApi {
    const char* name; // as DBTEST_API names it and the report records it
    ISC_STATUS(*attach)
    (ISC_STATUS* status, const char* dbpath, isc_db_handle* db, short dpblen, const char* dpb);
    ISC_STATUS (*detach)(ISC_STATUS* status, isc_db_handle* db);
    ISC_STATUS(*start)
    (ISC_STATUS* status, isc_tr_handle* tr, isc_db_handle* db, unsigned short tpblen,
     const char* tpb);
    ISC_STATUS (*commit)(ISC_STATUS* status, isc_tr_handle* tr);
    ISC_STATUS (*rollback)(ISC_STATUS* status, isc_tr_handle* tr);
    ISC_STATUS (*allocstmt)(ISC_STATUS* status, isc_db_handle* db, isc_stmt_handle* stmt);
    ISC_STATUS (*freestmt)(ISC_STATUS* status, isc_stmt_handle* stmt, unsigned short option);
    ISC_STATUS(*prepare)
    (ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt, const char* sql);
    // Describes the output columns, or the input parameters when input is non-zero.
    ISC_STATUS (*describe)(ISC_STATUS* status, isc_stmt_handle* stmt, XSQLDA* sqlda, int input);
    ISC_STATUS (*execute)(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in);
    // Executes a statement of at most one row with that row in out, in the execute's own answer:
    // 0 with the row, 100 when a select found none; RETURNING without a row gives NULLs.
    ISC_STATUS(*execute2)
    (ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in, XSQLDA* out);
    ISC_STATUS(*execimmed)
    (ISC_STATUS* status, isc_db_handle* db, isc_tr_handle* tr, const char* sql);
    // 0 with a row in sqlda, 100 after the last row, or the error.
    ISC_STATUS (*fetch)(ISC_STATUS* status, isc_stmt_handle* stmt, XSQLDA* sqlda);
    ISC_STATUS (*ping)(ISC_STATUS* status, isc_db_handle* db);
    // The statement's information items, in the ISC information block form.
    ISC_STATUS(*sqlinfo)
    (ISC_STATUS* status, isc_stmt_handle* stmt, short itemslen, const char* items, short buflen,
     char* buf);
    // Breaks the attachment's running call (fb_cancel_raise), from another thread.
    ISC_STATUS (*cancel)(ISC_STATUS* status, isc_db_handle* db);
};

extern const FbApi iscapi;
extern const FbApi ooapi;
