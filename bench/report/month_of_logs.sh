#!/bin/sh
# Makes OUTDIR in the received layout with DAYS (default 30) day files of one
# long drive each, replayed into the built plugin:
#   month_of_logs.sh BUILD_DIR OUTDIR [DAYS] [HOURS]
set -eu
build=$1 outdir=$2 days=${3:-30} hours=${4:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/long_drive.sh" "$hours" >"$work/long.drive"
HOME="$work/home" "$build/tests/plugin/ferrolt-replay-drive" "$work/long.drive" \
  "$build/plugin/FerroltETS2.so" >/dev/null
mkdir -p "$outdir/native"
day=1
while [ "$day" -le "$days" ]; do
  cp "$work"/home/.local/share/Ferrolt/logs/FerroltETS2-*.jsonl \
    "$outdir/native/FerroltETS2-202611$(printf %02d "$day").jsonl"
  day=$((day + 1))
done
