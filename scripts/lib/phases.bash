# The phases of a long script, one line each: what runs, then how long it
# took; the full output goes to a log file, named when the phase fails.
# Sourced by scripts/test and scripts/demo:
#
#   phase_name=test phase_logs=build/logs
#   phase "building the debug tree" debug-build cmake --build --preset debug
#
# prints "test: building the debug tree ... done (2 min 05 s)" or
# "test: building the debug tree ... failed (12 s), the full log: build/logs/debug-build.log"
# and returns the command's status.

phase_name=${phase_name:-$(basename "$0")}
phase_logs=${phase_logs:-build/logs}

# Seconds as "7 s" or "3 min 05 s".
phase_elapsed() {
  local seconds=$1
  if ((seconds < 60)); then
    printf '%d s' "$seconds"
  else
    printf '%d min %02d s' $((seconds / 60)) $((seconds % 60))
  fi
}

# The log file of a phase.
phase_log() {
  printf '%s/%s.log' "$phase_logs" "$1"
}

# phase DESCRIPTION LOG_NAME COMMAND...
phase() {
  local what=$1 log
  log=$(phase_log "$2")
  shift 2
  mkdir -p "$phase_logs"
  printf '%s: %s ... ' "$phase_name" "$what"
  local start=$SECONDS status=0
  "$@" >"$log" 2>&1 </dev/null || status=$?
  phase_result "$status" $((SECONDS - start)) "$log"
  return "$status"
}

# phase_result STATUS SECONDS LOG: the end of a phase's line.
phase_result() {
  if (($1 == 0)); then
    printf 'done (%s)\n' "$(phase_elapsed "$2")"
  else
    printf 'failed (%s), the full log: %s\n' "$(phase_elapsed "$2")" "$3"
  fi
}
