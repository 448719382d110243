// Response: the response writer of one connection, and the state of its current reply.
//
// Body bytes go into a 2048-byte response buffer; what does not fit is passed on. The header is
// committed the first time bytes are passed on, or when the handler has finished; the commit
// itself runs after the handler has returned (the handler only ever writes). commit() decides the
// reply's head (reply.h), a value, and says whether the unread request body is to be discarded
// first; that discard needs the connection's input, so it is the caller's, and applyDiscard()
// takes in what it found. emit() then writes the reply as decided, through writeReply.
// The object is reused for every reply of its connection; its storage keeps its capacity.
#pragma once

#include "http1/reply.h"
#include "http1/request.h"
#include "http1/response_writer.h"

#include <cstddef>
#include <cstdint>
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
    void finishHandler() {
        if (status_ == 0)
            status_ = 200;
        finishedAtCommit_ = !committed_;
        if (buffered_ > 0 || !committed_) {
            const std::size_t length = buffered_;
            buffered_ = 0;
            passOn(length);
        }
    }

    // The header commit (after finishHandler): decides the reply's status line, fields and
    // framing. True when the unread request body is to be discarded now: the caller then reads
    // it and reports what it found through applyDiscard, before emit.
    [[nodiscard]] bool commit();
    // What the discard of the request body found; a discard that did not complete closes the
    // connection.
    void applyDiscard(DiscardOutcome discard) {
        if (discard == DiscardOutcome::tooLarge || discard == DiscardOutcome::failed)
            closeAfterDiscard(discard);
    }
    // Appends the reply as committed to out, with date as the Date value.
    void emit(std::string_view date, std::string &out) const {
        writeReply(head_, date, ReplyBody{body_, pieces_}, out);
    }

    const ReplyMarks &marks() const { return marks_; }
    void markBodyLimit() { marks_.bodyLimit = true; }
    int status() const { return status_; }
    std::size_t bodySize() const { return body_.size(); } // bytes the handler wrote
    // The request asks to close: a Connection line lists "close", or HTTP/1.0 without "keep-alive".
    bool asksClose() const { return asksClose_; }

    // Gives back the body storage of an unusually large reply, so an idle connection stays small.
    void trimStorage();

private:
    std::string_view fieldName(const StoredField &f) const { return {fieldBytes_.data() + f.nameOffset, f.nameLength}; }
    std::string_view fieldValue(const StoredField &f) const {
        return {fieldBytes_.data() + f.valueOffset, f.valueLength};
    }
    // The handler fields that the commit reads. Most replies have none at all: setHeader notes
    // which of them are set, so the commit looks for the set ones only.
    enum class Named : unsigned char { contentLength, transferEncoding, connection, contentType, date };
    static constexpr std::string_view kNamed[] = {"Content-Length", "Transfer-Encoding", "Connection", "Content-Type",
                                                  "Date"};
    bool sets(Named f) const { return (named_ >> static_cast<unsigned>(f) & 1U) != 0; }
    const StoredField *findField(Named f) const {
        return sets(f) ? findFieldIn(kNamed[static_cast<unsigned>(f)]) : nullptr;
    }
    const StoredField *findFieldIn(std::string_view name) const;
    // Pieces are passed on in order and cover body_ from its start: the first is the sample.
    void passOn(std::size_t length) {
        if (!committed_) {
            committed_ = true;
            sampleLength_ = length;
        }
        pieces_.push_back(length);
    }
    void readConnectionLines(const Request &request);
    void passOnLarge(std::string_view bytes);
    void sayClose(ReplyHead &head) const;
    void closeAfterDiscard(DiscardOutcome discard);

    const Request *request_ = nullptr;
    bool isHead_ = false;
    bool atLeast11_ = false;
    bool wantsClose_ = false;
    bool wants10KeepAlive_ = false;
    bool continueWrapped_ = false;

    int status_ = 0; // 0 until set or implied by the first write
    bool wroteBody_ = false;
    std::vector<StoredField> fields_; // handler fields sorted by name; at most one per name
    std::string fieldBytes_;
    unsigned named_ = 0; // bit f: the handler set the field kNamed[f]

    std::string body_;                // every body byte written, passed on or still buffered
    std::size_t buffered_ = 0;        // trailing bytes of body_ still in the response buffer
    std::vector<std::size_t> pieces_; // lengths of the pieces passed on, in order
    bool committed_ = false;
    bool finishedAtCommit_ = false;
    std::size_t sampleLength_ = 0; // the bytes passed on at the commit, from the start of body_

    ReplyHead head_;
    ReplyMarks marks_;

    bool asksClose_ = false;
    std::string *scratch_ = nullptr;
};

} // namespace greeter::http1
