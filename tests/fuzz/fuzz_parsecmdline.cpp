// libFuzzer target: txclash's command-line parser and its number reading, on any argument list.
// The input is split at zero bytes into arguments; the checks are what the runner relies on.
#include "txclash.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A count as the runner takes it: one or more decimal digits, clamped to int.
static bool reference(const char* s, int* value) {
    if (*s == '\0' || strspn(s, "0123456789") != strlen(s))
        return false;
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    *value = v > INT_MAX || errno == ERANGE ? INT_MAX : static_cast<int>(v);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"txclash"};
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    args.push_back(cur);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    for (int i = 1; i < argc; i++) {
        int got = -1, want = -1;
        bool ok = readcount(argv[i], &got);
        if (ok != reference(argv[i], &want) || (ok && got != want))
            abort();
    }

    RunPlan plan;
    ParseOutcome o = parsecmdline(argc, argv.data(), &plan);
    if (argc < 3) {
        if (o != ParseUsage)
            abort();
        return 0;
    }
    if (plan.dbpath != argv[argc - 1])
        abort();
    if (o != ParseOk) {
        if (plan.badarg == nullptr || (o == ParseBadCount && plan.forcase == nullptr))
            abort();
        return 0;
    }
    // Accepted: strict pairs of a case name and a count before the path.
    if (argc % 2 != 0)
        abort();
    for (int i = 1; i + 1 < argc; i += 2) {
        int count;
        if (strncmp(argv[i], "txclash", 7) != 0 || !readcount(argv[i + 1], &count))
            abort();
    }
    // A plan the runner fills its table from: counts not negative, the total their sum.
    long long sum = 0;
    for (int c = 0; c <= maxcase; c++) {
        if (plan.counts[c] < 0 || (plan.counts[c] > 0 && !plan.named[c]))
            abort();
        sum += plan.counts[c];
    }
    if (plan.named[0] || sum != plan.total)
        abort();
    return 0;
}
