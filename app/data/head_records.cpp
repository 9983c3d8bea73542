/*
 * Defines the printhead globals, which start without heads, voltages or inks.
 */
#include "app/data/head_records.h"

HeadList InstalledHeadList;
HeadVoltages HeadVoltageValues[8][8];
ColumnInk ColumnInks[8];
