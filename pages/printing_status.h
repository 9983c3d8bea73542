#pragma once
// What the two printing pages share: the status line by job state, the process-wide update counter the
// cleaning and spitting texts alternate on, and the rows of the status, job and meters lines.
#include <cstdint>

class QVFpage;
class QVFwidget;

// Counts the updates with tick true of both printing pages (the cleaning text blinks on it).
extern std::int64_t PrintingPageUpdates;

// The percentage of the job printed: printed x 100 / total in 64 bits (no upper cap); none for a total of 0.
bool PrintedPercent(std::int64_t printed, std::int64_t total, std::int64_t& percent);

// The status line by job state; the remote page also shows cleaning and spitting, the test-print page does not.
void ShowPrintingStatus(QVFwidget* status, bool remotePage);

// The status line's row: compact while the dryer panel is shown, at y the full one otherwise.
void AddPrintingStatusRow(QVFpage* target, bool dryerPanel, double y);
