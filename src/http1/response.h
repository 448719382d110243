// Response: the response writer of one connection, and the state of its current reply.
//
// Body bytes go into a 2048-byte response buffer; what does not fit is passed on. The header is
// committed the first time bytes are passed on, or when the handler has finished. The commit is
// computed after the handler has returned (the handler only ever writes), in two halves around
// the discard of an unread request body, which needs the connection's input: prepareCommit() up
// to the point where the discard would run, completeCommit() from there to the header bytes.
// The object is reused for every reply of its connection; its storage keeps its capacity.
#pragma once

#include "http1/request.h"
#include "http1/response_writer.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::http1 {

// What a reply decided about its connection.
struct ReplyMarks {
    bool close = false;     // the connection ends after this reply
    bool bodyLimit = false; // a request body was too long to read through: the close lingers
};

// How the pre-reply discard of an unread request body ended.
enum class DiscardOutcome { notNeeded, completed, tooLarge, failed };

class Response final : public ResponseWriter {
public:
    static constexpr std::size_t kBufferSize = 2048; // bytes of body staged for an exact Content-Length

    // Starts a new reply for request. continueWrapped: the body awaits an unanswered 100-continue.
    // scratch: the buffer handed to the handler for building its body (owned by the reactor,
    // used only while the handler runs).
    void reset(const Request &request, bool continueWrapped, std::string &scratch);

    void setStatus(int code) override;
    void setHeader(std::string_view name, std::string_view value) override;
    WriteResult write(std::string_view bytes) override;
    std::string &scratch() override { return *scratch_; }

    // Marks the handler finished and passes on what the response buffer holds.
    void finishHandler();

    // Header commit up to the discard. True when the request body should be discarded now.
    bool prepareCommit();
    // The rest of the header commit, then the whole framed reply appended to out.
    void completeCommit(DiscardOutcome discard, std::string_view date, std::string &out);

    const ReplyMarks &marks() const { return marks_; }
    void markBodyLimit() { marks_.bodyLimit = true; }
    int status() const { return status_; }
    std::size_t bodySize() const { return body_.size(); } // bytes the handler wrote
    // The request asks to close: a Connection line lists "close", or HTTP/1.0 without "keep-alive".
    bool asksClose() const { return asksClose_; }

    // Gives back the body storage of an unusually large reply, so an idle connection stays small.
    void trimStorage();

private:
    struct Field {
        std::size_t nameOffset, nameLength, valueOffset, valueLength; // into fieldBytes_
    };
    std::string_view fieldName(const Field &f) const { return {fieldBytes_.data() + f.nameOffset, f.nameLength}; }
    std::string_view fieldValue(const Field &f) const { return {fieldBytes_.data() + f.valueOffset, f.valueLength}; }
    // The first handler field of that name, or null; most replies have none at all.
    const Field *findField(std::string_view name) const { return fields_.empty() ? nullptr : findFieldIn(name); }
    const Field *findFieldIn(std::string_view name) const;
    void passOn(std::size_t offset, std::size_t length);
    // Status line, Date, Content-Length, Content-Type and the body of a reply with usualReply_.
    void appendUsualReply(std::string_view date, std::string &out) const;

    const Request *request_ = nullptr;
    bool head_ = false;
    bool atLeast11_ = false;
    bool wantsClose_ = false;
    bool wants10KeepAlive_ = false;
    bool continueWrapped_ = false;

    int status_ = 0; // 0 until set or implied by the first write
    bool wroteBody_ = false;
    std::vector<Field> fields_; // handler fields in the order set
    std::string fieldBytes_;

    std::string body_;                // every body byte written, passed on or still buffered
    std::size_t buffered_ = 0;        // trailing bytes of body_ still in the response buffer
    std::vector<std::size_t> pieces_; // lengths of the pieces passed on, in order
    bool committed_ = false;
    bool finishedAtCommit_ = false;
    std::size_t sampleOffset_ = 0; // the bytes passed on at the commit, within body_
    std::size_t sampleLength_ = 0;

    std::optional<std::int64_t> contentLength_;
    bool addContentLength_ = false;
    std::string_view addedConnection_; // "", "keep-alive" or "close"
    ReplyMarks marks_;
    // Status 200, HTTP/1.1, not HEAD, no handler field, a non-empty body with an exact length,
    // and no Connection field: the greeting's reply, written by appendUsualReply.
    bool usualReply_ = false;

    bool asksClose_ = false;
    std::string *scratch_ = nullptr;
};

// The reason phrase of a status code.
std::string_view reasonPhrase(int code);

} // namespace greeter::http1
