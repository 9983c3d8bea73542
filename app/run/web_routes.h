#pragma once
// The web handlers the program makes before start-up, in their order: the application's own, then the
// framework's with the patterns, access levels and route tables they register.
#include <array>
#include <cstdint>
#include <span>

struct WebRoute {
    const char* handler;
    const char* patterns;  // ';' between patterns; a trailing '*' makes a prefix route
    std::int8_t level;     // access level a request needs
    std::int8_t table;     // route table 0 or 1
};

// The 26 application handlers; they register their own routes.
std::span<const char* const> ApplicationWebHandlers();
// The 24 framework handlers with their routes.
std::span<const WebRoute> FrameworkWebRoutes();
