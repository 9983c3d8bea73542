#pragma once
// The process-data monitor of one field-bus device: its PDO words and named fields, cells "c<column>r<row>".
#include <cstdint>

#include "network/web/monitor_pages.h"

class QVFdrv;

// "id": a device of the automation's list; "log_level" 0 to 5 sets its PDO log level; "toggle" rx or tx flips
// its bus node's trace flags.
class QVF_HTTP_HTML_PDOmonitor : public MonitorPage {
public:
    int Serve(HttpRequest& request) override;
};
class QVF_HTTP_JSON_PDOmonitorData : public MonitorPage {
public:
    int Serve(HttpRequest& request) override;
};

// The device "id" names, or null when it names none.
QVFdrv* PdoMonitorDevice(int id);
// The data word of PDO entry code (101 to 108 receive, 111 to 118 transmit) of the device's node; 0 without one.
std::uint64_t PdoMonitorWord(const QVFdrv& device, int code);
