#!/usr/bin/env bash
# The package on a stock Debian 12: builds it (scripts/package), creates a clean Debian 12
# root with mmdebstrap, installs the package there with apt (its dependencies come from
# the archive), and as a plain user inside it enrols a certificate on a virtual key, signs
# through p11-kit's proxy, logs in through the pinpad daemon's PIN dialog and renders that
# dialog to a PNG (the fonts' alias must give a CJK font); an edit to kavra.conf survives
# `apt install --reinstall`; then removes and purges the package and finds nothing left.
#
#   stock_test.sh SOURCE_DIR [PNG]
#
# Needs root, mmdebstrap and Debian's archive (exit 77: skipped otherwise). The clean
# root is kept as a tarball in $KAVRA_STOCK_CACHE (default /var/cache/kavra-stock) for a
# week, and the downloaded packages beside it, so later runs download little.
set -euo pipefail
src=$(cd "${1:?usage: stock_test.sh SOURCE_DIR [PNG]}" && pwd)
png=${2:-}
pkg=kavra-ukey-orba-xj
dir=/opt/apps/com.crv.orba/files/bin
cache=${KAVRA_STOCK_CACHE:-/var/cache/kavra-stock}
suite=bookworm
started=$(date +%s)

# Sanitizer runtimes of the build that runs this test have no place in the clean root.
unset LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "needs root (mmdebstrap, chroot, apt)"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap (scripts/install-deps --package)"
command -v unshare >/dev/null || skip "no unshare"

# The archive the host's apt uses.
sources=
for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  if [ -s "$f" ] && grep -Eq '^(deb |URIs:)' "$f"; then sources=$f; break; fi
done
[ -n "$sources" ] || skip "no Debian archive in the host's apt sources"

tmp=$(mktemp -d /var/tmp/kavra-stock.XXXXXX)
root="$tmp/root"
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT

echo "== building the package"
(cd "$src" && scripts/package) >"$tmp/build.log" 2>&1 || { tail -30 "$tmp/build.log"; fail "scripts/package"; }
deb=$(ls -t "$src"/build/package/${pkg}_*_amd64.deb | head -1)
echo "   $deb"

echo "== a clean Debian 12 root"
mkdir -p "$cache"
base="$cache/$suite-apt.tar"
if [ ! -s "$base" ] || [ -n "$(find "$base" -mtime +7)" ]; then
  mmdebstrap --variant=apt --format=tar --quiet "$suite" "$base.new" "$sources" >"$tmp/mmdebstrap.log" 2>&1 \
    || { tail -20 "$tmp/mmdebstrap.log"; skip "mmdebstrap could not reach the archive"; }
  mv "$base.new" "$base"
  echo "   created $base"
else
  echo "   from $base"
fi
mkdir "$root"
tar -C "$root" -xf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cp "$deb" "$root/tmp/"
debname=$(basename "$deb")

# Everything runs in its own mount and process namespaces: /proc, /dev and /dev/shm go
# away, and every process started inside ends, when the command ends. Downloaded packages
# stay in the cache for the next run.
mkdir -p "$cache/archives/partial"
inside() {
  ROOT="$root" CACHE="$cache" unshare --mount --propagation private --pid --fork --mount-proc="$root/proc" \
    /bin/bash -c 'mount --rbind /dev "$ROOT/dev" && mount -t tmpfs -o mode=1777 tmpfs "$ROOT/dev/shm" &&
      mount --bind "$CACHE/archives" "$ROOT/var/cache/apt/archives" &&
      exec chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive /bin/bash -euo pipefail -c "$1"' inside "$1"
}
# What a package may leave behind, without what apt, dpkg and caches rewrite by themselves.
snapshot() {
  inside 'for d in /etc /opt /usr /var/lib; do
      [ -d "$d" ] && find "$d" -xdev \( -path /var/lib/apt -o -path /var/lib/dpkg \
        -o -path /etc/ld.so.cache \) -prune -o -print
    done | LC_ALL=C sort'
}

# systemd as on every desktop: once a dependency brings it, apt never removes it again.
echo "== the test's own tools (X server, xdotool, pkcs11-tool) and systemd"
inside 'apt-get update -qq && apt-get install -y -qq --no-install-recommends \
  passwd systemd fontconfig xvfb xauth xdotool x11-apps opensc >/dev/null 2>&1
  useradd --create-home --shell /bin/bash kuser' || fail "installing the test tools"
snapshot >"$tmp/before"

echo "== apt install ./$debname"
t0=$(date +%s)
inside "apt-get install -y -qq /tmp/$debname" >"$tmp/apt.log" 2>&1 || { tail -30 "$tmp/apt.log"; fail "apt install"; }
echo "   installed with $(grep -c '^Setting up' "$tmp/apt.log") packages set up in $(( $(date +%s) - t0 )) s"
inside "dpkg-query -W -f='\${Status} \${Version}\n' $pkg"

echo "== as a plain user: enrol, sign through p11-kit's proxy, log in through the daemon's dialog"
cat >"$root/home/kuser/story.sh" <<'STORY'
set -euo pipefail
dir=/opt/apps/com.crv.orba/files/bin
proxy=/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so
cd "$HOME"
export KAVRA_RUNTIME_DIR="$HOME/run"
mkdir -m 700 -p "$KAVRA_RUNTIME_DIR"
"$dir/kavra-keysim" serve >/dev/null
"$dir/kavra-keysim" key create k.db --label STOCKKEY --serial STK0000000000001 >/dev/null
slot=$("$dir/kavra-keysim" insert k.db)
KAVRA_PIN=271828 "$dir/kavra-enrol" --module "$dir/libV8P11_ORBA_XJ.so" --slot "$slot" enrol \
  --label "Stock test" --id 01 --cn "Zhang San" --ca-dir ca --out me.pem >/dev/null
