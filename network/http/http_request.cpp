/*
 * Turns argument text into a table of name and value pointers and looks values up in it. ParseArgs
 * cuts the caller's buffer in place, so the table owns no text and its pointers hold only while
 * that buffer lives. Repeated calls append until Reset empties the table and frees the request's
 * buffers.
 */
#include "network/http/http_request.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>

#include "network/http/url_coding.h"

void HttpRequest::Reset() {
    accessLevel = 0;
    contentLength = 0;
    body.reset();
    partData = nullptr;
    partLength = 0;
    raw.clear();
    form.reset();
    query.reset();
    // Entries past the count are never written: clearing the used ones clears the table.
    std::fill(std::begin(arguments), std::begin(arguments) + std::clamp(argumentCount, 0, kMaxArguments),
              HttpArgument{});
    argumentCount = 0;
    // A later request of the connection must not inherit the previous one's login or body kind.
    userName[0] = 0;
    boundary[0] = 0;
    post = head = formBody = multipart = false;
}

void HttpRequest::ParseArgs(char* text, char separator) {
    if (!text) return;
    const int first = argumentCount;
    auto add = [this](char* name, char* value) {
        // Pairs past the table's end are ignored.
        if (argumentCount < kMaxArguments) arguments[argumentCount++] = {name, value};
    };
    auto startName = [](char* at) {
        while (*at == ' ') ++at;
        return at;
    };
    char* name = text;
    // With value null, a name is being read; with both null, text is skipped up to the next '?' or
    // separator. "a=1& b=2" split at '&' gives a="1" and b="2".
    char* value = nullptr;
    for (char* c = text; *c; ++c) {
        if (value) {
            if (*c == '\r' || *c == '\n') {
                *c = 0;
                add(name, value);
                name = value = nullptr;
            } else if (*c == separator) {
                *c = 0;
                add(name, value);
                value = nullptr;
                name = startName(c + 1);
                // The loop's ++c then lands on the name's first character, so even a terminating
                // zero there is seen.
                c = name - 1;
            }
        } else if (name) {
            if (*c == '=') {
                *c = 0;
                value = c + 1;
            }
        } else if (*c == '?' || *c == separator) {
            name = startName(c + 1);
            c = name - 1;
        }
    }
    if (value) add(name, value);
    // Decoding waits until the cuts are made, so an encoded separator stays inside its value.
    // Starting at first keeps earlier pairs from being decoded twice: "%2526" would end as "&".
    for (int i = first; i < argumentCount; ++i) UrlDecode(arguments[i].value, arguments[i].value);
}

const HttpArgument* HttpRequest::Find(const char* name) const {
    if (!name) return nullptr;
    for (int i = 0; i < argumentCount; ++i)
        if (arguments[i].name && std::strcmp(arguments[i].name, name) == 0) return &arguments[i];
    return nullptr;
}

int HttpRequest::GetInt(const char* name, int defaultValue) const {
    const HttpArgument* a = Find(name);
    if (!a) return defaultValue;
    long v = std::strtol(a->value, nullptr, 10);
    // Out-of-range numbers saturate: 3000000000 gives 2147483647. A value without digits gives 0,
    // not the default.
    if (v > 2147483647L) return 2147483647;
    if (v < -2147483647L - 1) return -2147483647 - 1;
    return static_cast<int>(v);
}

double HttpRequest::GetDouble(const char* name, double defaultValue) const {
    const HttpArgument* a = Find(name);
    return a ? std::strtod(a->value, nullptr) : defaultValue;
}

const char* HttpRequest::GetText(const char* name, const char* defaultValue, bool stripQuotes) {
    auto* a = const_cast<HttpArgument*>(Find(name));
    if (!a) return defaultValue;
    if (stripQuotes && a->value[0] == '"') {
        ++a->value;
        // Text after the closing quote is dropped too; without one, the rest stays whole.
        if (char* end = std::strchr(a->value, '"')) *end = 0;
    }
    return a->value;
}
