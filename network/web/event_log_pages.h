#pragma once
// "Event log": the production events of a time range, newest first; and "Event log settings": the event
// log's options and the table of 40 event types.
#include "network/http/qvfhttpresource.h"

class QVF_HTTP_HTML_EventLog : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_HTML_EventLog_Settings : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;

private:
    void apply(HttpRequest& request);
};
