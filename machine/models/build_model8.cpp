// The machine of model 8: Lexium 32i drives for the carriage and the belt, two Altivar 312 inverters for the
// rolls (the unwinder's also carries the operator keys, the dryer and the vacuum plate; the winder's also runs
// the wiper), and the optional pressure-unit and carriage boards, all on direct CAN.
#include <cstdint>
#include <cstdio>

#include "automation/qvfauto.h"
#include "drivers/atv312.h"
#include "drivers/lxm32.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "machine/models/device_rows.h"
#include "machine/models/model8_tasks.h"
#include "machine/plotter.h"

namespace {

constexpr int kXUnit = 11, kMediaUnit = 12, kUnwinderUnit = 14, kWinderUnit = 15;
constexpr const char* kXAddress = "ixxat_can:11";
constexpr const char* kMediaAddress = "ixxat_can:12";
constexpr const char* kUnwinderAddress = "ixxat_can:14";
constexpr const char* kWinderAddress = "ixxat_can:15";
constexpr std::int32_t kCarriageRamp = 20000;

ImageVar<std::int16_t>* raw16(AnalogInput& input) {
    return reinterpret_cast<ImageVar<std::int16_t>*>(input.RawPtr());
}
ImageVar<std::int16_t>* raw16(AnalogOutput& output) {
    return reinterpret_cast<ImageVar<std::int16_t>*>(output.RawPtr());
}

// The roll's stored winding direction; none when the parameter is not declared.
QVFparm* directionParameter(const char* key) {
    QVFparm* p = QVFparm::Find(key);
    return p != &ParmFallback ? p : nullptr;
}

void nameRelay(QVFdrv& drive, int relay, const char* name) {
    char point[16];
    std::snprintf(point, sizeof point, "Relay:%d", relay);
    drive.SetIoPointName(point, name);
}

// The unwinder's inverter, which also carries the operator keys, the dryer and the vacuum plate.
void addUnwinder(PLOTTER& m) {
    if (ATV312* u = ATV312::Create("Unwinder", kUnwinderUnit, kUnwinderAddress)) {
        m.AddDevice(u);
        m.UnwinderUnit = u;
        u->Set("ConfigFile", "DeviceConfigs/RE3-U-02.ccr", 0);
        BindInputs(*u, {
            {0, 1, &m.UnwinderRoll.SensorSwitch, "Ballerino"},
            {0, 2, &m.UnwinderRevRequest, "Jog rev button"},
            {0, 3, &m.UnwinderFwdRequest, "Jog fwd button"},
            {0, 4, &m.ThermalSwitch, "Thermal switch"},
            {0, 5, &m.MediaFwdRequest, "Media fwd button"},
            {0, 6, &m.PauseRequest, "Pause button"},
        });
        if (ParmInt("Options.EnableDryer") == 2) {
            // The heater is switched through the analog output: 0 or full scale.
            m.DryerState.Output.SetScale(0, 0, 1, 10000);
            u->BindAnalogOutput(0, 1, raw16(m.DryerState.Output), "Dryer");
        } else {
            u->BindDigitalOutput(0, 1, &m.DryerHeater);
            nameRelay(*u, 1, "Dryer");
        }
        u->BindDigitalOutput(0, 2, &m.Vacuum);
        nameRelay(*u, 2, "Vacuum plate");
        m.DryerState.Input.SetScale(0, 0, 10000, 100);
        u->BindAnalogInput(0, 1, raw16(m.DryerState.Input), "Dryer temp.");
    }
}

// The winder's inverter, which also runs the wiper and reads the water tanks.
void addWinder(PLOTTER& m) {
    if (ATV312* w = ATV312::Create("Winder+Wiper", kWinderUnit, kWinderAddress)) {
        m.AddDevice(w);
        m.WinderUnit = w;
        w->Set("ConfigFile", "DeviceConfigs/RE3-W+Wp-01.ccr", 0);
        BindInputs(*w, {
            {0, 1, &m.WinderRoll.SensorSwitch, "Ballerino"},
            {0, 2, &m.WinderRevRequest, "Jog rev button"},
            {0, 3, &m.WinderFwdRequest, "Jog fwd button"},
        });
        // The wiper motor hangs on the winder's relays: the same driver is the wiper unit.
        m.WiperUnit = QVFdrv::AddRef(&m, w);
        m.WiperAxisIndex = 0;
        BindInputs(*w, {
            {0, 4, &m.WiperHome, "Wiper down"},
            {0, 5, &m.WaterTankLow, "Water tank low"},
            {0, 6, &m.WasteTankFull, "Waste tank full"},
        });
        w->BindDigitalOutput(0, 1, &m.WiperJogRequest);
        nameRelay(*w, 1, "Wiper jog");
        w->BindDigitalOutput(0, 2, &m.WaterPump);
        nameRelay(*w, 2, "Wiper water");
        m.AddTask(WiperCycle_Task, nullptr);
    }
}

}  // namespace

