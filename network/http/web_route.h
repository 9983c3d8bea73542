#pragma once
// A web route as the program registers it: the handler's name, its patterns, the access level a request
// needs and the route table, with the function that makes the handler. Every handler is made and
// registered from a table of these rows (network/web/framework_web.cpp, network/machine_web/machine_routes.cpp);
// a handler never registers itself.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "network/http/qvfhttpresource.h"

struct WebRoute {
    const char* handler;
    const char* patterns;  // ';' between patterns; a trailing '*' makes a prefix route
    std::int8_t level;     // access level a request needs
    std::int8_t table;     // route table 0 or 1
    std::unique_ptr<QVFhttpresource> (*make)();
};

template <class Handler>
std::unique_ptr<QVFhttpresource> MakeWebHandler() {
    return std::make_unique<Handler>();
}

// Makes the handler of each route in order and registers its patterns; the handlers are appended to keep,
// and destroying one takes its routes out.
void RegisterWebRoutes(std::span<const WebRoute> routes, std::vector<std::unique_ptr<QVFhttpresource>>& keep);
