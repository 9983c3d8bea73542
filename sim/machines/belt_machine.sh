#!/usr/bin/env bash
# A belt machine (model 12 "-minitessa" or model 13 "-zod20") against its simulated devices, for scripts/run.
# Runs inside a private network namespace (scripts/run starts it with `unshare -rn`) in the controller's data
# folder: the machine network's addresses on the loopback device, the gateway simulator of gateway 1 with every
# device of the model on its two CAN lines, gateways 4 and 5 with the external unwinder's and winder's drives,
# the QV-Link PLC of an external unit of type 3, then the controller.
#   belt_machine.sh BUILD_DIR FRAMEWORK_DATA MODEL_OPTION [controller arguments...]
set -euo pipefail
BUILD=$1
FRAMEWORK=$2
MODEL=$3
shift 3

ip link set lo up
for a in 2.1.1.1 2.1.1.4 2.1.1.5 2.1.1.54 2.1.1.55; do ip addr add "$a/32" dev lo; done

# The simulated machine's wiring: every device present, a safety controller of version 2, a QV-Unwinder behind
# gateway 4 and a QV-Link winder on Modbus, and the wiper's positions as the simulated wiper board travels (a
# count per second per speed unit, as the va4_16 machine set's: each position within a second). Written into the
# parameter files before each start, through the parameter layer, so each key stays once in its file.
WIRING=()
for d in Keypad Carriage_VZB183 PMU_ISS_VZB184 Wiper Xaxis Yaxis Unwinder MovingRoll Zaxis Washer FoldSensors SafetyPLC; do
  WIRING+=("Devices.Enable.$d=1")
done
"$BUILD/sim/machines/set_parameters" . "${WIRING[@]}" Options.EnableBeltHeater=1 Options.SafetyPLCvers=2 \
  Options.ExternalUnwinderType=2 Options.ExternalWinderType=3 \
  Motion.Wiper.StartPos=300 Motion.Wiper.EndPos=900 Motion.Wiper.DownPos=50

# What the machine's installation leaves behind, written only where a data folder has no value of its own yet,
# so that a user's later changes stay: coarse carriage and belt encoders (fewer counts for the simulated drives
# to move through on each pass and feed). The inks and the carriage's printing position are machine_network.sh's,
# as every simulated machine's.
INSTALLATION=(Motion.Carriage.EncoderResolution=600 Motion.Belt.EncoderResolution=4262.1786)
INSTALLED=()
for setting in "${INSTALLATION[@]}"; do
  key=${setting%%=*}
  grep -qs "^$key=" "${key%%.*}.par" || INSTALLED+=("$setting")
done
[ ${#INSTALLED[@]} -eq 0 ] || "$BUILD/sim/machines/set_parameters" . "${INSTALLED[@]}"

# Configuration files the builder names; the simulated devices take none of their settings.
mkdir -p DeviceConfigs
for f in YQKR8-Wp-01.ccr YQKV4-Wp-01.ccr YQKR8-X-04.ccr YQKR8-X-03.cfm YQKV4-X-05.ccr YQKV4-X-04.cfm \
         YQKR8-Y-05.ccr YQKR8-YW-03.ccr YQKV4-Y-02.ccr YQKV4-YW-01.ccr YQKR8BI-UW01.ccr YQKR8-Z-02.ccr \
         YQKV4-Z-02.ccr YQKR8-BH-01.ccr YQKR8-Ws-06.ccr Ext-UWN-01.ccr YQKR8-SM-05.ccr YQKR8-SC-03.ccr; do
  [ -f "DeviceConfigs/$f" ] || echo "# simulated device: no settings" > "DeviceConfigs/$f"
done

NODES=(0:7:impact67 0:6:m200 0:12:lxm32 0:11:lxm32 0:16:flexi_ready 0:8:vzb196 0:4:vzb224 0:10:vzb183 0:1:mkt
       0:15:vzb231 1:2:vzb238 1:14:lxm32 1:9:vzb184_pmu_air 1:12:lxm32 1:7:pressure_roll_board)
# Model 12: two carriages, a second ink supply and the dual Z axis with its tape sensors.
[ "$MODEL" = -minitessa ] && NODES+=(0:5:qva501 1:1:mkt 1:5:qva501 1:8:vzb184 1:10:vzb183)
ARGS=()
for n in "${NODES[@]}"; do ARGS+=(--model "$n"); done

# The devices run in a session of their own, so that Ctrl+C reaches the controller alone: they stop after it,
# and its shut-down still finds them. They also end with this script however it ends, killed included.
export QV_END_WITH_PARENT=1
PIDS=()
stop_devices() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_devices EXIT
# Each gateway's devices keep what they saved from one run to the next, as real drives do.
setsid "$BUILD/sim/gateway/gateway_simulator" --address 2.1.1.1 --store gateway1.sim "${ARGS[@]}" &
PIDS+=($!)
for g in 4 5; do
  setsid "$BUILD/sim/gateway/gateway_simulator" --address "2.1.1.$g" --store "gateway$g.sim" --model 0:1:lxm32 &
  PIDS+=($!)
done
setsid "$BUILD/sim/plc/sim_plc" -address=2.1.1.55 -port=502 &
PIDS+=($!)

"$BUILD/app/ORUfw64" -framework_path="$FRAMEWORK" "$MODEL" "$@" < /dev/stdin &
CONTROLLER=$!
trap 'kill -TERM "$CONTROLLER" 2>/dev/null || true' INT TERM
status=0
# A signal ends a wait early; the controller's own end is waited for.
while kill -0 "$CONTROLLER" 2>/dev/null; do
  wait "$CONTROLLER" && status=0 || status=$?
done
exit $status
