#pragma once
// The parameter editor: its page, the parameter list, the backup name and download, and the set command.
#include "network/http/qvfhttpresource.h"

// "/parameters": the web file "parms.html".
class QVF_HTTP_HTML_Parameters : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

// "/json/parms": every named parameter, sorted by name.
class QVF_HTTP_JSON_Parameters_List : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

// "/json/backupname": the file name the browser offers for a backup download.
class QVF_HTTP_JSON_Parameters_BackupInfo : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

// "/Backup-...": a fresh backup image. It carries the user files, so it needs level 4.
class QVF_HTTP_BINARY_Parameters_Backup : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

// "/set_parm?name=value": sets one parameter and answers its JSON form.
class QVF_HTTP_CMD_Parameters_Set : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};
