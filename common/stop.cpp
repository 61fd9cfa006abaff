// Signals, the registry of open attachments and the progress lines.
//
// Why a sigwait thread rather than a handler: the embedded engine installs handlers of its own
// for SIGINT, SIGTERM and SIGHUP at the first attach (and shuts itself down on them), after
// anything we could install before it. A handler is never run for a signal that every thread
// blocks, whoever installed it; so main blocks the three before any client call and before any
// thread exists (every thread, the library's included, inherits the mask), and this thread takes
// them with sigtimedwait, which the library's later sigaction cannot disturb.
#include "stop.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

static std::atomic<int> stopsig{0};
static std::atomic<long long> stopat{0};
static pthread_t mainthread;
static std::atomic<bool> initialised{false};

bool fbstopping() {
    return stopsig.load(std::memory_order_acquire) != 0;
}

int fbstopsignal() {
    return stopsig.load(std::memory_order_acquire);
}

long long fbstopms() {
    return stopat.load(std::memory_order_acquire);
}

bool fbonmainthread() {
    return initialised.load(std::memory_order_acquire) && pthread_equal(pthread_self(), mainthread);
}

const char* fbsignalname(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return nullptr;
    }
}

// One slot per open attachment; db == 0 marks a free slot.
struct OpenSlot {
    Worker* rec;
    isc_db_handle db;
    isc_tr_handle tr;
    CancelFn cancel;
};
const int openslots = 1024; // workers, the main thread's attachment and some to spare
static OpenSlot opened[openslots];
// Held across every cancel, so a detach (which takes its handle out first) waits for it.
static std::mutex openlock;

void fbregisterdb(Worker* rec, isc_db_handle db, CancelFn cancel) {
    std::lock_guard<std::mutex> g(openlock);
    for (OpenSlot& s : opened)
        if (s.db == 0) {
            s = OpenSlot{rec, db, 0, cancel};
            return;
        }
    // A full table leaves this attachment out of the stop's cancels; its loop still ends.
}

void fbunregisterdb(isc_db_handle db) {
    std::lock_guard<std::mutex> g(openlock);
    for (OpenSlot& s : opened)
        if (s.db == db)
            s = OpenSlot{};
}

void fbnotetr(isc_db_handle db, isc_tr_handle tr) {
    std::lock_guard<std::mutex> g(openlock);
    for (OpenSlot& s : opened)
        if (s.db == db)
            s.tr = tr;
}

void fbendtr(isc_tr_handle tr) {
    std::lock_guard<std::mutex> g(openlock);
    for (OpenSlot& s : opened)
        if (s.tr == tr)
            s.tr = 0;
}

bool fbtakeopen(Worker* rec, isc_db_handle* db, isc_tr_handle* tr) {
    std::lock_guard<std::mutex> g(openlock);
    for (OpenSlot& s : opened)
        if (s.db != 0 && s.rec == rec) {
            *db = s.db;
            *tr = s.tr;
            s = OpenSlot{};
            return true;
        }
    return false;
}

// Breaks every lock wait and running statement. An attachment with nothing running answers
// "nothing to cancel" and keeps no flag, so repeating this is harmless.
static void cancelall() {
    std::lock_guard<std::mutex> g(openlock);
    for (OpenSlot& s : opened) {
        if (s.db == 0)
            continue;
        ISC_STATUS_ARRAY status;
        isc_db_handle h = s.db;
        s.cancel(status, &h);
    }
}

// DBTEST_PROGRESS in milliseconds, 0: off.
static std::atomic<long long> progressms{0};

bool fbprogresssetting(const char** bad) {
    const char* v = getenv("DBTEST_PROGRESS");
    if (v == nullptr || *v == '\0') {
        // A person watching a terminal should never face a long silence; a log stays as it was.
        progressms.store(isatty(STDERR_FILENO) ? defaultprogressms : 0, std::memory_order_relaxed);
        return true;
    }
    char* end = nullptr;
    errno = 0;
    double s = strtod(v, &end);
    // A day at most: a longer interval would never print, and the milliseconds must fit.
    if (errno != 0 || end == v || *end != '\0' || !std::isfinite(s) || s < 0 || s > 86400 ||
        (s > 0 && s * 1000 < 1)) {
        *bad = v;
        return false;
    }
    progressms.store(static_cast<long long>(s * 1000), std::memory_order_relaxed);
    return true;
}

long long fbprogressms() {
    return progressms.load(std::memory_order_relaxed);
}

struct Watched {
    std::vector<const Tally*> tallies;
    long long total;
    long long startms;
};
// Never freed: the watching thread may still read it while exit runs the static destructors.
static Watched* watched = nullptr;
static std::atomic<bool> watching{false};

