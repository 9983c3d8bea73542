/*
 * Escapes texts for HTML and JSON and builds a JSON pair document by appending to the response's
 * text. The calls must come in order: BeginPairs, one Pair per cell with last set on the final
 * one, then EndPairs; nothing here checks this.
 */
#include "frameworklib/ui/monitors/monitor_document.h"

#include <cstdio>

namespace monitordoc {

std::string HtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string JsonText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            // Names are single-byte texts: bytes from 0x80 up are read as Latin-1, so the document stays ASCII.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

void BeginPairs(MonitorDocument& document) {
    document.contentType = kJsonType;
    document.text += "{\r\n";
    document.text += "\r\n  \"pair\": [";
}

void EndPairs(MonitorDocument& document) {
    document.text += "\r\n  ]";
    document.text += "\r\n}";
}

// Only the value is escaped. The id is written as it stands, so it must hold no quotes or
// backslashes, as with those from CellId.
void Pair(MonitorDocument& document, const std::string& id, const std::string& value, bool last) {
    document.text += "{ \"id\" : \"" + id + "\", \"val\" : \"" + JsonText(value) + (last ? "\" }\r\n" : "\" },\r\n");
}

}  // namespace monitordoc
