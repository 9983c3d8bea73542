#pragma once
// Restore from a backup file uploaded by the browser: the selection page and the restore itself. Both carry
// the user files and restart the program, so they need level 4.
#include <chrono>
#include <string>

#include "network/http/qvfhttpresource.h"

// Uploads wait for their confirmation here, under names of their own, for at most an hour.
struct RestoreUploads {
    static constexpr const char* kFolder = "WebRestore";
    static constexpr const char* kExtension = ".bkfile";
    static constexpr std::chrono::seconds kKeep{3600};
    // Stores the bytes under a new name; the plain name, or empty when the file could not be written whole.
    static std::string Store(const void* data, std::size_t size);
    // The path of a stored upload named by name, or empty when name is none of them.
    static std::string PathOf(const std::string& name);
    // Removes uploads older than kKeep.
    static void RemoveExpired();
};

// "/restore_selection": POST of a multipart upload; lists the backup's entries for selection.
class QVF_HTTP_HTML_Parameters_RestoreSelection : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

// "/restore": POST of the selection form; restores the chosen entries and ends the program for a restart.
class QVF_HTTP_HTML_Parameters_Restore : public QVFhttpresource {
public:
    static constexpr int kMaxEntries = 1024;
    int Serve(HttpRequest& request) override;
};
