#include "serve/accept_policy.h"

#include <cerrno>

namespace greeter::serve {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{5};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

} // namespace

AcceptErrorKind classifyAcceptError(int code) {
    switch (code) {
    case EAGAIN:
        return AcceptErrorKind::drained; // on a non-blocking listener it only says the backlog is empty
    case ECONNABORTED:
        return AcceptErrorKind::skip;
    case EINTR:
    case EMFILE:
    case ETIMEDOUT:
        return AcceptErrorKind::transient;
    // Errors of the queued connection that accept4 reports in its place (accept(2): network
    // errors of the new socket, to be retried like EAGAIN; EPERM when a firewall refuses it): the
    // listener is sound, and ending the process for them would let one peer stop the service.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return AcceptErrorKind::transient;
    default:
        return AcceptErrorKind::fatal;
    }
}

std::chrono::milliseconds nextAcceptRetryDelay(std::chrono::milliseconds previous) {
    if (previous.count() <= 0)
        return kFirstRetryDelay;
    return previous * 2 > kMaxRetryDelay ? kMaxRetryDelay : previous * 2;
}

std::string formatRetryDelay(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0)
        return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

// The first worker also runs the accept loop, so under a flood of new connections it keeps more
// of them in flight and gets fewer.
std::size_t leastBusy(const std::vector<std::unique_ptr<Worker>> &workers, std::size_t start) {
    std::size_t best = start;
    int fewest = workers[start]->reactor.liveSockets();
    for (std::size_t i = 1; i < workers.size() && fewest > 0; ++i) {
        std::size_t at = start + i < workers.size() ? start + i : start + i - workers.size();
        int live = workers[at]->reactor.liveSockets();
        if (live < fewest) {
            fewest = live;
            best = at;
        }
    }
    return best;
}

} // namespace greeter::serve
