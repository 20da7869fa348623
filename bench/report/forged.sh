#!/bin/sh
# The trip page over a month of received logs, as they came and with forged
# extreme values in one sample of every twenty ("spd":1e20, "lim":1e20,
# "drv":[1e18,...], "pos":[1e300,...], "odo":1e20, "t":9e18), run in turn
# RUNS times (default 5); prints each run's wall seconds, the medians and
# their ratio:
#   bench/report/forged.sh BUILD_DIR [RUNS]
# BUILD_DIR is a release build (build/release), which also holds the replay
# tool and the plugin that make the logs.
set -eu
build=$1 runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/month_of_logs.sh" "$build" "$work/plain" 30 10
mkdir -p "$work/forged/native"
for day in "$work"/plain/native/*.jsonl; do
  awk '
    index($0, "\"type\":\"sample\"") {
      n++
      k = n % 20
      if (k == 0) sub(/"spd":[^,]*/, "\"spd\":1e20")
      else if (k == 3) sub(/"lim":[^,]*/, "\"lim\":1e20")
      else if (k == 6) sub(/"drv":\[[^,]*/, "\"drv\":[1e18")
      else if (k == 9) sub(/"pos":\[[^,]*/, "\"pos\":[1e300")
      else if (k == 12) sub(/"odo":[^,]*/, "\"odo\":1e20")
      else if (k == 15) sub(/"t":[0-9]*/, "\"t\":9000000000000000000")
    }
    { print }' "$day" >"$work/forged/native/$(basename "$day")"
done
seconds() {
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
i=0
while [ "$i" -lt "$runs" ]; do
  seconds "$build/tools/pc/ferrolt-pc" report "$work/plain" --out "$work/plain.html" >>"$work/plain.times"
  seconds "$build/tools/pc/ferrolt-pc" report "$work/forged" --out "$work/forged.html" >>"$work/forged.times"
  i=$((i + 1))
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
plain=$(median "$work/plain.times") forged=$(median "$work/forged.times")
echo "as received: $(tr '\n' ' ' <"$work/plain.times")median $plain s"
echo "forged:      $(tr '\n' ' ' <"$work/forged.times")median $forged s"
echo "ratio forged/received: $(echo "scale=3; $forged / $plain" | bc)"
echo "pages: $(wc -c <"$work/plain.html") and $(wc -c <"$work/forged.html") bytes"
