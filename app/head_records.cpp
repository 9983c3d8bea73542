#include "app/head_records.h"

#include "app/kvr_app.h"

HeadList InstalledHeadList;
HeadVoltages HeadVoltageValues[8][8];
ColumnInk ColumnInks[8];

void SaveHeads() {
    if (KvrApp* app = KvrApp::Instance()) app->SaveHeads();
}
