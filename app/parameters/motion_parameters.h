#pragma once
// The Motion group ("Motion.par"): carriage, carriage lamps, carriage height and belt, then winders,
// unwinders, feeder, wiper, fold sensors, pressure roll and the E+L tension; the variables its keys keep up
// to date, its rows and the six calibrated carriage speeds.
#include <cstdint>
#include <span>

#include "app/parameters/parameter_table.h"

struct MotionValues {
    double CarriageEncoderResolution = 0;  // pulses per inch
    std::int32_t CarriageMaxSpeedRange = 0;
    std::uint16_t CarriageWidth = 0;
    std::uint8_t CarriageReturnSpeed = 0;  // percent
    std::uint8_t CarriageJogSpeed = 0;     // percent
    std::int16_t CarriageForwardResetSpeed = 0;
    std::int16_t CarriageReverseResetSpeed = 0;
    std::uint16_t CarriageAccelerationRamp = 0;
    std::uint16_t CarriageDecelerationRamp = 0;
    std::int16_t CarriageAnticipation = 0;
    std::int16_t CarriageApproach = 0;
    std::int16_t CarriageMinimumThreshold = 0;
    std::int32_t CarriageCappingPosition = 0;
    std::int32_t CarriageCappingPositionZ = 0;
    std::int32_t CarriageMaintenancePosition = 0;
    std::int32_t CarriageWipingPosition = 0;
    std::int32_t CarriageWipingPositionZ = 0;
    std::int32_t CarriagePrintingPosition = 0;
    std::uint16_t CarriagePrintingWidth = 0;  // mm; above 2300 the machine is wide
    std::int32_t CarriageMinPulsesLimit = 0;
    std::int32_t CarriageMaxPulsesLimit = 0;
    std::uint8_t CarriageInkTanksHeight = 0;  // cm
    double HeightEncoderResolution = 0;
    std::int32_t HeightOffset = 0;
    double HeightOffsetMM = 0;
    std::int32_t HeightMinPulsesLimit = 0;
    std::int32_t HeightMaxPulsesLimit = 0;
    std::int32_t HeightMaxEncodersDelta = 0;
    double BeltEncoderResolution = 0;
    std::int32_t BeltMaxSpeedRange = 0;
    std::uint8_t BeltJogSpeed = 0;
    std::uint8_t BeltMaxSpeed = 0;
    std::uint8_t BeltSlowSpeed = 0;
    std::int16_t BeltApproach = 0;
    std::int16_t BeltMinimumThreshold = 0;
    std::uint16_t BeltAccelerationRamp = 0;
    std::uint16_t BeltDecelerationRamp = 0;
    std::int16_t BeltAnticipation = 0;
    std::int32_t BeltAccelerationLimiter = 0;
    std::int16_t BeltSlowTorque = 0;
    std::int16_t BeltFastTorque = 0;
    float BeltKExtraction = 0;
    std::int16_t BeltSewingSkip = 0;
    std::int16_t BeltSewingSensorDistance = 0;
    std::int32_t BeltWinderSpeed = 0;
    std::int32_t BeltUnwinderSpeed = 0;

    std::uint8_t WinderType = 0;  // 1 pneumatic
    std::int32_t WinderRangeMin = 0;
    std::int32_t WinderRangeMax = 0;
    double WinderKp = 0, WinderKi = 0, WinderKff = 0;
    std::uint8_t WinderStandstill = 0;
    double WinderWideKp = 0, WinderWideKi = 0, WinderWideKff = 0;
    double WinderBigRollKp = 0, WinderBigRollKi = 0, WinderBigRollKff = 0;
    std::int32_t WinderBigRollDiamSensDistance = 0;
    std::uint8_t UnwinderType = 0;  // 1 pneumatic
    std::int32_t UnwinderRangeMin = 0;
    std::int32_t UnwinderRangeMax = 0;
    double UnwinderKp3 = 0, UnwinderKi3 = 0, UnwinderKff3 = 0;
    std::uint8_t UnwinderStandstill = 0;
    double UnwinderWideKp = 0, UnwinderWideKi = 0, UnwinderWideKff = 0;
    double UnwinderBigRollKp = 0, UnwinderBigRollKi = 0, UnwinderBigRollKff = 0;
    std::int32_t UnwinderBigRollDiamSensDistance = 0;
    std::int32_t Unwinder1000DiamSensDistance = 0;
    std::int32_t Unwinder500DiamSensDistance = 0;
    std::int32_t ExtUnwinderTorqueTimeout = 0;
    std::int32_t ExtWinderTorqueTimeout = 0;
    double FeederKp = 0, FeederKi = 0;
    std::int32_t WiperStartPos = 0, WiperEndPos = 0, WiperDownPos = 0;
    std::int32_t WiperToStartSpeed = 0, WiperToEndSpeed = 0, WiperToDownSpeed = 0;
    std::int32_t BeltFoldSensorRes = 0;
    std::uint16_t BeltFoldSensorPauseOffset = 0;
    std::uint16_t BeltFoldSensorAbortOffset = 0;
    std::uint8_t BeltFoldSensorSensibility = 0;
    std::int32_t PressureRollMinRange = 0, PressureRollMaxRange = 0;
    std::int32_t PressureRollStartMargin = 0, PressureRollStopMargin = 0;
    double PressureRollKspeed = 0;
    std::int32_t PressureRollReturnSpeed = 0, PressureRollSlowSpeed = 0;
    std::int32_t PressureRollReturnSpeedInc = 0, PressureRollReturnSpeedDec = 0;
    double PressureRollAccDecReduction = 0;
    std::int32_t PressureRollPendulumSpeed = 0;
    std::int32_t ELTensionSetpoint = 0;
    float ELpid_kp = 0, ELpid_ki = 0;
    std::uint8_t ELWithGrip = 0;
    double ExtUnwinderpid_kp = 0, ExtUnwinderpid_ki = 0, ExtUnwinderpid_kff = 0;
    double ExtWinderpid_kp = 0, ExtWinderpid_ki = 0, ExtWinderpid_kff = 0;
};
extern MotionValues MotionParms;

// Carriage, lamps, height and belt, up to "Motion.Belt.RE3MotorLocation" ...
std::span<const ParmRow> MotionCarriageBeltRows();
// ... then winding, wiper, fold sensors, pressure roll and tension.
std::span<const ParmRow> MotionWindingRows();

// The speed calibration's table: three speeds, forward and reverse each. The objects belong to the
// application, so units rebuilt by a controller restart find the same ones.
constexpr int kCalibratedSpeeds = 6;
extern QVFparm CarriageCalibratedSpeeds[kCalibratedSpeeds];
// Sets them up as member parameters (declared at the end of the sequence).
void DeclareCalibratedSpeeds();
