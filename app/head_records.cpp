#include "app/head_records.h"

InstalledHeads InstalledHeadList;
HeadVoltages HeadVoltageValues[8][8];
ColumnInk ColumnInks[8];

namespace {
std::mutex writerMutex;
std::function<void()> headsWriter;
}  // namespace

void SetHeadsWriter(std::function<void()> writer) {
    std::lock_guard lock(writerMutex);
    headsWriter = std::move(writer);
}

void SaveHeads() {
    std::function<void()> writer;
    {
        std::lock_guard lock(writerMutex);
        writer = headsWriter;
    }
    if (writer) writer();
}
