#pragma once
// "Printer info": the printer's identity, usage and versions, and "/info_set?" that edits its name
// (level 3) and its manufacturing and order numbers (level 4).
#include "network/http/qvfhttpresource.h"

class QVF_HTTP_HTML_Printer_Info : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;

private:
    // Applies the arguments of "/info_set?"; false when the request's level is too low. A refused value
    // leaves its text in refused.
    bool applySettings(HttpRequest& request, std::string& refused);
};
