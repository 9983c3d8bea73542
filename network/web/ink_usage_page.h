#pragma once
// "Ink Usage": the inks loaded on the channels and the inks unloaded, with their cleanings and the ink
// used; "/inkusage_setpn?" sets a channel's ink part number.
#include "network/http/qvfhttpresource.h"

class QVF_HTTP_HTML_InkUsage : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};
