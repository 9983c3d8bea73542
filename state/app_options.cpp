/*
 * Looks for a switch among the program's arguments, by whole match or, for an option ending in
 * '=', by prefix.
 */
#include "state/app_options.h"

#include "frameworklib/core/app/qvfapp.h"

bool HasOption(const std::vector<std::string>& arguments, std::string_view option) {
    // Must come before back(), which is undefined on an empty view.
    if (option.empty()) return false;
    const bool prefix = option.back() == '=';
    // The first argument is the program itself.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (prefix ? argument.starts_with(option) : argument == option) return true;
    }
    return false;
}

bool AppHasOption(std::string_view option) {
    QVFapp* app = QVFapp::Instance();
    return app && HasOption(app->CommandLine().Arguments(), option);
}
