#pragma once
// The entry frame and the machine's firmware and version list, as a page and as XML or JSON.
#include "network/http/qvfhttpresource.h"

// "/": the web file "frame.html" (the menu frame and "formframe").
class QVF_HTTP_HTML_Root : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

// "/info.html": the versions table of the application.
class QVF_HTTP_HTML_MachineInfo : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

// "/xml/devices", "/json/devices": the same rows as a document.
class QVF_HTTP_XJ_DevicesVersions : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};
