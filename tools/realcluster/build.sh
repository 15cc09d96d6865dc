#!/usr/bin/env bash
# Builds kube-apiserver and kube-controller-manager from Debian's own source package of Kubernetes,
# once per source version, into a cache outside the checkout. Prints the directory holding both.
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
if [ -x "$OUT/kube-apiserver" ] && [ -x "$OUT/kube-controller-manager" ]; then
  echo "$OUT"
  exit 0
fi

mkdir -p "$CACHE"
WORK=$(mktemp -d "$CACHE/build.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' TERM INT
log() { echo "build.sh: $*" >&2; }
start=$(date +%s)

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
log "building kube-apiserver and kube-controller-manager with $JOBS jobs"
mkdir -p "$WORK/bin"
LDFLAGS="-s -w"
for v in k8s.io/component-base/version k8s.io/kubernetes/vendor/k8s.io/component-base/version; do
  LDFLAGS="$LDFLAGS -X $v.gitVersion=v1.20.2 -X $v.gitMajor=1 -X $v.gitMinor=20"
done
go build -p "$JOBS" -tags providerless -ldflags "$LDFLAGS" -o "$WORK/bin/" \
  ./cmd/kube-apiserver ./cmd/kube-controller-manager

mkdir -p "$OUT.tmp"
mv "$WORK/bin/kube-apiserver" "$WORK/bin/kube-controller-manager" "$OUT.tmp/"
rm -rf "$OUT"
mv "$OUT.tmp" "$OUT"
log "built in $(( $(date +%s) - start )) s"
echo "$OUT"
}
main "$@"
