#!/usr/bin/env bash
# The inside of scripts/run's private network namespace (started with `unshare -rnm`): loopback up, a /dev/shm of
# its own, bridges from the host's Unix sockets to the controller's ports, the simulated devices of the model and
# the controller, which finds the printhead-controller simulator "Dravmaster" in its data folder.
#   machine_network.sh ROOT BUILD DATA_DIR BRIDGES MODEL_OPTION SIMULATOR(0|1) [controller arguments...]
# The belt machines (-minitessa, model code 12; -zod20, model code 13) run sim/machines/belt_machine.sh; -va4_16,
# -va4evo17 and -va3vaz (model codes 10, 11 and 14, built alike) run the machine set "va4_16" behind the gateway
# simulator at 2.1.1.1, or on the user-space CAN bus "can0" with -usb2can; -re3 (model code 8) runs the machine set
# "re3" on "can0"; the older machines their motion PLC (node 103) and ink-supply PLC (node 104) there.
set -euo pipefail
ROOT=$1 BUILD=$2 DATA_DIR=$3 BRIDGES=$4 MODEL=$5 SIMULATOR=$6
shift 6
ARGS=("$@")
FRAMEWORK=$ROOT/frameworklib/data

ip link set lo up
# Shared-memory sections between the controller and its simulators stay in here and vanish with the run.
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
# The user-space CAN bus of this run alone.
export QV_CANBUS_DIR=$BRIDGES/canbus
mkdir -p "$QV_CANBUS_DIR"
# The device programs started below end with the script that started them, however it ends.
export QV_END_WITH_PARENT=1

