// fbquery: runs one SQL statement against a database through the client library the suite was
// built with and prints its rows, columns separated by tabs ("NULL" for null), then commits.
// The scripts and tests ask the engine under test this way: upstream's runtimes have no isql.
#include "fbwrap.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

static const FbProgram program = {
    .tpb = nullptr,
    .tpblen = 0,
    .fatalform = FatalWithStatus,
};

static int failed(const ISC_STATUS* status, const char* what) {
    printf("Error:\tcould not %s\n", what);
    isc_print_status(status);
    return 1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fbinit(&program);
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("Usage:\t%s <database> <statement>\n", argv[0]);
        return 0;
    }
    if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
        printf("Usage:\t%s <database> <statement>\n", argv[0]);
        return 1;
    }
    const char* path = argv[1];
    const char* sql = argv[2];
    if (!fbchecksettings())
        return 1;
    if (strlen(path) > USHRT_MAX || strlen(sql) > USHRT_MAX) {
        printf("Error:\tthe database path or the statement is longer than %u bytes.\n", USHRT_MAX);
        return 1;
    }
    char dpb[dpbsize];
    size_t len = fbbuilddpb(dpb, dpbsize, fbuser(), fbpassword());
    StatusVector status;
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    if (isc_attach_database(status, static_cast<short>(strlen(path)), path, &db,
                            static_cast<short>(len), dpb))
        return failed(status, "attach");
    if (isc_start_transaction(status, &tr, 1, &db, 0, nullptr))
        return failed(status, "start a transaction");
    if (isc_dsql_allocate_statement(status, &db, &stmt))
        return failed(status, "allocate a statement");
    // Each column is fetched as text: the engine converts every type it can show.
    const int most = 64;
    std::vector<char> area(XSQLDA_LENGTH(most));
    XSQLDA* out = reinterpret_cast<XSQLDA*>(area.data());
    out->version = SQLDA_VERSION1;
    out->sqln = most;
    if (isc_dsql_prepare(status, &tr, &stmt, 0, sql, 3, out))
        return failed(status, "prepare the statement");
    if (out->sqld > most) {
        printf("Error:\tthe statement has %d columns; fbquery shows %d.\n", out->sqld, most);
        return 1;
    }
    const short width = 1024;
    std::vector<char> data(static_cast<size_t>(out->sqld) * (width + 2));
    std::vector<short> nulls(static_cast<size_t>(out->sqld));
    for (int i = 0; i < out->sqld; i++) {
        XSQLVAR* v = &out->sqlvar[i];
        v->sqltype = SQL_VARYING + 1;
        v->sqllen = width;
        v->sqlsubtype = 0;
        v->sqlscale = 0;
        v->sqldata = data.data() + static_cast<size_t>(i) * (width + 2);
        v->sqlind = &nulls[static_cast<size_t>(i)];
    }
    if (isc_dsql_execute(status, &tr, &stmt, 3, nullptr))
        return failed(status, "run the statement");
    if (out->sqld > 0) {
        ISC_STATUS rc;
        char text[width + 1];
        while ((rc = isc_dsql_fetch(status, &stmt, 3, out)) == 0) {
            for (int i = 0; i < out->sqld; i++) {
                const XSQLVAR* v = &out->sqlvar[i];
                printf("%s%s", i ? "\t" : "",
                       *v->sqlind < 0 ? "NULL" : fbvarcharcpy(text, v->sqldata));
            }
            printf("\n");
        }
        if (rc != 100)
            return failed(status, "fetch a row");
    }
    if (isc_dsql_free_statement(status, &stmt, DSQL_drop))
        return failed(status, "free the statement");
    if (isc_commit_transaction(status, &tr))
        return failed(status, "commit");
    if (isc_detach_database(status, &db))
        return failed(status, "detach");
    return 0;
}
