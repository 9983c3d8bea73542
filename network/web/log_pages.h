#pragma once
// The activity log viewer, its live debug-log document and the download of the log folder as a zip archive.
#include <string>

#include "network/http/qvfhttpresource.h"

// "/log.html...": modes "live", "errors", "history" and "stored"; "auth" asks for credentials of level 4.
class QVF_HTTP_HTML_Log_Activity : public QVFhttpresource {
public:
    static constexpr int kStoredPiece = 200;  // stored lines are read in pieces of 199 characters
    int Serve(HttpRequest& request) override;

private:
    void debugWindowMenu(int level);
    void errorRows();
    void historyRows();
    void storedRows(const char* file, int line);
};

// "/json/logs/debug...": the entries of the event logger from "index" on, at most 2048 of the newest.
class QVF_HTTP_JSON_Log_Debug : public QVFhttpresource {
public:
    static constexpr int kMaxEntries = 2048;
    int Serve(HttpRequest& request) override;
};

// "/Logs-...": a fresh zip archive of the log folder.
class QVF_HTTP_BINARY_Log_Download : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

// A file name the log viewer may open inside "Logs": one plain name, no folder, no "..".
bool IsPlainLogName(const std::string& name);
