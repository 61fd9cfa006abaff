// The fault controller. The hook is run as `HOOK start|end KIND [MS]` without a shell; it
// exits 0 once the fault is in place (start) or healed (end).
#include "faults.h"
#include "stop.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

const FaultKind faultkinds[] = {
    {"kill", false, true, false, "SIGKILL the server, start it again on the same database"},
    {"pause", false, false, false, "SIGSTOP the server, then SIGCONT"},
    {"restart", false, false, false, "shut the server down cleanly, then start it"},
    {"power", false, true, true,
     "cut the power: the server dies and the writes it had not synced are lost"},
    {"partition", false, false, false, "drop every packet between client and server"},
    {"delay", true, false, false, "delay every packet by MS milliseconds each way"},
};
const int nfaultkinds = sizeof faultkinds / sizeof faultkinds[0];

const FaultKind* findfault(const char* name) {
    for (const FaultKind& k : faultkinds)
        if (strcmp(k.name, name) == 0)
            return &k;
    return nullptr;
}

// Runs the hook for one end of the fault; false with why in *failure.
static bool hook(const FaultPlan* p, const char* step, std::string* failure) {
    std::string ms = std::to_string(p->ms);
    const char* argv[] = {p->hook, step, p->kind->name, p->kind->takesms ? ms.c_str() : nullptr,
                          nullptr};
    // The hook, and the server it starts, must take signals as usual: the run blocks them in
    // every thread for its own stop.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, p->hook, nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *failure = std::string("cannot run ") + p->hook + ": " + strerror(rc);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    *failure = std::string(p->hook) + " " + step + " " + p->kind->name + " failed (" +
               (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status))) +
               ")";
    return false;
}

// Sleeps up to seconds, in small steps, while keep() holds.
template <class Keep> static void nap(double seconds, Keep keep) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    while (keep() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void runfaults(const FaultPlan* p, const Workload* w, std::vector<Nemesis>* out,
               std::string* failure) {
    for (int done = 0; p->count == 0 || done < p->count; done++) {
        nap(p->interval, workloadrunning);
        if (!workloadrunning())
            return;
        Nemesis n = {p->kind->name, workloadseconds(), NAN, 0, workloadforcedwrites()};
        bool ok = hook(p, "start", failure);
        // A fault lasts its time even past the run's end, but a stop heals it at once.
        nap(p->duration, [] { return !fbstopping(); });
        std::string healing;
        bool healed = hook(p, "end", &healing);
        n.end = workloadseconds();
        out->push_back(n);
        streamwrite(w, [&](FILE* f) { writenemesis(f, &n); });
        if (!healed && ok)
            *failure = healing;
        if (!ok || !healed) {
            workloadend();
            return;
        }
    }
}
