#!/usr/bin/env bash
# Builds kube-apiserver and kube-controller-manager from Debian's own source package of Kubernetes,
# once per source version, into a cache outside the checkout, and beside them kubeletlogs (the
# kubelet's own log reader, tools/realcluster/kubeletlogs) from the same tree, again whenever its
# source changes. Prints the directory holding the three.
#   QUARVEL_KUBE_CACHE  cache root (default ~/.cache/quarvel/kubernetes)
#   QUARVEL_KUBE_JOBS   parallel Go compiles (default: all processors)
# Needs: a deb-src entry for the Debian mirror (tools/setup.sh adds it), dpkg-dev, golang-go.
set -euo pipefail
# One function, read whole before it runs: a checkout updated during the build cannot change it.
main() {
CACHE=${QUARVEL_KUBE_CACHE:-${HOME:-/root}/.cache/quarvel/kubernetes}
VERSION=$(apt-cache showsrc kubernetes 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1)
if [ -z "$VERSION" ]; then
  echo "build.sh: no source package of kubernetes is known to apt (is the deb-src entry there?)" >&2
  exit 1
fi
OUT=$CACHE/$VERSION
LOGS_SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/kubeletlogs/main.go
LOGS_SUM=$(sha256sum "$LOGS_SOURCE" | cut -d' ' -f1)
logs_built() { [ -x "$OUT/kubeletlogs" ] && [ "$(cat "$OUT/kubeletlogs.sha256" 2>/dev/null)" = "$LOGS_SUM" ]; }
SERVERS=1
if [ -x "$OUT/kube-apiserver" ] && [ -x "$OUT/kube-controller-manager" ]; then
  if logs_built; then
    echo "$OUT"
    exit 0
  fi
  SERVERS=0      # only the log reader is built
fi

mkdir -p "$CACHE"
WORK=$(mktemp -d "$CACHE/build.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' TERM INT
log() { echo "build.sh: $*" >&2; }
start=$(date +%s)
# Taken now: a checkout changed during the build changes neither the program nor its sum.
cp "$LOGS_SOURCE" "$WORK/kubeletlogs.go"
echo "$LOGS_SUM" > "$WORK/kubeletlogs.sha256"

log "fetching the source of kubernetes $VERSION"
( cd "$WORK" && apt-get source --download-only "kubernetes=$VERSION" >/dev/null 2>&1 ) || {
  log "apt-get source --download-only kubernetes=$VERSION failed"; exit 1; }
( cd "$WORK" && dpkg-source -x --no-check ./*.dsc tree >/dev/null )

export GOPATH=$WORK/gopath GO111MODULE=off GOFLAGS= CGO_ENABLED=0
export GOCACHE=$WORK/gocache
mkdir -p "$GOPATH/src/k8s.io"
mv "$WORK/tree" "$GOPATH/src/k8s.io/kubernetes"
cd "$GOPATH/src/k8s.io/kubernetes"
JOBS=${QUARVEL_KUBE_JOBS:-$(nproc)}
# Inside the tree, so that its vendored packages are the ones it imports.
mkdir -p cmd/quarvel-kubeletlogs
cp "$WORK/kubeletlogs.go" cmd/quarvel-kubeletlogs/main.go
mkdir -p "$WORK/bin"

if [ "$SERVERS" = 0 ]; then
  log "building kubeletlogs with $JOBS jobs (kube-apiserver and kube-controller-manager are there)"
  go build -p "$JOBS" -ldflags "-s -w" -o "$WORK/bin/kubeletlogs" ./cmd/quarvel-kubeletlogs
  cp "$WORK/kubeletlogs.sha256" "$WORK/bin/"
  # Each file replaced by a rename: a cluster starting now finds the old program or the new one.
  mv "$WORK/bin/kubeletlogs" "$OUT/kubeletlogs"
  mv "$WORK/bin/kubeletlogs.sha256" "$OUT/kubeletlogs.sha256"
  log "built kubeletlogs in $(( $(date +%s) - start )) s"
  echo "$OUT"
  exit 0
fi

log "building openapi-gen"
go build -p "$JOBS" -o "$WORK/openapi-gen" ./vendor/k8s.io/kube-openapi/cmd/openapi-gen

# Every package whose own Go files carry the tag at the start of a line, the vendored ones through
# their links into staging (code-generator and sample-apiserver have their own definitions).
dirs=$(grep -lR --include='*.go' '^// +k8s:openapi-gen=true' pkg cmd plugin vendor 2>/dev/null \
  | grep -v '_test\.go$' \
  | grep -v -e '^vendor/k8s.io/code-generator/' -e '^vendor/k8s.io/sample-apiserver/' \
  | xargs -n1 dirname | LC_ALL=C sort -u | sed 's|^|k8s.io/kubernetes/|' | paste -sd, -)
log "generating pkg/generated/openapi from $(echo "$dirs" | tr ',' '\n' | wc -l) packages"
"$WORK/openapi-gen" --logtostderr -v 0 -i "$dirs" \
  -p k8s.io/kubernetes/pkg/generated/openapi -O zz_generated.openapi \
  -h hack/boilerplate/boilerplate.generatego.txt -r "$WORK/violations.report" >/dev/null

# Without the in-tree cloud providers (tag providerless): the test cluster needs none, and they are
# a third of what would be compiled.
log "building kube-apiserver, kube-controller-manager and kubeletlogs with $JOBS jobs"
LDFLAGS="-s -w"
for v in k8s.io/component-base/version k8s.io/kubernetes/vendor/k8s.io/component-base/version; do
  LDFLAGS="$LDFLAGS -X $v.gitVersion=v1.20.2 -X $v.gitMajor=1 -X $v.gitMinor=20"
done
go build -p "$JOBS" -tags providerless -ldflags "$LDFLAGS" -o "$WORK/bin/" \
  ./cmd/kube-apiserver ./cmd/kube-controller-manager ./cmd/quarvel-kubeletlogs
mv "$WORK/bin/quarvel-kubeletlogs" "$WORK/bin/kubeletlogs"

mkdir -p "$OUT.tmp"
mv "$WORK/bin/kube-apiserver" "$WORK/bin/kube-controller-manager" "$WORK/bin/kubeletlogs" \
  "$WORK/kubeletlogs.sha256" "$OUT.tmp/"
rm -rf "$OUT"
mv "$OUT.tmp" "$OUT"
log "built in $(( $(date +%s) - start )) s"
echo "$OUT"
}
main "$@"
