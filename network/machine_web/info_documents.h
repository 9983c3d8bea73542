#pragma once
// The printer's identity and usage, the production events, the printheads history, the ink configuration and
// usage, the environment log and the waveform files, as documents of the machine's web service.
#include "network/http/qvfhttpresource.h"

class QVF_HTTP_XJ_Printer_Info : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_Printer_Usage : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_EventsLog : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_Heads : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_InkConfig : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_InkUsage : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_Environment_Info : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_BINARY_Environment_Data : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_JSON_Waveform_List : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_JSON_Waveform_Load : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};
