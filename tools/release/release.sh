#!/usr/bin/env bash
# Signs a release package with minisign and writes the release manifest the
# application's updater reads (lib/app-shell/README.md, "Release manifest").
#
#   tools/release/release.sh --package build-deb/vx40b-factory_0.1.8_amd64.deb \
#       --key /secure/vx40b-release.key --pubkey /secure/vx40b-release.pub \
#       --base-url https://updates.quorvane.com/dist/vx40b/factory/ \
#       --notes notes.md --out release/
#
# Writes into --out: the package, its .minisig and latest.json. Publish all
# three under --base-url (latest.json last). The secret key never belongs in
# the repository: a key file inside it is refused. --date (RFC 3339) defaults
# to now; --platform defaults to linux-x86_64.
set -euo pipefail

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
fail() { echo "release: $*" >&2; exit 1; }

package= key= pubkey= base_url= notes= out= date= platform=linux-x86_64
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --package) package=$2 ;;
    --key) key=$2 ;;
    --pubkey) pubkey=$2 ;;
    --base-url) base_url=$2 ;;
    --notes) notes=$2 ;;
    --out) out=$2 ;;
    --date) date=$2 ;;
    --platform) platform=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$package" ] && [ -n "$key" ] && [ -n "$pubkey" ] && [ -n "$base_url" ] && [ -n "$out" ] || usage

for tool in minisign dpkg-deb jq; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (make deps)"
done
[ -f "$package" ] || fail "no package at $package"
[ -f "$key" ] || fail "no secret key at $key"
[ -f "$pubkey" ] || fail "no public key at $pubkey"
[ -z "$notes" ] || [ -f "$notes" ] || fail "no release notes at $notes"

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
key_real=$(realpath "$key")
case "$key_real" in
  "$repo"/*) fail "the secret key $key lies inside the repository; keep it outside" ;;
esac

case "$base_url" in
  https://?*) ;;
  *) fail "--base-url must be an https address: $base_url" ;;
esac
case "$base_url" in */) ;; *) base_url="$base_url/" ;; esac

name=$(dpkg-deb -f "$package" Package)
version=$(dpkg-deb -f "$package" Version)
[ "$name" = vx40b-factory ] || fail "$package is $name, not vx40b-factory"
file=$(basename "$package")
[ -n "$date" ] || date=$(date -u +%Y-%m-%dT%H:%M:%SZ)

mkdir -p "$out"
cp "$package" "$out/$file"
minisign -S -s "$key" -m "$out/$file" -x "$out/$file.minisig" -t "$name $version $platform $file"
# The key that signed must be the one the application carries.
minisign -V -q -p "$pubkey" -m "$out/$file" -x "$out/$file.minisig" ||
  fail "the signature does not verify with $pubkey"

jq -n \
  --arg version "$version" \
  --arg date "$date" \
  --arg platform "$platform" \
  --arg url "$base_url$file" \
  --arg signature "$(base64 -w0 "$out/$file.minisig")" \
  --rawfile notes "${notes:-/dev/null}" \
  '{version: $version, notes: $notes, pub_date: $date,
    platforms: {($platform): {url: $url, signature: $signature}}}' >"$out/latest.json.tmp"
mv "$out/latest.json.tmp" "$out/latest.json"

echo "release: $out/latest.json offers $name $version at $base_url$file"
echo "release: the application's key (-DVX40B_UPDATE_PUBKEY=...): $(base64 -w0 "$pubkey")"
