#pragma once
// The automation, PID, phase and process-data monitors in the browser: small pages whose script fills their
// cells every 500 ms from a JSON twin.
#include <string>

#include "network/http/qvfhttpresource.h"

struct MonitorDocument;

// What the four monitor pages share: their head, title bar and script.
class MonitorPage : public QVFhttpresource {
public:
    static constexpr const char* kHead =
        "<!DOCTYPE HTML>\r\n<html><head>\r\n<meta http-equiv='content-type' content='text/html;charset=ISO-8859-1'>"
        "\r\n<meta http-equiv='cache-control' content='no-cache'>\r\n<meta Hhttp-equiv='pragma' content='no-cache'>"
        "\r\n<script src='js/jquery-3.3.1.min.js'></script>\r\n<link href='css/hud.css' rel='stylesheet'/>\r\n";
    static constexpr const char* kPairUpdate =
        "    .done(function(data) { for (var i = 0; i < data.pair.length; ++i) $('#' + data.pair[i].id)"
        ".text(data.pair[i].val); } );\r\n";
    static constexpr const char* kBitsUpdate =
        "    .done(function(data) { for (var i = 0; i < data.bits.length; ++i) $('#' + data.bits[i].id)"
        ".html(data.bits[i].val); } );\r\n";

protected:
    void TitleBar(const std::string& titleCell);
    // The script that polls the twin; startLine names it.
    void Script(const char* update, const std::string& startLine);
    // A monitor's table from its document, then "</body>", the script and the end of the page.
    void Shell(const std::string& titleCell, const MonitorDocument& table, const std::string& startLine);
    // A twin's document; an empty one answers an empty HTML page.
    void Twin(const MonitorDocument& document);
};

class QVF_HTTP_HTML_AUTOmonitor : public MonitorPage {
public:
    int Serve(HttpRequest& request) override;
};
class QVF_HTTP_JSON_AUTOmonitorData : public MonitorPage {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_HTML_PIDmonitor : public MonitorPage {
public:
    int Serve(HttpRequest& request) override;
};
class QVF_HTTP_JSON_PIDmonitorData : public MonitorPage {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_HTML_PHASEmonitor : public MonitorPage {
public:
    int Serve(HttpRequest& request) override;
};
class QVF_HTTP_JSON_PHASEmonitorData : public MonitorPage {
public:
    int Serve(HttpRequest& request) override;
};
