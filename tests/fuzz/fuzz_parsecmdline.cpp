// libFuzzer target: txclash's command-line parser and its number reading, on any argument list.
// The input is split at zero bytes into arguments; the checks are what the runner relies on.
#include "txclash.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// atoi's reading, clamped to int, through the C library as a reference.
static int reference(const char* s) {
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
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

    for (int i = 1; i < argc; i++)
        if (atoilike(argv[i]) != reference(argv[i]))
            abort();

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
        if (plan.badarg == nullptr)
            abort();
        return 0;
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
