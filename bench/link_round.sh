#!/usr/bin/env bash
# One link round over loopback TLS, as whole processes: ferrolt-deck-testnet
# running pair-start then pair-poll, against curl making the same two
# requests to the same relay.
#
#   bench/link_round.sh BUILD_DIR [RUNS]
#   bench/link_round.sh BUILD_DIR --runner 'TIMER ... {deck} ... {curl} ...'
#
# The relay (BUILD_DIR/tools/relay/ferrolt-relay) is started on a free port
# with the test certificates of BUILD_DIR/test-pki and stopped at the end.
# Without --runner both rounds run RUNS times (default 20), alternating, and
# the total wall time of each is printed; with --runner the command is run
# with {deck} and {curl} replaced by the two round programs.
set -euo pipefail
build=$(cd "${1:?usage: link_round.sh BUILD_DIR [RUNS | --runner CMD]}" && pwd)
shift
runs=20
runner=
if [[ ${1:-} == --runner ]]; then
  runner=${2:?--runner needs a command}
elif [[ -n ${1:-} ]]; then
  runs=$1
fi

pki=$build/test-pki
deck=$build/deck/cli/ferrolt-deck-testnet
relay_bin=$build/tools/relay/ferrolt-relay
work=$(mktemp -d)
relay_pid=
cleanup() {
  if [[ -n $relay_pid ]]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Every request comes from one address: the per-address limits are off.
"$relay_bin" --listen 127.0.0.1:0 --cert "$pki/server.pem" --key "$pki/server.key" \
  --db "$work/relay.db" --link-rate 0 --request-rate 0 --max-connections-per-address 0 </dev/null >"$work/relay-out" 2>/dev/null &
relay_pid=$!
for ((wait = 0; wait < 200; wait++)); do
  [[ -s $work/relay-out ]] && break
  sleep 0.05
done
read -r word address <"$work/relay-out" || true
[[ ${word:-} == listening ]] || { echo "the relay did not start" >&2; exit 1; }
url=https://$address

# Each round works in a fresh data folder of its own process id; the curl
# round builds a lookup from its process id the same way, without extra
# processes, so both rounds are one shell and two programs.
cat >"$work/deck-round" <<ROUND
#!/bin/sh
d=$work/deck-\$\$
export FERROLT_SERVICE_URL=$url
$deck pair-start --data \$d --plugin-files \$d --home \$d >/dev/null
$deck pair-poll --data \$d --plugin-files \$d --home \$d >/dev/null
ROUND
cat >"$work/curl-round" <<ROUND
#!/bin/sh
lookup=\$(printf '%06d' \$((\$\$ % 1000000)))
body="{\"lookup\":\"\$lookup\",\"poll\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}"
curl -sS -o /dev/null --cacert $pki/ca.pem -A Ferrolt-Deck/0.54.1 \
  -H 'content-type: application/json; charset=utf-8' --data-binary "\$body" $url/v1/deck/pair
curl -sS -o /dev/null --cacert $pki/ca.pem -A Ferrolt-Deck/0.54.1 \
  -H 'content-type: application/json; charset=utf-8' --data-binary "\$body" $url/v1/deck/poll
ROUND
chmod +x "$work/deck-round" "$work/curl-round"

if [[ -n $runner ]]; then
  command=${runner//\{deck\}/$work/deck-round}
  command=${command//\{curl\}/$work/curl-round}
  eval "$command"
  exit
fi

now_ns() { date +%s%N; }
deck_ns=0
curl_ns=0
for ((i = 0; i < runs; i++)); do
  start=$(now_ns); "$work/deck-round"; deck_ns=$((deck_ns + $(now_ns) - start))
  start=$(now_ns); "$work/curl-round"; curl_ns=$((curl_ns + $(now_ns) - start))
done
echo "runs: $runs"
echo "ferrolt-deck round: $((deck_ns / runs / 1000)) us on average"
echo "curl round:         $((curl_ns / runs / 1000)) us on average"
awk -v a="$deck_ns" -v b="$curl_ns" 'BEGIN { printf "ratio deck/curl: %.2f\n", a / b }'
