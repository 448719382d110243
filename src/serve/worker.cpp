#include "serve/worker.h"

#include <ctime>

namespace greeter::serve {

std::string_view Worker::currentDate() {
    if (reactor.turns() == dateTurn_)
        return date_;
    // The coarse clock is read from the vDSO without a system call; the text changes once a second.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    date_ = dates_.format(now.tv_sec);
    dateTurn_ = reactor.turns();
    return date_;
}

} // namespace greeter::serve
