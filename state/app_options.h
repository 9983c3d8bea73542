#pragma once
// The application's own switches and model options: each names one whole argument, so that a path or a
// longer switch holding its text ("-uvx", "/data/-uv/") is no match. An option ending in '=' takes a value
// and matches the arguments that begin with it.
#include <string>
#include <string_view>
#include <vector>

bool HasOption(const std::vector<std::string>& arguments, std::string_view option);
// The same on the running application's current command line; false without an application.
bool AppHasOption(std::string_view option);
