// Provisional; replaced by the full dispatch.
#pragma once
#include "httpfront/request.h"
#include "httpfront/response_writer.h"
namespace greeter::httpfront {
struct BuiltinReply {};
enum class DispatchKind { handler, builtinReply, optionsAsterisk };
DispatchKind dispatch(const Request &request, BuiltinReply &reply, Handler &handler);
void sendBuiltinReply(const BuiltinReply &reply, ResponseWriter &response);
} // namespace greeter::httpfront
