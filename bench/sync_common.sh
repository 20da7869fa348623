# Shared by the sync benchmarks: a relay on loopback with the test
# certificates, and a Deck linked to a PC key made with openssl. Sourced;
# expects $build (a build folder with the test build of the Deck tool).

build=$(realpath "$build")
relay_bin=$build/tools/relay/ferrolt-relay
deck_bin=$build/deck/cli/ferrolt-deck-testnet
pki=$build/test-pki
for needed in "$relay_bin" "$deck_bin" "$pki/ca.pem"; do
  [[ -e $needed ]] || { echo "missing $needed: build the release preset first" >&2; exit 1; }
done

work=$(mktemp -d)
home=$work/home
data=$work/data
mkdir -p "$home" "$data" "$work/plugin-files"
relay_pid=
cleanup() {
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Every request comes from one address: the per-address limits are off.
"$relay_bin" --listen 127.0.0.1:0 --cert "$pki/server.pem" --key "$pki/server.key" \
  --db "$work/relay.db" --link-rate 0 --request-rate 0 --max-connections-per-address 0 >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 200); do
  grep -q '^listening ' "$work/relay.out" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/relay.out")
[[ -n $port ]] || { echo "the relay did not start" >&2; cat "$work/relay.err" >&2; exit 1; }
url=https://127.0.0.1:$port

api() {  # method path [token] [json body]
  local args=(-sS --fail-with-body --cacert "$pki/ca.pem" -X "$1")
  [[ -n ${3:-} ]] && args+=(-H "Authorization: Bearer $3")
  [[ -n ${4:-} ]] && args+=(-H "content-type: application/json" --data "$4")
  curl "${args[@]}" "$url$2"
}

openssl genpkey -algorithm X25519 -out "$work/pc.key" 2>/dev/null
pc_key=$(openssl pkey -in "$work/pc.key" -pubout -outform DER | tail -c 32 | base64 |
  tr '+/' '-_' | tr -d '=')
random_text() {  # alphabet length
  python3 -c 'import secrets, sys; print("".join(secrets.choice(sys.argv[1]) for _ in range(int(sys.argv[2]))))' "$1" "$2"
}
lookup=$(random_text 0123456789ABCDEFGHJKMNPQRSTVWXYZ 6)
poll=$(random_text ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_ 43)
api POST /v1/deck/pair "" "{\"lookup\":\"$lookup\",\"poll\":\"$poll\"}" >/dev/null
api POST /v1/pc/link "" \
  "{\"lookup\":\"$lookup\",\"pc_key\":\"$pc_key\",\"key_mac\":\"$(printf '0%.0s' $(seq 64))\"}" \
  >"$work/link.json"
api POST /v1/deck/poll "" "{\"lookup\":\"$lookup\",\"poll\":\"$poll\"}" >"$work/poll.json"
device_id=$(jq -r .device_id "$work/poll.json")
device_token=$(jq -r .device_token "$work/poll.json")
cat >"$data/config.json" <<JSON
{"device_id":$device_id,"token":"$device_token","pc_key":"$pc_key","photos_off":false}
JSON

deck_sync() {
  FERROLT_SERVICE_URL=$url "$deck_bin" sync --data "$data" --plugin-files "$work/plugin-files" \
    --home "$home"
}

seconds_now() { date +%s.%N; }
