#pragma once
// "/errors": every registered error with its translated text.
#include "network/http/qvfhttpresource.h"

class QVF_HTTP_DUMP_RegisteredErrorsList : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};
