#pragma once
// Hand-made S-record lines for small fixtures.
#include <fmt/format.h>

#include <string>
#include <vector>

namespace flashtest {

// One S-record line with its checksum; bytes are address then data.
inline std::string rec(char type, const std::vector<int>& bytes, const char* end = "\r\n") {
    int count = static_cast<int>(bytes.size()) + 1;
    std::string line = fmt::format("S{}{:02X}", type, count);
    int sum = count;
    for (int b : bytes) {
        line += fmt::format("{:02X}", b);
        sum += b;
    }
    return line + fmt::format("{:02X}", ~sum & 0xFF) + end;
}

inline std::vector<int> run(int from, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back((from + i) & 0xFF);
    return v;
}

inline std::vector<int> cat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace flashtest
