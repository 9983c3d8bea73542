#pragma once
// The menu frame of the machine's web pages and the status page.
#include "network/http/qvfhttpresource.h"

class QVF_HTTP_HTML_MainMenu : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

// The web file "status.html" as it is; its script polls the running job's document.
class QVF_HTTP_HTML_Printer_Status : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};
