#include "serve/worker.h"

#include <ctime>

namespace greeter::serve {

std::string_view Worker::currentDate() {
    // The coarse clock is read from the vDSO without a system call; the text changes once a second.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return dates_.format(now.tv_sec);
}

} // namespace greeter::serve
