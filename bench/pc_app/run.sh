#!/bin/sh
# The app's drive list over a year of received logs (365 days of one
# two-hour drive each, replayed into the built plugin) against the trip page
# made from the same folder, and the app at rest:
#   bench/pc_app/run.sh BUILD_DIR [REQUESTS]
# BUILD_DIR is a release build (build/release) with ferrolt-pc, the replay
# tool and the plugin. Prints the report's median seconds, the p50 and p95
# of GET /api/drives for the first page and for a page deep in the year
# (REQUESTS each, default 200), the first list (the index built from the
# logs), one drive's view, and the app's resident memory and CPU time over
# a minute idle.
set -eu
build=$1 requests=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A year of days, each its own copy of one two-hour drive.
"$here/../report/long_drive.sh" 2 >"$work/two_hours.drive"
HOME="$work/home" "$build/tests/plugin/ferrolt-replay-drive" "$work/two_hours.drive" \
  "$build/plugin/FerroltETS2.so" >/dev/null
mkdir -p "$work/out/native"
day=0
while [ "$day" -lt 365 ]; do
  name=FerroltETS2-$(date -u -d "2026-01-01 + $day days" +%Y%m%d).jsonl
  cp "$work"/home/.local/share/Ferrolt/logs/FerroltETS2-*.jsonl "$work/out/native/$name"
  day=$((day + 1))
done
echo "logs: $(ls "$work/out/native" | wc -l) files, $(du -sm "$work/out/native" | cut -f1) MiB"

seconds() {
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
percentile() { sort -n "$1" | awk -v p="$2" '{ v[NR] = $1 } END { i = int(NR * p + 0.999); if (i < 1) i = 1; print v[i] }'; }

for run in 1 2 3; do
  seconds "$build/tools/pc/ferrolt-pc" report "$work/out" --out "$work/page.html" >>"$work/report.times"
done
report_s=$(median "$work/report.times")
echo "ferrolt-pc report: $(tr '\n' ' ' <"$work/report.times")median $report_s s"

# The app, on a data folder of its own; its address from its one line.
"$build/tools/pc/ferrolt-pc" app --data "$work/data" --out "$work/out" \
  --relay https://127.0.0.1:9 --no-browser >"$work/line" &
app_pid=$!
while ! grep -q '^app listening' "$work/line" 2>/dev/null; do sleep 0.05; done
address=$(sed 's/^app listening //' "$work/line")
origin=${address%%/#*}
secret=${address##*#}
curl -s -c "$work/jar" -H "Origin: $origin" -H 'Content-Type: application/json' \
  -d "{\"secret\":\"$secret\"}" "$origin/api/session" >/dev/null

timed() { curl -s -o "$work/answer" -b "$work/jar" -w '%{time_total}\n' "$origin$1"; }
echo "first list (index built from the logs): $(timed /api/drives) s"
echo "first list again (index read): $(timed /api/drives) s"

# The cursor of a page in the middle of the year.
cursor=
for step in 1 2 3; do
  timed "/api/drives?limit=60${cursor:+&before=$cursor}" >/dev/null
  cursor=$(sed 's/.*"next":"\([^"]*\)".*/\1/' "$work/answer")
done
i=0
while [ "$i" -lt "$requests" ]; do
  timed /api/drives >>"$work/first.times"
  timed "/api/drives?before=$cursor" >>"$work/deep.times"
  i=$((i + 1))
done
first_p95=$(percentile "$work/first.times" 0.95)
deep_p95=$(percentile "$work/deep.times" 0.95)
echo "GET /api/drives first page: p50 $(percentile "$work/first.times" 0.5) s, p95 $first_p95 s"
echo "GET /api/drives deep page:  p50 $(percentile "$work/deep.times" 0.5) s, p95 $deep_p95 s"
echo "bound (report / 50): $(echo "$report_s / 50" | bc -l | cut -c1-8) s;" \
  "first page $(echo "$first_p95 * 50 <= $report_s" | bc | sed 's/1/within/;s/0/OVER/')," \
  "deep page $(echo "$deep_p95 * 50 <= $report_s" | bc | sed 's/1/within/;s/0/OVER/')"
id=$(sed 's/.*"drives":\[{[^}]*"id":"\([^"]*\)".*/\1/' "$work/answer")
echo "one drive's view: $(timed "/api/drives/$id") s, $(wc -c <"$work/answer") bytes"

# At rest: resident memory, and CPU time (user + system ticks) over a minute.
ticks() { awk '{ print $14 + $15 }' "/proc/$app_pid/stat"; }
sleep 5
before=$(ticks)
sleep 60
after=$(ticks)
echo "at rest: $(awk '/VmRSS/ { print $2 / 1024 " MiB resident" }' "/proc/$app_pid/status")," \
  "$((after - before)) ticks of CPU ($(getconf CLK_TCK) a second) over 60 s idle"
