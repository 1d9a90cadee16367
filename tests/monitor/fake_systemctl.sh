#!/bin/sh
# Stands in for systemctl in the monitor's tests: systemd does not run on
# the test machines. It keeps the state of each unit in files below
# $FAKE_SYSTEMCTL_STATE and reads unit files from $OSTREL_UNIT_DIR, as
# systemd reads /etc/systemd/system:
#
#   loaded/<unit>   the unit file was there at the last daemon-reload
#   enabled/<unit>  the unit is enabled
#   active/<unit>   its ActiveState ("inactive" when absent); a test may
#                   write any state into it, "activating" say
#   status/<unit>   its StatusText
#   down            while present, the service manager cannot be reached
#   calls           every call, one line each
set -u
state=${FAKE_SYSTEMCTL_STATE:?}
units=${OSTREL_UNIT_DIR:?}
echo "$*" >> "$state/calls"
if [ -e "$state/down" ]; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  exit 1
fi
mkdir -p "$state/loaded" "$state/enabled" "$state/active" "$state/status"

command=""
now=""
signal=""
unit=""
while [ $# -gt 0 ]; do
  case "$1" in
    --now) now=1 ;;
    -p|--property) shift ;;
    -s|--signal) shift; signal=$1 ;;
    -*) ;;
    *)
      if [ -z "$command" ]; then command=$1; else unit=$1; fi ;;
  esac
  shift
done
case "$unit" in
  "" | *.*) ;;
  *) unit="$unit.service" ;;
esac

loaded() { [ -e "$state/loaded/$unit" ]; }
active_state() { if [ -e "$state/active/$unit" ]; then cat "$state/active/$unit"; else echo inactive; fi; }
require_loaded() {
  if ! loaded; then
    echo "Unit $unit not found." >&2
    exit 5
  fi
}

case "$command" in
  daemon-reload)
    rm -f "$state"/loaded/*
    for file in "$units"/*.service; do
      [ -e "$file" ] && : > "$state/loaded/$(basename "$file")"
    done
    ;;
  show)
    if [ -z "$unit" ]; then
      echo "Version=fake"
      exit 0
    fi
    if loaded; then echo "LoadState=loaded"; else echo "LoadState=not-found"; fi
    echo "ActiveState=$(active_state)"
    echo "SubState=$(active_state)"
    echo "StatusText=$(cat "$state/status/$unit" 2>/dev/null)"
    ;;
  start)
    require_loaded
    echo active > "$state/active/$unit"
    ;;
  stop)
    require_loaded
    echo inactive > "$state/active/$unit"
    : > "$state/status/$unit"
    ;;
  enable)
    require_loaded
    : > "$state/enabled/$unit"
    [ -n "$now" ] && echo active > "$state/active/$unit"
    ;;
  disable)
    if [ ! -e "$units/$unit" ]; then
      echo "Failed to disable unit: Unit file $unit does not exist." >&2
      exit 1
    fi
    rm -f "$state/enabled/$unit"
    [ -n "$now" ] && echo inactive > "$state/active/$unit"
    ;;
  kill)
    require_loaded
    [ "$(active_state)" = active ] || { echo "Failed to kill unit $unit: not running" >&2; exit 1; }
    case "$signal" in
      SIGUSR1) echo Paused > "$state/status/$unit" ;;
      SIGUSR2) echo Running > "$state/status/$unit" ;;
    esac
    ;;
  *)
    echo "Unknown command verb $command." >&2
    exit 1
    ;;
esac
exit 0
