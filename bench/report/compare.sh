#!/bin/sh
# The trip page over a month of received logs against jq reading the same
# files once, run in turn RUNS times (default 5); prints each run's wall
# seconds and the medians:
#   bench/report/compare.sh BUILD_DIR [RUNS]
# BUILD_DIR is a release build (build/release), which also holds the replay
# tool and the plugin that make the logs.
set -eu
build=$1 runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/month_of_logs.sh" "$build" "$work/out" 30 10
seconds() {
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
i=0
while [ "$i" -lt "$runs" ]; do
  seconds "$build/tools/pc/ferrolt-pc" report "$work/out" --out "$work/page.html" >>"$work/report.times"
  seconds sh -c "jq -c . \"$work\"/out/native/*.jsonl" >>"$work/jq.times"
  i=$((i + 1))
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "report: $(tr '\n' ' ' <"$work/report.times")median $(median "$work/report.times") s"
echo "jq -c:  $(tr '\n' ' ' <"$work/jq.times")median $(median "$work/jq.times") s"
echo "page: $(wc -c <"$work/page.html") bytes for $(ls "$work/out/native" | wc -l) drives"
