#pragma once
// The printer's identity and usage, the production events, the printheads history, the ink configuration and
// usage, the environment log and the waveform files, as documents of the machine's web service.
#include "network/http/qvfhttpresource.h"

class QVF_HTTP_XJ_Printer_Info : public QVFhttpresource {
public:
    QVF_HTTP_XJ_Printer_Info() { Register("/xml/info;/json/info", kHttpAnonymous, 0); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_Printer_Usage : public QVFhttpresource {
public:
    QVF_HTTP_XJ_Printer_Usage() { Register("/xml/usage;/json/usage", kHttpAnonymous, 0); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_EventsLog : public QVFhttpresource {
public:
    QVF_HTTP_XJ_EventsLog() { Register("/xml/events*;/json/events*", kHttpAnonymous, 0); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_Heads : public QVFhttpresource {
public:
    QVF_HTTP_XJ_Heads() { Register("/xml/heads;/json/heads", kHttpAnonymous, 0); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_InkConfig : public QVFhttpresource {
public:
    QVF_HTTP_XJ_InkConfig() { Register("/xml/inkconfig;/json/inkconfig", kHttpAnonymous, 0); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_InkUsage : public QVFhttpresource {
public:
    QVF_HTTP_XJ_InkUsage() { Register("/xml/inkusage;/json/inkusage", kHttpAnonymous, 0); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_Environment_Info : public QVFhttpresource {
public:
    QVF_HTTP_XJ_Environment_Info() { Register("/json/envlog*;/xml/envlog*", kHttpAnonymous, 1); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_BINARY_Environment_Data : public QVFhttpresource {
public:
    QVF_HTTP_BINARY_Environment_Data() { Register("/envlog.dat", kHttpAnonymous, 1); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_JSON_Waveform_List : public QVFhttpresource {
public:
    QVF_HTTP_JSON_Waveform_List() { Register("/json/wf_list*", kHttpAnonymous, 0); }
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_JSON_Waveform_Load : public QVFhttpresource {
public:
    QVF_HTTP_JSON_Waveform_Load() { Register("/json/wf_load*", kHttpAnonymous, 0); }
    int Serve(HttpRequest& request) override;
};
