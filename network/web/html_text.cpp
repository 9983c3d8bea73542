/*
 * Quotes text for two targets. ScriptString keeps ASCII letters, digits, space, dot, hyphen and
 * underscore and writes other bytes as \xHH; CsvQuoted adds the surrounding double quotes and
 * doubles those inside.
 */
#include "network/web/html_text.h"

#include <cstdio>

std::string ScriptString(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would otherwise reach %02X as a negative int
        // and print as eight digits.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == ' ' || u == '.' ||
            u == '-' || u == '_') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
        }
    }
    return out + "'";
}

std::string CsvQuoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}