echo "   enrolled: $(openssl x509 -in me.pem -noout -subject 2>/dev/null || echo me.pem)"
pkcs11-tool --module "$proxy" -L 2>/dev/null | grep -q STOCKKEY || { echo "FAIL: the key is not listed through p11-kit's proxy"; exit 1; }
printf 'signed on a stock Debian\n' >data
pkcs11-tool --module "$proxy" --token-label STOCKKEY --login --pin 271828 --sign \
  --mechanism SHA256-RSA-PKCS --id 01 -i data -o data.sig >/dev/null 2>&1 \
  || { echo "FAIL: signing through p11-kit's proxy"; exit 1; }
echo "   signed through p11-kit's proxy"

echo "   fc-match 微软雅黑: $(fc-match '微软雅黑')"
fc-match -f '%{lang}\n' '微软雅黑' | tr '|' '\n' | grep -qx 'zh-cn' \
  || { echo "FAIL: the dialogs' font alias gives no Chinese font"; exit 1; }

# A fresh insertion, so the login must be asked for; the daemon's dialog takes the PIN.
"$dir/kavra-keysim" remove "$slot" >/dev/null
slot=$("$dir/kavra-keysim" insert k.db)
Xvfb :7 -screen 0 1024x768x24 -nolisten tcp >xvfb.log 2>&1 &
export DISPLAY=:7
for _ in $(seq 50); do [ -e /tmp/.X11-unix/X7 ] && break; sleep 0.1; done
"$dir/KavraPinpadDaemon_ORBA_XJ" >daemon.log 2>&1 &
daemon=$!
for _ in $(seq 100); do [ -S "$KAVRA_RUNTIME_DIR/.KavraPinPad_ORBA_XJ.sock" ] && break; sleep 0.1; done
pkcs11-tool --module "$proxy" --token-label STOCKKEY --login --sign --mechanism SHA256-RSA-PKCS \
  --id 01 -i data -o data2.sig >tool.log 2>&1 </dev/null &
tool=$!
. ./dialog_window.sh
win=$(dialog_window "$daemon" "$tool")
[ -n "$win" ] || { cat tool.log daemon.log; echo "FAIL: the daemon showed no PIN dialog"; exit 1; }
sleep 1
xwd -silent -root -out dialog.xwd
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool type --delay 50 --window "$win" 271828
xdotool key --window "$win" Return
for _ in $(seq 300); do kill -0 "$tool" 2>/dev/null || break; sleep 0.1; done
wait "$tool" || { cat tool.log; echo "FAIL: no signature after the PIN dialog"; exit 1; }
echo "   logged in through the daemon's PIN dialog and signed"
kill "$daemon" 2>/dev/null || true
"$dir/kavra-keysim" stop >/dev/null
STORY
cp "$src/tests/support/dialog_window.sh" "$root/home/kuser/"
inside 'chown kuser:kuser /home/kuser/story.sh
  mkdir -p -m 1777 /tmp/.X11-unix
  runuser -u kuser -- env HOME=/home/kuser bash /home/kuser/story.sh' || fail "the user's story"
for s in data.sig data2.sig; do
  openssl dgst -sha256 -verify <(openssl x509 -in "$root/home/kuser/me.pem" -pubkey -noout) \
    -signature "$root/home/kuser/$s" "$root/home/kuser/data" >/dev/null || fail "$s does not verify"
done
echo "   both signatures verify (openssl on the host)"
if [ -n "$png" ]; then
  mkdir -p "$(dirname "$png")"
  convert "xwd:$root/home/kuser/dialog.xwd" -trim +repage "$png" 2>/dev/null \
    || cp "$root/home/kuser/dialog.xwd" "${png%.png}.xwd"
  echo "   the PIN dialog: $png"
fi

echo "== an administrator's edit of kavra.conf survives apt install --reinstall"
inside "echo 'KAVRA_TRACE_LEVEL=3' >>$dir/kavra.conf
  apt-get install -y -qq --reinstall /tmp/$debname >/dev/null 2>&1
  grep -qx 'KAVRA_TRACE_LEVEL=3' $dir/kavra.conf" || fail "the edit of kavra.conf is lost"
echo "   kept"

echo "== removing and purging"
inside "apt-get remove -y -qq $pkg >/dev/null 2>&1
  grep -qx 'KAVRA_TRACE_LEVEL=3' /etc/kavra-ukey-orba-xj/kavra.conf || { echo 'FAIL: remove deleted kavra.conf'; exit 1; }
  apt-get purge -y -qq $pkg >/dev/null 2>&1
  apt-get -o APT::AutoRemove::RecommendsImportant=false autoremove --purge -y -qq >/dev/null 2>&1
  rm -f /tmp/$debname" || fail "remove or purge"
snapshot >"$tmp/after"
if ! diff -u "$tmp/before" "$tmp/after" >"$tmp/diff"; then
  cat "$tmp/diff"; fail "the root differs after the purge"
fi
echo "   nothing left: the root matches its state before the installation"
echo "stock test: OK in $(( $(date +%s) - started )) s"
