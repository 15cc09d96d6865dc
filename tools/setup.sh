#!/usr/bin/env bash
# Installs the Debian packages the project needs with apt-get (through sudo unless run as root);
# packages already present are left alone.
#   tools/setup.sh          everything: to build, to test (also against a real cluster built from
#                           Debian's source of Kubernetes, for which apt is given the source entries
#                           of the Debian mirrors it uses when it has none) and to run the demo
#   tools/setup.sh --demo   only what tools/demo.sh needs: to build the plugin and run the
#                           simulated cluster
set -euo pipefail
DEMO_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-system-dev libboost-thread-dev libboost-filesystem-dev libboost-program-options-dev
  libboost-regex-dev libboost-date-time-dev libboost-iostreams-dev
  libwebsocketpp-dev libssl-dev nlohmann-json3-dev zlib1g-dev uuid-dev
  openssl ca-certificates python3-aiohttp python3-kubernetes python3-yaml
)
PACKAGES=(
  "${DEMO_PACKAGES[@]}" clang libclang-rt-14-dev libboost-all-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  procps lsof libfaketime strace
  dash bash busybox mksh util-linux mount
  python3-pytest python3-pytest-rerunfailures python3-pytest-xdist python3-websocket
  golang-go etcd-server dpkg-dev
)
DEMO=0
case "${1:-}" in
  "") ;;
  --demo) DEMO=1; PACKAGES=("${DEMO_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# The real test cluster is built from Debian's own source package of Kubernetes: give apt the
# source entries of the Debian mirror it already uses.
if [ "$DEMO" = 0 ] && ! apt-cache showsrc kubernetes 2>/dev/null | grep -q '^Version:'; then
  new=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Each deb822 stanza of a Debian mirror again, with Types "deb-src".
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*debian/ && !/deb-src/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
  done > "$new"
  [ -s "$new" ] && $SUDO install -m 0644 "$new" /etc/apt/sources.list.d/quarvel-deb-src.sources
  # One-line entries: each "deb" line of a Debian mirror again as "deb-src".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' "$f"
  done | grep -v '^$' > "$new" || true
  [ -s "$new" ] && $SUDO install -m 0644 "$new" /etc/apt/sources.list.d/quarvel-deb-src.list
  rm -f "$new"
  $SUDO apt-get update -qq
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
