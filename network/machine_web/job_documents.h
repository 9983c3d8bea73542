#pragma once
// The job documents (one job, the job list, the running job's details), the status document and the three
// job commands of the machine's web service.
#include <cstdint>

#include "network/http/qvfhttpresource.h"
#include "network/machine_web/machine_data.h"

// Writes one "QVjobinfo" element for record into doc's current document; endTime 0 leaves "EndTime" out.
void WriteJobInfo(QVFhttpresource& doc, const PrintJobRecord& record, std::int64_t endTime);

// "in progress...", "completed", ... by the record's status; "" outside the table.
const char* JobStatusName(int status);
// "Uni", "Bidi", "VuzurUviz"; "" outside.
const char* DirectionName(int direction);
// "application/xml" when the path names xml, else "application/json".
const char* DocumentType(const HttpRequest& request);

class QVF_HTTP_CMD_AbortJob : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_CMD_PauseJob : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_CMD_PowerOff : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_JSON_PrintJob_Details : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;

private:
    void writeInks(const PrintJobRecord& record);
    void writeEvents(const PrintJobRecord& record);
};

class QVF_HTTP_XJ_JobDetails : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_JobList : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};

class QVF_HTTP_XJ_Status : public QVFhttpresource {
public:
    int Serve(HttpRequest& request) override;
};
