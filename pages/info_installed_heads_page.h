#pragma once
// "Info_Installed_Heads": the head at each layout position, then the heads replaced, 34 rows at a time.
#include <string>
#include <vector>

#include "frameworklib/ui/qvfpage.h"
#include "pages/info_list_rows.h"

struct HeadList;
struct HeadRecord;

struct InfoListRow {
    static constexpr std::size_t kTextMax = 125;
    InfoRowKind kind = InfoRowKind::Plain;
    InfoShading shading = InfoShading::Light;
    std::string text;
};

class UI_PAGE_Info_Installed_Heads : public QVFpage {
public:
    static constexpr int kRows = 35;
    static constexpr int kVisible = 34;

    UI_PAGE_Info_Installed_Heads() : QVFpage("Info_Installed_Heads") {}
    void DeclareControls(QVFpage* target) override;
    void DrawBackground(QVFwnd* window) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The rows of the list (colours x rows positions); marks the heads found at a position installed.
    static std::vector<InfoListRow> BuildRows(HeadList& heads, int colours, int rows);
    // The ink a replaced head used: its waveform code up to the last '#', then " - colour" for a colour code
    // 0 to 24 after it.
    static std::string UsedInk(const HeadRecord& record);

    const std::vector<InfoListRow>& Rows() const { return rows_; }

private:
    std::vector<InfoListRow> rows_;
};
