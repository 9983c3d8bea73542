#pragma once
// The media path of a belt machine with built-in roll drives (model codes 10, 11 and 14) between its device
// models: the unwinder releases media into its dancer loop, the belt draws it out and feeds the winder's loop,
// the winder takes it up. Each loop's length is its dancer's position, which the I/O station reads as a
// standard dancer on its analog module (slot 2, channel 1 the unwinder, 2 the winder; 0 to 500 over the raw
// span). The station's digital inputs (slot 1) carry the operator keys, the emergency, "Phases OK" and
// "IR lamps OK".
//
// The drives' speeds are taken as motor revolutions per minute; a roll's media speed is its motor speed
// through its gear on its diameter. A roll whose forward turn releases media has sense +1, one that takes it
// up -1. Fault switches: the unwinder runs out of media (its dancer drops to the bottom), the phases or the
// IR lamps fail, the emergency is pressed.
#include <cstdint>
#include <memory>
#include <mutex>

namespace qv::sim {

class Cia402Drive;
class Vzb112Model;

class RollMechanics {
public:
    struct Geometry {
        double beltGearRatio = 16, beltRollerDiameter = 110;  // the narrow machine's belt drive
        double unwinderGearRatio = 40, winderGearRatio = 30;
        double unwinderDiameter = 200, winderDiameter = 150;  // mm
        int unwinderSense = 1, winderSense = -1;
        double loopTravel = 600;  // mm of media between a dancer's top and bottom
        // Dancer readings (engineering units of a standard dancer) at the top and at the bottom.
        double sensorAtTop = 10, sensorAtBottom = 230;
    };
    // Digital inputs of the station's slot 1.
    enum Input { MediaFwdKey = 1, PauseKey = 2, UnwinderFwdKey = 3, UnwinderRevKey = 4, WinderFwdKey = 5,
                 WinderRevKey = 6, RestoreHaltKey = 7, HaltKey = 8, FanThermalSwitch = 9, HeaterThermalSwitch = 10,
                 Emergency = 14, PhasesOk = 15, IrLampsOk = 16 };

    RollMechanics(std::shared_ptr<Vzb112Model> io, std::shared_ptr<Cia402Drive> belt,
                  std::shared_ptr<Cia402Drive> unwinder, std::shared_ptr<Cia402Drive> winder);
    RollMechanics(std::shared_ptr<Vzb112Model> io, std::shared_ptr<Cia402Drive> belt,
                  std::shared_ptr<Cia402Drive> unwinder, std::shared_ptr<Cia402Drive> winder, Geometry geometry);

    void step(std::int64_t nowUs);

    // Loop lengths as a share of the dancer's travel: 0 dancer at its top (no loop), 1 at its bottom.
    double unwinderLoop() const;
    double winderLoop() const;
    void setLoops(double unwinder, double winder);
    // The dancers' readings as the station reports them (engineering units).
    double unwinderSensor() const;
    double winderSensor() const;
    // Media that went through the belt since the start, mm.
    double beltTravel() const;

    void setInput(Input input, bool on);
    void runOutOfMedia(bool out);
    const Geometry& geometry() const { return geometry_; }

private:
    double sensorOf(double loop) const;
    void publish();

    std::shared_ptr<Vzb112Model> io_;
    std::shared_ptr<Cia402Drive> belt_, unwinder_, winder_;
    Geometry geometry_;
    mutable std::mutex mutex_;
    std::int64_t last_ = -1;
    double unwinderLoop_ = 0.5, winderLoop_ = 0.5;
    double beltTravel_ = 0;
    bool outOfMedia_ = false;
    std::uint16_t inputs_ = 1u << (PhasesOk - 1) | 1u << (IrLampsOk - 1);
};

}  // namespace qv::sim
