/*
 * With GREETER_LEAK_CHECK_STOP defined, a detached thread takes SIGUSR2, polls the workers' socket
 * counts and ends the process with a status; otherwise both functions do nothing. The signal must
 * be blocked before other threads start, because a thread that left it unblocked could take its
 * default action, which kills the process. The thread walks serving.workers without a lock, so
 * that list must be complete before it starts.
 */
#include "serve/leak_check_stop.h"

#if defined(GREETER_LEAK_CHECK_STOP)
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#include <thread>
#include <unistd.h>
#endif

namespace greeter::serve {

#if defined(GREETER_LEAK_CHECK_STOP)
namespace {

int liveConnections(const Serving &serving) {
    int live = 0;
    for (const auto &worker : serving.workers)
        live += worker->reactor.liveSockets();
    return live;
}

void *awaitStop(void *servingPointer) {
    const auto &serving = *static_cast<const Serving *>(servingPointer);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGUSR2);
    int sig = 0;
    while (::sigwait(&stop, &sig) != 0) {
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (liveConnections(serving) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Counted afresh, because the loop also ends at the deadline and the last connection may have
    // closed since.
    if (liveConnections(serving) > 0)
        ::_exit(kConnectionsLeft);
    // The last connection's frame is freed just after its count drops.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::_exit(__lsan_do_recoverable_leak_check() != 0 ? kLeaksFound : 0);
}

} // namespace

void blockLeakCheckSignal() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

int startLeakCheckStop(Serving &serving) {
    pthread_t thread;
    int code = ::pthread_create(&thread, nullptr, awaitStop, &serving);
    if (code == 0)
        ::pthread_detach(thread);
    return code;
}
#else
void blockLeakCheckSignal() {}

int startLeakCheckStop(Serving &) {
    return 0;
}
#endif

} // namespace greeter::serve
