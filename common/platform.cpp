// Worker threads, sleeping and the tick count, on the standard library.
#include "platform.h"
#include "fbwrap.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

long long tickms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void startworker(WorkerFn fn, ThreadParams* rec, int k) {
    try {
        std::thread(fn, rec).detach();
    } catch (const std::system_error&) {
        printf("ERROR: could not start thread %d\n", k);
        fbquickexit(1);
    }
}

void waitfordone(const std::atomic<int32_t>& done) {
    while (done.load(std::memory_order_acquire) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
