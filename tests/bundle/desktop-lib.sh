# shellcheck shell=bash
# Shared by the Desktop-Mode tests: the relay test build on loopback, the
# unpacked folder as the archive lays it out (with the Deck test build),
# fixture homes, and running a desktop entry as a desktop would. Sourced
# after testlib.sh, with deck_binary, relay_binary, pc_binary, pki and plugin
# set.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

chmod 0755 "$scratch"
# The player is a normal user; under root, the player is nobody.
as_player=()
((EUID != 0)) || as_player=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
own() { ((EUID != 0)) || chown -R 65534:65534 "$@"; }

# The relay on loopback, without its limit on links per minute: every code
# here comes from one address, many within a minute.
"$relay_binary" --listen 127.0.0.1:0 --cert "$pki/server.pem" --key "$pki/server.key" \
  --link-rate 0 --db "$scratch/relay.db" >"$scratch/relay.out" 2>"$scratch/relay.log" &
relay_pid=$!
for _ in $(seq 300); do
  grep -q '^listening ' "$scratch/relay.out" 2>/dev/null && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
address=$(sed -n 's/^listening //p' "$scratch/relay.out")
[[ -n $address ]] || { cat "$scratch/relay.log" >&2; echo "the relay did not start" >&2; exit 1; }
relay_url="https://$address"

# The unpacked folder as the archive lays it out, with the Deck test build.
folder="$scratch/Ferrolt 1.0"
mkdir -p "$folder/bin" "$folder/plugin-files"
cp "$source_dir/bundle/ferrolt" "$source_dir/bundle/ferrolt-desktop" "$folder/bin/"
cp "$deck_binary" "$folder/bin/ferrolt-deck"
cp "$source_dir/bundle/setup-deck" "$source_dir/bundle/Ferrolt Setup.desktop" "$folder/"
cp "$plugin" "$folder/plugin-files/FerroltETS2.so"
echo "README" >"$folder/README"
own "$folder"

# The machine's programs without its dialogs and terminals, so that only the
# stand-ins a case puts in place are found.
system_bin="$scratch/system-bin"
mkdir -p "$system_bin"
cp -s /usr/bin/* "$system_bin/" 2>/dev/null || true
for program in kdialog zenity qdbus qdbus-qt5 qdbus6 konsole xterm gnome-terminal \
  xfce4-terminal x-terminal-emulator; do
  rm -f "$system_bin/$program"
done

# A home with one game, its own stand-ins and PC data folder; `home_name`
# names it.
new_home() {
  home="$scratch/$1/player home %h \$USER"
  fakes="$scratch/$1/fake-bin"
  pc_data="$scratch/$1/pc-data"
  mkdir -p "$fakes" "$home/.local/share/Steam/steamapps/common/Euro Truck Simulator 2/bin/linux_x64"
  printf '#!/usr/bin/env bash\necho "Failed to connect to bus: No medium found" >&2\nexit 1\n' \
    >"$fakes/systemctl"
  chmod +x "$fakes/systemctl"
  : >"$fakes/calls"
  : >"$fakes/answers"
  data="$home/.local/share/ferrolt/data"
  own "$scratch/$1"
}
# Puts stand-ins for the named programs on the home's PATH.
stand_in() {
  local program
  for program in "$@"; do ln -sf "$here/desktop-standin" "$fakes/$program"; done
}
answers() { printf '%s\n' "$@" >"$fakes/answers"; own "$fakes/answers"; }
# The player's session: the given environment on top of a plain one.
session() {
  "${as_player[@]}" env -i HOME="$home" PATH="$fakes:$system_bin" FERROLT_SERVICE_URL="$relay_url" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" STANDIN_DIR="$fakes" STANDIN_PC="$pc_binary" \
    STANDIN_PC_DATA="$pc_data" STANDIN_RELAY="$relay_url" STANDIN_CA="$pki/ca.pem" \
    STANDIN_DATA="$data" "$@"
}
# Runs a desktop entry as a desktop would: its Exec line, %k its own path.
launch() {
  local entry=$1 command=()
  shift
  mapfile -t command < <("$here/desktop-exec" "$entry" || true)
  ((${#command[@]} > 0)) || { echo "no command in $entry" >&2; return 1; }
  session "$@" "${command[@]}" </dev/null
}
deck() {
  session "$folder/bin/ferrolt" "$1"
}
member() { python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2]))' "$1" "$2"; }
calls() { cat "$fakes/calls"; }
# The text of the n-th (1-based) call of a kind ("zenity | --info", ...).
call_text() {
  grep -F -- "$1" "$fakes/calls" | sed -n "${2}p" | sed 's/.*--text=\([^|]*\).*/\1/; s/ *$//'
}
no_json_shown() { lacks "$(calls)" '{"'; }
answers_used() { [[ ! -s $fakes/answers ]]; }
