#pragma once
// What a monitor's web twin writes: the content type and the text of one response. The HTML tables carry
// empty cells with ids "l0", "l1" ...; the JSON documents one {id, value} pair per cell.
#include <string>
#include <string_view>

struct MonitorDocument {
    // Empty until a document sets it.
    std::string contentType;
    std::string text;
};

namespace monitordoc {

constexpr const char* kJsonType = "application/json";

// Texts from the machine (owner, driver, PID and phase names) inside an HTML cell or a JSON string.
std::string HtmlText(std::string_view text);
std::string JsonText(std::string_view text);

// The document's object with its "pair" array, as the response's JSON writer lays it out.
void BeginPairs(MonitorDocument& document);
void EndPairs(MonitorDocument& document);
// One pair line; the last pair of a document goes without the comma.
void Pair(MonitorDocument& document, const std::string& id, const std::string& value, bool last = false);
inline std::string CellId(int row) { return "l" + std::to_string(row); }

}  // namespace monitordoc
