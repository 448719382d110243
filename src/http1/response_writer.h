// The response writer: what the HTTP front hands to a handler together with the parsed request.
//
// A handler may set the status and header fields, then write body bytes. The first write fixes
// the status at 200 if none was set; fields and status set after it are ignored, and so is a
// status that is not three digits (RFC 9110 section 15). Body bytes are
// staged in a 2048-byte response buffer so that a small reply gets an exact Content-Length; a
// larger one is passed on and framed without it. A write always takes every byte: the reply goes
// to the socket after the handler has returned, so a failed socket write is the connection's to
// notice, never the handler's.
//
// Field names are compared as they are set, so a handler names fields in their canonical form
// ("Content-Type"); a later value for the same name replaces the earlier one. The framing is the
// writer's: a handler sets no Transfer-Encoding, and a Content-Length only with the exact length
// of the body it writes.
#pragma once

#include "text/byte_buffer.h"

#include <cstddef>
#include <string_view>

namespace greeter::http1 {

struct WriteResult {
    std::size_t written = 0; // bytes taken: all of them
};

class ResponseWriter {
public:
    virtual void setStatus(int code) = 0;
    virtual void setHeader(std::string_view name, std::string_view value) = 0;
    virtual WriteResult write(std::string_view bytes) = 0;

    // A buffer that the handler may use to build its body, for as long as it runs; owned by the
    // worker of the connection's reactor, shared by its connections and reused between requests,
    // so building a body allocates nothing in the steady state. A write of the whole buffer may
    // take its content instead of copying it: what the buffer holds afterwards is unspecified.
    virtual text::ByteBuffer &scratch() = 0;

protected:
    ~ResponseWriter() = default;
};

} // namespace greeter::http1
