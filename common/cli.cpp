// The command-line convention of every program.
#include "cli.h"
#include "fbwrap.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ibase.h>
#include <string>

int fbstandardoptions(int argc, char** argv, void (*usage)(const char* prog)) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            usage(argv[0]);
            return 0;
        }
        if (!strcmp(a, "--version")) {
            char client[256] = "";
            isc_get_client_version(client);
            const char* name = strrchr(argv[0], '/');
            printf("%s %s, client library %s\n", name ? name + 1 : argv[0], TXCLASH_VERSION,
                   client);
            return 0;
        }
    }
    return -1;
}

const char* fboptionamong(int argc, char** argv, int first) {
    for (int i = first; i < argc; i++) {
        const char* a = argv[i];
        if (a[0] != '-' || a[1] == '\0' || isdigit(static_cast<unsigned char>(a[1])))
            continue;
        return a;
    }
    return nullptr;
}

void fbrefuseoption(const char* prog, const char* option) {
    fbrefuse("Error:\tunknown option \"%.64s\"; %.200s --help shows the usage.", option, prog);
}

static void databaseusage(const char* prog) {
    printf("Usage:\t%s <database>\n", prog);
}

int fbdatabaseonly(int argc, char** argv) {
    int standard = fbstandardoptions(argc, argv, databaseusage);
    if (standard >= 0)
        return standard;
    // An option is never taken for a file name: mkdb would create a file called --bogus.
    if (const char* option = fboptionamong(argc, argv, 1)) {
        fbrefuseoption(argv[0], option);
        return 1;
    }
    if (argc != 2 || argv[1][0] == '\0') {
        databaseusage(argv[0]);
        return 1;
    }
    return -1;
}

void fbprintverdict(RunVerdict v, const char* detail) {
    std::string found;
    FindingSum f;
    auto add = [&](const char* kind, const FindingSum& s) {
        char item[256];
        if (s.promised)
            snprintf(item, sizeof item, "%s: %lld", kind, s.count);
        else
            snprintf(item, sizeof item, "%s: %lld, allowed at %s", kind, s.count, fbisolation());
        found += found.empty() ? "" : "; ";
        found += item;
    };
    for (int k = 0; k < findingkinds; k++) {
        f = findingsum(static_cast<Finding>(k));
        if (f.count > 0)
            add(promisetable[k].kind, f);
    }
    const char* kind = nullptr;
    for (int i = 0; ownfinding(i, &kind, &f); i++)
        if (f.count > 0)
            add(kind, f);
    // The signal or the fatal step first, then what the run had found by then.
    if (detail && *detail)
        found = found.empty() ? std::string(detail) : std::string(detail) + "; " + found;
    // One line, whatever a fatal step's label holds.
    for (char& c : found)
        if (c == '\n' || c == '\r')
            c = ' ';
    if (found.empty())
        printf("verdict: %s\n", verdictnames[v]);
    else
        printf("verdict: %s (%s)\n", verdictnames[v], found.c_str());
    fflush(stdout);
}