PIDS=()
CONTROLLER=
stop_all() {
  [ -z "$CONTROLLER" ] || kill -TERM "$CONTROLLER" 2>/dev/null || true
  for p in ${PIDS[@]+"${PIDS[@]}"}; do kill "$p" 2>/dev/null || true; done
  for p in ${PIDS[@]+"${PIDS[@]}"}; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT

for port in 80 9100 9101 9102 9201; do
  setsid socat "UNIX-LISTEN:$BRIDGES/$port,fork,unlink-early" "TCP:127.0.0.1:$port" 2>/dev/null &
  PIDS+=($!)
done

cd "$DATA_DIR"
# The translation table is read from the working folder; keep a changed copy.
[ -f Languages.csv ] || cp "$FRAMEWORK/Languages.csv" .
# The CANopen master libraries and the printhead-controller program are taken from the working folder.
for lib in "$BUILD"/platform/canopen_master/*.so; do if [ -e "$lib" ]; then ln -sf "$lib" .; fi; done
ln -sf "$BUILD/app/Dravmaster" Dravmaster

# Runs a command until it ends, passing a stop signal on to it; returns its exit code.
supervise() {
  "$@" < /dev/stdin &
  CONTROLLER=$!
  trap 'kill -TERM "$CONTROLLER" 2>/dev/null || true' INT TERM
  local status=0
  while kill -0 "$CONTROLLER" 2>/dev/null; do
    wait "$CONTROLLER" && status=0 || status=$?
  done
  CONTROLLER=
  return $status
}
controller() { supervise "$BUILD/app/ORUfw64" -framework_path="$FRAMEWORK" "$@"; }

# What every simulated machine's installation leaves behind, written only where the data folder has no value of
# its own yet, so that a user's later changes stay: an ink on the four colours of a CMYK job (black, cyan,
# magenta, yellow; without inks no colour can be cleaned and nothing prints) with its ink loading on, as a filled
# machine has it (the operator selects those colours for a cleaning), and the carriage's printing position (mm)
# beyond the carriage's ramp (the default 0 puts every job's start below the axis' limit).
install() {
  local wanted=() setting key
  for setting in "$@"; do
    key=${setting%%=*}
    grep -qs "^$key=" "${key%%.*}.par" || wanted+=("$setting")
  done
  [ ${#wanted[@]} -eq 0 ] || "$BUILD/sim/machines/set_parameters" . "${wanted[@]}"
}
INSTALLATION=(Motion.Carriage.PrintingPosition=200)
c=1
for index in 1 8 11 6; do
  INSTALLATION+=("InkSet.Color$c.InkWaveform=Simulated ink" "InkSet.Color$c.ColorIndex=$index"
                 "InkSupply.Color$c.DisableInkLoading=0")
  c=$((c + 1))
done

status=0
if [ "$SIMULATOR" = 1 ]; then
  controller -simulator ${ARGS[@]+"${ARGS[@]}"} || status=$?
  exit $status
fi

install "${INSTALLATION[@]}"
case "$MODEL" in
  -minitessa|-zod20)
    supervise bash "$ROOT/sim/machines/belt_machine.sh" "$BUILD" "$FRAMEWORK" "$MODEL" ${ARGS[@]+"${ARGS[@]}"} ||
      status=$?
    exit $status ;;
esac

# The simulated machine's wiring, written through the parameter layer before each start (each key once): the
# declared defaults build no bus device and assume an unmanaged external unwinder and infrared lamps, which no
# simulation has.
MACHINE_SET=
case "$MODEL" in
  -va4_16|-va4evo17|-va3vaz) MACHINE_SET=va4_16 ;;
  -re3) MACHINE_SET=re3 ;;
esac
if [ -n "$MACHINE_SET" ]; then
  WIRING=(--machine "$MACHINE_SET")  # the machine set's own wiring
else
  WIRING=(Options.ExternalUnwinderType=0 Options.EnableIRlamps=0)
fi
"$BUILD/sim/machines/set_parameters" . "${WIRING[@]}"

# The rolls of a simulated machine with media loaded: the winding directions its installation learnt with the
# roll keys, as the simulated rolls turn (a machine that does not know them takes no job until its keys have
# jogged each roll).
case "$MACHINE_SET" in
  va4_16) install NVram.UnwinderRollDirection=1 NVram.WinderRollDirection=-1 ;;
  re3) install NVram.UnwinderRollDirection=-1 NVram.WinderRollDirection=1 ;;
esac

if [ "$MACHINE_SET" = re3 ]; then
  # Model 8 addresses its nodes on the CAN bus directly; the simulated drives' configuration files go with it (a
  # changed copy in DeviceConfigs/ is kept). Its own session: Ctrl+C reaches the controller first.
  mkdir -p DeviceConfigs
  cp -n "$ROOT"/sim/devices/configs/*.ccr DeviceConfigs/
  setsid "$BUILD/sim/machines/machine_node" --bus can0 --machine re3 &
  PIDS+=($!)
  controller "$MODEL" ${ARGS[@]+"${ARGS[@]}"} || status=$?
  exit $status
fi

if [ -n "$MACHINE_SET" ]; then
  USB2CAN=0
  for a in ${ARGS[@]+"${ARGS[@]}"}; do [ "$a" = -usb2can ] && USB2CAN=1; done
  # Their own session: Ctrl+C reaches the controller first, the devices are stopped after it.
  if [ "$USB2CAN" = 1 ]; then
    setsid "$BUILD/sim/machines/machine_node" --bus can0 --machine "$MACHINE_SET" &
  else
    ip addr add 2.1.1.1/32 dev lo
    setsid "$BUILD/sim/gateway/gateway_simulator" --machine "$MACHINE_SET" &
  fi
  PIDS+=($!)
  controller "$MODEL" ${ARGS[@]+"${ARGS[@]}"} || status=$?
  exit $status
fi

# Model codes 0 to 2 have a capping device on the motion PLC; the others cap by the carriage height.
MOTION=legacy_motion_plc_z_capping
case "$MODEL" in -yqk|-vu6|-zod2) MOTION=legacy_motion_plc ;; esac
for dev in "103 $MOTION" "104 legacy_ink_supply_plc"; do
  set -- $dev
  setsid "$BUILD/sim/devices/device_node" --bus can0 --node "$1" --model "$2" &
  PIDS+=($!)
done
controller "$MODEL" ${ARGS[@]+"${ARGS[@]}"} || status=$?
exit $status
