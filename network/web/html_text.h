#pragma once
// Texts of records and settings placed in HTML pages and their inline scripts.
#include <string>
#include <string_view>

#include "frameworklib/ui/monitors/monitor_document.h"

// The text with & < > " ' as character references, so a name cannot end an element or an attribute.
using monitordoc::HtmlText;
// The text as a quoted script string ('...') that cannot end the string or the script element.
std::string ScriptString(std::string_view text);
// The text as one CSV field in double quotes, its double quotes doubled.
std::string CsvQuoted(std::string_view text);
