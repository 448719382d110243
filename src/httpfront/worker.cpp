/*
 * Formats the HTTP date at most once per clock second; the returned view points into the worker
 * and changes with the next refresh.
 */
#include "httpfront/worker.h"

namespace greeter::httpfront {

std::string_view Worker::currentDate() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != dateSecond_) {
        dateSecond_ = now.tv_sec;
        std::tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        std::strftime(date_, sizeof date_, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    }
    // The parts add up as 5 + 3 + 4 + 5 + 9 + 3 characters.
    return {date_, 29};
}

} // namespace greeter::httpfront
