/*
 * Keeps the writable dictionary entries of a set of device models in a text file. Loading takes
 * one line at a time, finds the model by its key and the entry by index and sub-index, and changes
 * the entry only when all parts fit. Writing walks the models and their dictionaries and puts out
 * each entry's initial bytes, not its present value. Both reach the entries through
 * withDictionary.
 */
#include "sim/devices/model_store.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/canopen/object_dictionary.h"
#include "sim/devices/device_model.h"

namespace qv::sim {

namespace {

// Two digits make one byte, so "59514b52" gives 59 51 4b 52 and an odd length is refused. Empty
// text passes with no bytes.
bool fromHex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned byte = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &byte) != 1) return false;
        out.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
}

}  // namespace

void loadSavedValues(const std::string& path, const ModelsByKey& models) {
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Without this, a blank line from a file with CR LF line ends would not count as empty and
        // would be reported as skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string key, index, sub, hex;
        std::vector<std::uint8_t> bytes;
        fields >> key >> index >> sub >> hex;
        auto model = models.find(key);
        bool ok = model != models.end() && fromHex(hex, bytes);
        if (ok) {
            // Base 0 takes the 0x prefix that writeSavedValues puts in front, and plain decimal
            // numbers too.
            const auto i = static_cast<std::uint16_t>(std::strtoul(index.c_str(), nullptr, 0));
            const auto s = static_cast<std::uint8_t>(std::strtoul(sub.c_str(), nullptr, 0));
            ok = model->second->withDictionary([&](ObjectDictionary& od) {
                OdEntry* e = od.find(i, s);
                // A fixed size of 0 stands for an entry of variable length, which takes whatever
                // number of bytes the line holds.
                if (!e || !e->writable() || (e->fixedSize() != 0 && e->fixedSize() != bytes.size())) return false;
                e->value = e->initial = bytes;
                return true;
            });
        }
        if (!ok) std::fprintf(stderr, "%s:%d: saved value skipped: %s\n", path.c_str(), number, line.c_str());
    }
}

bool writeSavedValues(const std::string& path, const ModelsByKey& models) {
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& entry : models) {
            const auto& key = entry.first;
            entry.second->withDictionary([&](ObjectDictionary& od) {
                od.forEach([&](std::uint16_t index, std::uint8_t sub, const OdEntry& e) {
                    // An entry with no saved bytes would leave a line without its fourth field, so
                    // it gets no line.
                    if (!e.writable() || e.access == OdAccess::WriteOnly || e.initial.empty()) return;
                    char head[32];
                    std::snprintf(head, sizeof head, "0x%04X 0x%02X ", index, sub);
                    out << key << ' ' << head;
                    for (std::uint8_t b : e.initial) {
                        char digits[3];
                        std::snprintf(digits, sizeof digits, "%02x", b);
                        out << digits;
                    }
                    out << '\n';
                });
            });
        }
        // Buffered output may fail only when it reaches the disk, so the stream is flushed before
        // its state is tested. On failure the old file is still untouched.
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    // The block above has closed the stream by now, so the complete file is what takes the old
    // one's place.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace qv::sim
