#pragma once
// "Event log": the production events of a time range, newest first; and "Event log settings": the event
// log's options and the table of 40 event types.
#include "network/http/qvfhttpresource.h"

class QVF_HTTP_HTML_EventLog : public QVFhttpresource {
public:
    QVF_HTTP_HTML_EventLog() { Register("/eventlog*", kHttpUser, 0); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_HTML_EventLog_Settings : public QVFhttpresource {
public:
    QVF_HTTP_HTML_EventLog_Settings() { Register("/setup_eventlog*", kHttpAdmin, 0); }
    int Serve(HttpRequest& request) override;

private:
    void apply(HttpRequest& request);
};
