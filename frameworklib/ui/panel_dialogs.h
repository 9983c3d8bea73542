#pragma once
// Fills the panel's hooks with the framework's own error dialog, login dialog, keyboard and list popup.

void InstallPanelDialogs();
