/*
 * Splits program arguments into key and value switches and also keeps them joined by spaces for
 * substring tests.
 */
#include "frameworklib/core/app/command_line_info.h"

void QVFCommandLineInfo::ParseCommandLine(const std::vector<std::string>& arguments) {
    arguments_ = arguments;
    commandLine_.clear();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) commandLine_ += ' ';
        commandLine_ += arguments[i];
    }
    // Argument 0, the program name, is not parsed but is part of the joined text, so HasSwitch
    // sees it too.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        bool flag = !a.empty() && (a[0] == '-' || a[0] == '/');
        ParseParam(flag ? a.substr(1) : a, flag, i + 1 == arguments.size());
    }
}

void QVFCommandLineInfo::ParseParam(const std::string& text, bool isFlag, bool /*isLast*/) {
    if (!isFlag) return;
    // Cut at the first '=', so -a=b=c gives key a and value b=c; a repeated key keeps its last
    // value.
    auto eq = text.find('=');
    if (eq == std::string::npos) return;
    switches_[text.substr(0, eq)] = text.substr(eq + 1);
}

bool QVFCommandLineInfo::HasSwitch(const std::string& text) const {
    return commandLine_.find(text) != std::string::npos;
}

const std::string* QVFCommandLineInfo::Value(const std::string& key) const {
    auto it = switches_.find(key);
    return it == switches_.end() ? nullptr : &it->second;
}
