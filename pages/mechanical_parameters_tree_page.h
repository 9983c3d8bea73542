#pragma once
// "MechanicalParametersTree": the machine's mechanical set-up as a tree of parameter groups (one open at a
// time), the model's bus devices as switches above "Reconnect", the position keypads attached to the
// positions it shows, the carriage speed calibration, the winder test controls, "MoveTo" of the stored
// heights, the wiper's down-position search and the roll diameter sensors' calibration.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_MechanicalParametersTree : public QVFpage {
public:
    UI_PAGE_MechanicalParametersTree() : QVFpage("MechanicalParametersTree") {}
    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    bool OnCommand(int id, bool down) override;
    bool OnUnhandledCommand(int id, bool down) override;

private:
    void declareDevices(QVFpage* target);
    void declareGroups(QVFpage* target);
    void runSpeedCalibration();
};

// The diameter sensor calibration of a "Set" button (1055, 1072, 1075, 1076) from the sensor's raw reading:
// stores the distance, re-scales the input. False (logged, nothing changed) for an unknown button or a
// reading that gives no usable scale.
bool CalibrateDiameterSensor(int buttonId);
