#pragma once
// "Printheads History": the heads installed now, by position, and every head that was removed.
#include "network/http/qvfhttpresource.h"

class QVF_HTTP_HTML_Heads : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};
