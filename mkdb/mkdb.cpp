// mkdb: creates an empty SQL dialect 3 database for the suite's programs to run against.
#include "cli.h"
#include "fbwrap.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// mkdb makes no transactions and no statements; it shares the layer's attach settings only.
// mkdb starts no transaction and keeps no tally.
static const FbProgram program = {
    .tpb = nullptr,
    .tpblen = 0,
    .fatalform = FatalWithStatus,
};

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int refused = fbdatabaseonly(argc, argv);
    if (refused >= 0)
        return refused;
    fbinit(&program);
    const char* path = argv[1];
    if (!fbchecksettings())
        return 1;
    // The create call takes a 16-bit length: a longer path would be cut to another path.
    if (strlen(path) > USHRT_MAX) {
        printf("Error:\tthe database path is longer than %u bytes.\n", USHRT_MAX);
        return 1;
    }
    struct stat st;
    if (stat(path, &st) == 0) {
        printf("Error:\t%s already exists; mkdb creates new databases only.\n", path);
        return 1;
    }

    // The attach block plus the dialect and the write mode of the new database.
    char dpb[dpbsize + 16];
    size_t len = fbbuilddpb(dpb, dpbsize, fbuser(), fbpassword());
    const char extra[] = {isc_dpb_sql_dialect, 4, 3, 0, 0, 0, isc_dpb_force_write, 1, 0};
    memcpy(dpb + len, extra, sizeof extra);
    len += sizeof extra;

    StatusVector status;
    isc_db_handle db = 0;
    short pathlen = static_cast<short>(static_cast<unsigned short>(strlen(path)));
    if (isc_create_database(status, pathlen, path, &db, static_cast<short>(len), dpb, 0)) {
        printf("Error:\tcould not create %s\n", path);
        isc_print_status(status);
        return 1;
    }
    if (isc_detach_database(status, &db)) {
        printf("Error:\tcould not detach from %s\n", path);
        isc_print_status(status);
        return 1;
    }
    printf("Created %s\n", path);
    return 0;
}
