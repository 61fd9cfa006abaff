// holddb: keeps one idle attachment open on a database until SIGTERM or SIGINT, so that the
// benchmark's programs do not pay the server's wait for simultaneous first attachments.
#include "cli.h"
#include "fbwrap.h"

#include <csignal>
#include <cstdio>

// holddb makes no transactions and no statements; it shares the layer's attach settings only.
static const FbProgram program = {
    .tpb = nullptr,
    .tpblen = 0,
    .fatalform = FatalWithStatus,
};

static Worker rec;

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int refused = fbdatabaseonly(argc, argv);
    if (refused >= 0)
        return refused;
    fbinit(&program);
    const char* path = argv[1];
    if (!fbchecksettings())
        return 1;

    // Blocked before the attach, so a stop request during it is kept and taken by sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    isc_db_handle db = 0;
    if (fbconnect(&rec, path, &db) != 0) {
        printf("holddb: could not attach to %s\n", path);
        isc_print_status(rec.status);
        return 1;
    }
    printf("holddb: holding %s\n", path);
    int sig = 0;
    sigwait(&stop, &sig);
    if (fbdisconnect(&rec, &db) != 0) {
        printf("holddb: could not detach from %s\n", path);
        isc_print_status(rec.status);
        return 1;
    }
    printf("holddb: released %s\n", path);
    return 0;
}
