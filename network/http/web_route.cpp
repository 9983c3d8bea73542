/*
 * Turns each route row into a live handler, registering its patterns before handing ownership to
 * the caller's list.
 */
#include "network/http/web_route.h"

void RegisterWebRoutes(std::span<const WebRoute> routes, std::vector<std::unique_ptr<QVFhttpresource>>& keep) {
    for (const WebRoute& route : routes) {
        std::unique_ptr<QVFhttpresource> handler = route.make();
        handler->Register(route.patterns, route.level, route.table);
        keep.push_back(std::move(handler));
    }
}
