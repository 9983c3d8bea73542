#pragma once
// The program's switches: "-key=value" pairs in a map, plain switches found in the raw command line.
#include <string>
#include <unordered_map>
#include <vector>

class QVFCommandLineInfo {
public:
    // Splits every argument after the program name into flags ('-' or '/' first) and plain parameters.
    void ParseCommandLine(const std::vector<std::string>& arguments);
    // One argument, the leading '-' or '/' of a flag already removed.
    void ParseParam(const std::string& text, bool isFlag, bool isLast);

    // Plain switches are tested as substrings of the whole command line, as the machine always did.
    bool HasSwitch(const std::string& text) const;
    // The value of a "-key=value" switch, or null.
    const std::string* Value(const std::string& key) const;

    const std::string& CommandLine() const { return commandLine_; }
    const std::vector<std::string>& Arguments() const { return arguments_; }
    const std::unordered_map<std::string, std::string>& Switches() const { return switches_; }

private:
    std::vector<std::string> arguments_;
    std::string commandLine_;
    std::unordered_map<std::string, std::string> switches_;
};
