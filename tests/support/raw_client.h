// A raw-byte HTTP client for wire tests: sends exact bytes and reads exact replies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace greeter::testing {

using namespace std::chrono_literals;

struct Reply {
    std::string statusLine;                                  // without CR LF
    std::vector<std::pair<std::string, std::string>> fields; // in order
    std::string body;                                        // decoded (chunks joined)
    std::string raw;                                         // the bytes as received, Date value masked

    std::optional<std::string> field(std::string_view name) const;
    std::vector<std::string> fieldNames() const;
};

class RawClient {
public:
    // receiveBuffer: SO_RCVBUF set before connecting (0: the system's default), to make a slow reader.
    static RawClient connect(const char *host, int port, int receiveBuffer = 0);
    RawClient(RawClient &&other) noexcept;
    RawClient &operator=(RawClient &&other) noexcept;
    ~RawClient();

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    void shutdownWrite();
    // Closes with a reset (SO_LINGER 0).
    void reset();

    // Reads one reply; head: the request was HEAD (no body follows). nullopt on time-out or a
    // malformed reply (then rawSoFar() tells what came).
    std::optional<Reply> readReply(bool head = false, std::chrono::milliseconds timeout = 5s);
    // Reads until the peer ends the stream; nullopt on time-out.
    std::optional<std::string> readToEnd(std::chrono::milliseconds timeout = 5s);
    // True when the stream ends (EOF or reset) with no further bytes within the time-out.
    bool endsWithin(std::chrono::milliseconds timeout);
    // Waits until at least one more byte has arrived; false on time-out or the end of the stream.
    bool awaitData(std::chrono::milliseconds timeout);
    // True when nothing arrives and the stream stays open for the whole duration.
    bool staysSilent(std::chrono::milliseconds duration);

    const std::string &rawSoFar() const { return buffer_; }
    int fd() const { return fd_; } // for reads that bypass the reply parser

private:
    explicit RawClient(int fd) : fd_(fd) {}
    // Reads more into buffer_; false on EOF, error or time-out.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// Date values replaced by "<date>", so replies compare as exact bytes.
std::string maskDate(std::string raw);

} // namespace greeter::testing
