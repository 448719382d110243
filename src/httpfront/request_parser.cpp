#include "httpfront/request_parser.h"
namespace greeter::httpfront {
ParseResult parseRequest(std::span<char> input, bool inputEnded, bool, ParserState &, Request &out) {
    std::string_view in(input.data(), input.size());
    if (in.empty())
        return {inputEnded ? ParseStatus::endWithoutReply : ParseStatus::incomplete, 0, RejectKind::badRequest};
    std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return {inputEnded ? ParseStatus::rejected : ParseStatus::incomplete, 0, RejectKind::badRequest};
    std::string_view line = in.substr(0, in.find("\r\n"));
    std::size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
    if (s1 == std::string_view::npos || s2 == std::string_view::npos)
        return {ParseStatus::rejected, 0, RejectKind::badRequest};
    out = Request{};
    out.method = line.substr(0, s1);
    out.target = line.substr(s1 + 1, s2 - s1 - 1);
    out.versionText = line.substr(s2 + 1);
    out.major = 1;
    out.minor = out.versionText == "HTTP/1.0" ? 0 : 1;
    out.path = out.target.substr(0, out.target.find('?'));
    return {ParseStatus::complete, end + 4, RejectKind::badRequest};
}
std::string_view rejectionReply(RejectKind) {
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad "
           "Request";
}
} // namespace greeter::httpfront
