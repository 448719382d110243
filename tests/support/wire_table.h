// One runner for the wire tables. A row is a named request, the reply it must get and what must
// follow on the connection; each row is sent on a fresh connection to the server of the running
// WireTest, from a sender thread of its own, and every wait is bounded.
#pragma once

#include "support/raw_client.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace greeter::testing {

// Closes the connection after its own reply, so anything the server parsed besides it shows.
inline const std::string kCanary = "GET /canary HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A framed greeting reply, exact, Date masked; content is what stands between the quotes.
std::string greeting(const std::string &content, const char *connection = nullptr, const char *version = "HTTP/1.1",
                     bool head = false);

inline const std::string kCanaryReply = greeting("/canary", "close");

// The parts of a parsed reply that a row compares; a part left unset is not compared.
struct ReplyParts {
    std::optional<std::string> statusLine; // without CR LF
    // Each named field has this value (the first line of that name), or, for nullopt, is absent.
    std::vector<std::pair<std::string, std::optional<std::string>>> fields = {};
    std::optional<std::string> lastField = {};               // the name of the last field line
    std::optional<std::vector<std::string>> fieldNames = {}; // every field name, in order
    std::optional<std::string> body = {};                    // decoded
};

// The whole stream up to its end (a raw rejection reply, or nothing at all).
struct WholeStream {
    std::string bytes;
};

// What follows the first reply on the connection.
enum class Then {
    canary,    // the canary, sent right behind the row's bytes, is answered; then the stream ends
    end,       // the stream ends with nothing more
    plain400,  // the rest of the stream is a plain 400 (the bytes after the first request are malformed)
    staysOpen, // the canary, sent once the reply is in, is answered; then the stream ends
};

struct Row {
    std::string name;
    std::string request; // sent as it is; the reply to a request that begins with "HEAD " has no body
    // The first reply, exact with the Date masked; or parts of it; or the whole stream.
    std::variant<std::string, ReplyParts, WholeStream> reply;
    Then then = Then::end; // not read for a whole stream, which ends by definition
    // For staysOpen: bytes sent once the reply is in, right before the canary (the connection
    // has been idle in between).
    std::string beforeCanary = {};
};

// The whole stream is these bytes, then it ends.
inline Row rejected(std::string name, std::string request, std::string stream) {
    return {std::move(name), std::move(request), WholeStream{std::move(stream)}, Then::end};
}

// The first reply is exactly these bytes (Date masked), then what `then` says.
inline Row answered(std::string name, std::string request, std::string reply, Then then) {
    return {std::move(name), std::move(request), std::move(reply), then};
}

// The first reply has these parts, then what `then` says.
inline Row answered(std::string name, std::string request, ReplyParts reply, Then then) {
    return {std::move(name), std::move(request), std::move(reply), then};
}

struct TableOptions {
    // The canary follows the bytes of every row (but a staysOpen one), so each row also shows that
    // nothing after its request is taken in as part of it or answered where it must not be.
    bool canaryAfterEveryRow = false;
    std::chrono::milliseconds replyWithin = std::chrono::seconds(5); // for a reply, or a whole stream
    std::chrono::milliseconds endWithin = std::chrono::seconds(2);   // for the end of the stream after it
};

// Runs every row, each on its own connection to 127.0.0.1:8080; failures name the row, and a row
// that fails does not stop the others.
void runTable(const std::vector<Row> &rows, const TableOptions &options = {});

// Sends bytes from a thread of its own, since a server may answer, or stop reading, before it has
// read them all. The destructor shuts the client's sending side before joining, so a send blocked
// on a server that stopped reading returns even when a check failed.
class BackgroundSender {
public:
    BackgroundSender(RawClient &client, std::string bytes);
    ~BackgroundSender();
    BackgroundSender(const BackgroundSender &) = delete;
    BackgroundSender &operator=(const BackgroundSender &) = delete;

    // True when every byte was handed to the socket within the time-out.
    bool finishedWithin(std::chrono::milliseconds timeout);

private:
    RawClient &client_;
    std::string bytes_;
    std::promise<bool> sent_;
    std::future<bool> result_;
    std::jthread thread_; // last: started once the rest is in place, joined before it goes
};

} // namespace greeter::testing
