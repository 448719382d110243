// OutgoingReply: the reply to the current request of one connection, as it is built, decided and
// written; to the handler it is the response writer (response_writer.h).
//
// Body bytes go into a 2048-byte response buffer; what does not fit is passed on. The sample of
// the header commit is fixed the first time bytes are passed on, or when the handler has finished;
// the commit itself runs after the handler has returned (the handler only ever writes). commit()
// decides the reply (reply.h), a value, and says whether the unread request body is to be
// discarded first; that discard needs the connection's input, so it is the caller's, and
// applyDiscard() takes in what it found. A refused request's reply is the raw rejection instead
// (reject()). emit() then writes the reply as decided, through writeReply. The reply's ending
// (ending.h) is kept here with the rest of the reply, for the steps after the commit to make
// stricter and for the connection to read once the reply is out.
// The object is reused reply after reply (it lives in a pooled request state); its storage keeps
// its capacity.
#pragma once

#include "http1/ending.h"
#include "http1/rejection.h"
#include "http1/reply.h"
#include "http1/request.h"
#include "http1/response_writer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::http1 {

// How the pre-reply discard of an unread request body ended.
enum class DiscardOutcome { notNeeded, completed, tooLarge, failed };

class OutgoingReply final : public ResponseWriter {
public:
    static constexpr std::size_t kBufferSize = 2048; // bytes of body staged for an exact Content-Length

    // Starts a new reply for request. continueWrapped: the body awaits an unanswered 100-continue.
    // scratch: the buffer handed to the handler for building its body (the worker's, shared by its
    // connections, used only while the handler runs).
    void reset(const Request &request, bool continueWrapped, text::ByteBuffer &scratch);
    // Makes the reply the raw rejection reply of kind (rejection.h), for a request intake refused.
    void reject(RejectKind kind);

    void setStatus(int code) override;
    void setHeader(std::string_view name, std::string_view value) override;
    WriteResult write(std::string_view bytes) override;
    text::ByteBuffer &scratch() override { return *scratch_; }

    // Marks the handler finished and passes on what the response buffer holds.
    void finishHandler() {
        wholeBodySampled_ = !sampleTaken_;
        if (buffered_ > 0 || !sampleTaken_) {
            const std::size_t length = buffered_;
            buffered_ = 0;
            passOn(length);
        }
    }

    // The header commit (after finishHandler): decides the reply's status line, fields, framing
    // and ending. True when the unread request body is to be discarded now: the caller then reads
    // it and reports what it found through applyDiscard, before emit.
    [[nodiscard]] bool commit();
    // What the discard of the request body found; a discard that did not complete ends the
    // connection after the reply.
    void applyDiscard(DiscardOutcome discard) {
        if (discard == DiscardOutcome::tooLarge || discard == DiscardOutcome::failed)
            closeAfterDiscard(discard);
    }
    // Appends the reply as decided to out, with date as the Date value.
    void emit(std::string_view date, text::ByteBuffer &out) const {
        writeReply(reply_, date, ReplyBody{body_.view(), sampleLength_, laterPieces_}, out);
    }

    // How the connection goes on after this reply: each step may make it stricter.
    Ending &ending() { return reply_.ending; }
    const Ending &ending() const { return reply_.ending; }

    std::size_t bodySize() const { return body_.size(); } // bytes the handler wrote
    // The request says it is its connection's last (RFC 9112 section 9.6): a Connection line lists
    // "close", or it is HTTP/1.0 and no Connection line lists "keep-alive".
    bool isLastRequest() const { return lastRequest_; }

    // Gives back the body storage of an unusually large reply, so an idle connection stays small.
    void trimStorage() {
        constexpr std::size_t kKeptCapacity = 4 * kBufferSize;
        if (body_.capacity() > kKeptCapacity)
            body_.release();
    }

private:
    std::string_view fieldName(const StoredField &f) const { return {fieldBytes_.data() + f.nameOffset, f.nameLength}; }
    std::string_view fieldValue(const StoredField &f) const {
        return {fieldBytes_.data() + f.valueOffset, f.valueLength};
    }
    // The handler fields that the commit reads, found in one walk over the fields.
    struct NamedFields {
        const StoredField *contentLength = nullptr;
        const StoredField *transferEncoding = nullptr;
        const StoredField *connection = nullptr;
        const StoredField *contentType = nullptr;
        const StoredField *date = nullptr;
    };
    NamedFields namedFields() const { return fields_.empty() ? NamedFields{} : findNamedFields(); }
    NamedFields findNamedFields() const;
    // Pieces are passed on in order and cover body_ from its start: the first is the sample.
    void passOn(std::size_t length) {
        if (sampleTaken_) {
            laterPieces_.push_back(length);
            return;
        }
        sampleTaken_ = true;
        sampleLength_ = length;
    }
    void readConnectionLines(const Request &request);
    void readConnectionLines(const Request &request, std::vector<HeaderField>::const_iterator first);
    WriteResult writeCopy(std::string_view bytes);
    WriteResult stage(std::size_t length);
    WriteResult passOnLarge(std::size_t length);
    bool decide(const NamedFields &named);
    bool decideWithFields();
    void sayClose(const NamedFields &named);
    void closeAfterDiscard(DiscardOutcome discard);

    const Request *request_ = nullptr;
    bool isHead_ = false;
    bool atLeast11_ = false;
    bool continueWrapped_ = false;
    // What the request's Connection lines ask of persistence (RFC 9112 section 9.3).
    bool lastRequest_ = false;    // isLastRequest()
    bool closeByRequest_ = false; // the reply closes for the request's sake: lastRequest_, or the
                                  // first Connection line names "close"
    bool keepAlive10_ = false;    // exactly HTTP/1.0, and the first Connection line names "keep-alive"

    bool wroteBody_ = false;
    std::vector<StoredField> fields_; // handler fields sorted by name; at most one per name
    std::string fieldBytes_;

    text::ByteBuffer body_;                // every body byte written, passed on or still buffered
    std::size_t buffered_ = 0;             // trailing bytes of body_ still in the response buffer
    std::vector<std::size_t> laterPieces_; // lengths of the pieces passed on after the sample
    bool sampleTaken_ = false;             // the first piece is passed on: status and fields are fixed
    bool wholeBodySampled_ = false;        // the handler had finished when the sample was taken
    std::size_t sampleLength_ = 0;         // the bytes passed on with the sample, from the start of body_

    Reply reply_;
    // Which status line reply_ holds, so that reset writes it only when it changes.
    enum class HeldStatusLine : std::uint8_t { ok10, ok11, other };
    HeldStatusLine heldStatusLine_ = HeldStatusLine::other;
    text::ByteBuffer *scratch_ = nullptr;
};

} // namespace greeter::http1
