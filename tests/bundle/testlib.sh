# Shared by the bundle and package tests: checks that count failures, a scratch folder
# removed at exit, and unpacking the archive. Sourced, not run.

failures=0
check() {
  local what=$1
  shift
  if "$@"; then return 0; fi
  printf 'FAIL: %s\n' "$what" >&2
  failures=$((failures + 1))
  return 0
}
contains() { [[ $1 == *"$2"* ]]; }
lacks() { [[ $1 != *"$2"* ]]; }
finish() {
  if ((failures > 0)); then
    printf '%d checks failed\n' "$failures" >&2
    exit 1
  fi
  echo "all checks passed"
}

scratch=$(mktemp -d)
cleanup() {
  local job
  for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Unpacks the archive into the scratch folder; sets `top` to its top folder.
unpack() {
  local archive=$1
  mkdir -p "$scratch/unpacked"
  tar -xzf "$archive" -C "$scratch/unpacked"
  top="$scratch/unpacked/$(basename "$archive" .tar.gz)"
}

# A Steam root in `home` with the named installations in its own library,
# each "<game folder>:<platform folder>".
fixture_home() {
  local home=$1 steam
  shift
  steam="$home/.local/share/Steam"
  mkdir -p "$steam/steamapps"
  local entry
  for entry in "$@"; do
    IFS=: read -r game platform <<<"$entry"
    mkdir -p "$steam/steamapps/common/$game/bin/$platform"
  done
}

# The machine's configured Debian mirror for bookworm.
debian_mirror() {
  local file uri
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    uri=$(awk '/^URIs:/ {uri=$2} /^Suites:.*bookworm( |$)/ && uri != "" {print uri; exit}
      /^$/ {uri=""}' "$file")
    [[ -n $uri ]] && { echo "$uri"; return; }
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    uri=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) bookworm .*/\2/p' "$file" | head -n 1)
    [[ -n $uri ]] && { echo "$uri"; return; }
  done
  echo http://deb.debian.org/debian
}
