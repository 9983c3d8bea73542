#pragma once
// "Printed job list": the print jobs of a month (or of all time), filtered by name, in pages of 500; and
// its export "PrintedJobs-<range>.csv".
#include <cstdint>
#include <string>
#include <vector>

#include "app/data/print_job_record.h"
#include "network/http/qvfhttpresource.h"

// The ranges of the list: 0 all, then the 31 calendar months from the current one backwards.
struct JobTimeRange {
    std::string name;
    std::int64_t from = 0, to = 0;  // both ends included; 0, 0 for all
};
constexpr int kJobTimeRanges = 32;
JobTimeRange JobListRange(int index, std::int64_t now);

// The indexes of the records within the range whose name holds filter (ignoring case), newest first.
std::vector<int> MatchingJobs(const std::vector<PrintJobRecord>& jobs, const JobTimeRange& range,
                              const std::string& filter);

class QVF_HTTP_HTML_PrintJob_List : public QVFhttpresource {
public:
    static constexpr int kPageRows = 500;
    int Serve(HttpRequest& request) override;

private:
    void writeCsv(const std::vector<PrintJobRecord>& jobs, const JobTimeRange& range);
};