void PLOTTER::BuildModel8() {
    // Every device of this model is reached by direct CAN, and it has no safety gateway.
    DirectCan = true;
    SafetyGatewayStatus = 1;
    SafetyGatewayOperational = 1;
    UnwinderRoll.RollDirection = directionParameter("NVram.UnwinderRollDirection");
    WinderRoll.RollDirection = directionParameter("NVram.WinderRollDirection");

    if (ParmInt("Devices.Enable.PMU_ISS_VZB184")) AddPmuIss(nullptr, false);
    if (ParmInt("Devices.Enable.Carriage_VZB183")) AddCarriage(true);

    if (ParmInt("Devices.Enable.Xaxis")) {
        if (LXM32* x = LXM32::CreateLXM32i("Xaxis", kXUnit, kXAddress, "EnableAnticipation")) {
            AddDevice(x);
            XAxisUnit = x;
            XAxisIndex = 0;
            x->BindStatus(0, &XImage.Position);
            x->BindAxisOutput(0, "Power", &XImage.Power);
            x->BindAxisOutput(0, "Halt", &CoversOpen);
            x->BindAxisInput(0, "Home", &XImage.HomeInput);
            x->Set("ConfigFile", "DeviceConfigs/RE3-X-01.ccr", 0);
            x->SetValues("EncoderScaling", nullptr, 1000, 8078740);
            QVFaxis& a = x->axes[0];
            a.homeAcceleration = 1800;
            a.homeDeceleration = 6000;
            a.home[0] = 150;
            a.home[1] = 350;
            a.jog[1] = 1800;
            a.jog[2] = 4000;
            a.move[1] = a.move[2] = kCarriageRamp;
            a.maxJogSpeed = 150;
            a.encoderRefreshMs = 250;
            a.option = 1;
            CarriageAccel = kCarriageRamp;
            CarriageDecel = kCarriageRamp;
        }
    }

    if (ParmInt("Devices.Enable.Yaxis")) {
        if (LXM32* y = LXM32::CreateLXM32i("Yaxis", kMediaUnit, kMediaAddress, "EnableAnticipation")) {
            AddDevice(y);
            MediaAxisUnit = y;
            MediaAxisIndex = 0;
            y->BindStatus(0, &MediaImage.Position);
            y->BindAxisOutput(0, "Power", &MediaImage.Power);
            y->BindAxisOutput(0, "Halt", &CoversOpen);
            y->Set("ConfigFile",
                   ParmInt("Motion.Belt.RE3MotorLocation") == 0 ? "DeviceConfigs/RE3-YL-01.ccr"
                                                                 : "DeviceConfigs/RE3-YR-01.ccr",
                   0);
            y->SetValues("EncoderScaling", nullptr, 1, 32768);
            y->Set("AllowAbsolutePositioningWithoutHome", nullptr, 1);
            const int range = ParmInt("Motion.Belt.MaxSpeedRange");
            QVFaxis& a = y->axes[0];
            a.jog[1] = 1800;
            a.jog[2] = 8000;
            a.move[1] = a.move[2] = 24000;
            a.minJogSpeed = range * 10 / 100;
            a.maxJogSpeed = range * 50 / 100;
            a.encoderRefreshMs = 500;
            a.option = 1;
        }
    }

    if (ParmInt("Devices.Enable.Unwinder")) addUnwinder(*this);
    if (ParmInt("Devices.Enable.Winder")) addWinder(*this);
    AddTask(DryerControl_Task, nullptr);
    if (WinderUnit && UnwinderUnit) AddTask(WinderCcs_Task, nullptr);
}
