#pragma once
// What device models saved (their non-volatile memory) kept in a text file between runs of a simulator, so a
// machine started again finds its drives holding what the last run stored in them, as real ones do.
// One line per saved entry: "<model key> <index> <sub-index> <hex bytes>", for example "0:11 0x3001 0x27 59514b52".
#include <map>
#include <memory>
#include <string>

namespace qv::sim {

class DeviceModel;

using ModelsByKey = std::map<std::string, std::shared_ptr<DeviceModel>>;

// Gives each model the saved values the file holds for it (present and after a reboot). A missing file is no
// error; a line that does not fit is skipped with a message on standard error.
void loadSavedValues(const std::string& path, const ModelsByKey& models);
// Writes every writable entry's saved value, through a temporary file renamed over the old one.
bool writeSavedValues(const std::string& path, const ModelsByKey& models);

}  // namespace qv::sim
