#pragma once
// "Info_PrintedJobs": the printed jobs of the job list, newest first, 24 rows at a time.
#include <vector>

#include "app/data/print_job_record.h"
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_Info_PrintedJobs : public QVFpage {
public:
    static constexpr int kRows = 24;
    static constexpr int kTitleId = 1582;  // "ID_LIST0"

    UI_PAGE_Info_PrintedJobs() : QVFpage("Info_PrintedJobs") {}
    void DeclareControls(QVFpage* target) override;
    void DrawBackground(QVFwnd* window) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The text of the job row at index from the top (scroll position included); empty beyond the oldest.
    static std::string RowText(const std::vector<PrintJobRecord>& jobs, int index);

private:
    std::vector<PrintJobRecord> jobs_;
};