std::vector<const Tally*> fbwatchedtallies() {
    if (!watching.load(std::memory_order_acquire))
        return {};
    return watched->tallies;
}

void fbwatchrun(std::vector<const Tally*> tallies, long long total, long long startms) {
    watched = new Watched{std::move(tallies), total, startms};
    watching.store(true, std::memory_order_release);
}

// What a program without tallies says it is doing, and since when it has been saying anything.
static std::mutex textlock;
static char progresstextbuf[256];
static long long textstartms = 0;

void fbprogresstext(const char* text) {
    std::lock_guard<std::mutex> g(textlock);
    if (text == nullptr) {
        progresstextbuf[0] = '\0';
        return;
    }
    if (textstartms == 0)
        textstartms = tickms();
    snprintf(progresstextbuf, sizeof progresstextbuf, "%s", text);
}

// The text line, when there is a text; returns the tick its seconds count from (0: no text).
static long long textline(long long now, bool print) {
    std::lock_guard<std::mutex> g(textlock);
    if (progresstextbuf[0] == '\0')
        return 0;
    if (print)
        fprintf(stderr, "progress: %.1f s, %s\n", (now - textstartms) / 1000.0, progresstextbuf);
    return textstartms;
}

static void progressline(long long now) {
    TallySum sum = {};
    int incall = 0;
    long long longest = 0;
    for (const Tally* t : watched->tallies) {
        tallyadd(&sum, t);
        long long since = t->callsince.load(std::memory_order_relaxed);
        if (since != 0) {
            incall++;
            if (now - since > longest)
                longest = now - since;
        }
    }
    char refusals[256];
    int at = 0;
    for (int k = 0; k < refusalkinds; k++)
        at += snprintf(refusals + at, sizeof refusals - at, "%s %s %lld", k ? "," : "",
                       refusalnames[k], sum.refusals[k]);
    fprintf(stderr,
            "progress: %.1f s, %lld of %lld iterations, %lld committed, refusals:%s; %d in a "
            "client call, longest %.1f s\n",
            (now - watched->startms) / 1000.0, sum.iterations, watched->total, sum.committed,
            refusals, incall, longest / 1000.0);
}

// One thread prints the progress lines: the stop's when there is one, else fbprogressinit's.
static std::atomic<bool> progressowned{false};

// Called every tick: prints a line when the interval has passed since the last one, from the
// start of the workers (tallies) or of the first text.
static void progresstick(long long now, long long* next) {
    long long every = progressms.load(std::memory_order_relaxed);
    if (every == 0)
        return;
    bool tallies = watching.load(std::memory_order_acquire);
    long long from = tallies ? watched->startms : textline(now, false);
    if (from == 0)
        return;
    if (*next == 0)
        *next = from + every;
    if (now < *next)
        return;
    if (tallies)
        progressline(now);
    else
        textline(now, true);
    while (*next <= now)
        *next += every;
}

static const long long tickwait = 100; // cancels repeat this often while stopping

void fbprogressinit() {
    if (progressowned.exchange(true))
        return;
    std::thread([] {
        long long next = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(tickwait));
            progresstick(tickms(), &next);
        }
    }).detach();
}

static void (*lateend)() = nullptr;

static void watch(sigset_t set, bool progress) {
    long long nextprogress = 0;
    for (;;) {
        timespec ts = {0, tickwait * 1000000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        long long now = tickms();
        if (sig > 0) {
            if (stopsig.load(std::memory_order_acquire) != 0)
                quickexit(128 + stopsig.load()); // a second signal: at once, the same status
            stopat.store(now, std::memory_order_release);
            stopsig.store(sig, std::memory_order_release);
        }
        if (fbstopping()) {
            if (now - stopat.load(std::memory_order_acquire) > stopgracems && lateend)
                lateend();
            // Again and again: a thread that was between calls may have entered a wait since.
            cancelall();
            continue;
        }
        if (progress)
            progresstick(now, &nextprogress);
    }
}

void fbstopinit(void (*late)()) {
    lateend = late;
    // All three are blocked, so that no handler (the engine's included) ever runs for them; the
    // ones ignored at the start (nohup, a shell's background job) are not taken either: a blocked
    // signal stays pending even when ignored, and would otherwise stop the run.
    sigset_t blocked, taken;
    sigemptyset(&blocked);
    sigemptyset(&taken);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&blocked, sig);
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        sigaddset(&taken, sig);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    mainthread = pthread_self();
    initialised.store(true, std::memory_order_release);
    std::thread(watch, taken, !progressowned.exchange(true)).detach();
}
