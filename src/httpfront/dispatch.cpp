/*
 * Routes by path alone: the looked-up handler goes out through the reference parameter, and the
 * kind is constant.
 */
#include "httpfront/dispatch.h"

#include "httpfront/route_table.h"
namespace greeter::httpfront {
DispatchKind dispatch(const Request &request, BuiltinReply &, Handler &handler) {
    handler = lookupRoute(request.path);
    return DispatchKind::handler;
}
void sendBuiltinReply(const BuiltinReply &, ResponseWriter &) {}
} // namespace greeter::httpfront
