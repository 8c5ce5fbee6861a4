#!/usr/bin/env bash
# Builds the Debian package twice (two versions), checks it with lintian, installs the
# first, upgrades to the second (an administrator's edit of kavra.conf survives), uses the
# installed product through p11-kit's proxy without naming the module, then removes it
# (settings stay) and purges it and checks that nothing stray is left on the file system
# and that an administrator's Firefox policy file keeps its policies through it all.
#
#   package_test.sh BUILD_DIR
#
# Needs root and dpkg; installs into the real system, so it refuses to run where the
# product is already installed (exit 77: skipped).
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR}
pkg=kavra-ukey-orba-xj
dir=/opt/apps/com.crv.orba/files/bin
proxy=$(pkg-config --variable=proxy_module p11-kit-1 2>/dev/null || true)
[ -n "$proxy" ] || proxy=/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so

# In sanitizer builds the test gets the sanitizer runtimes in LD_PRELOAD for the clients
# that load the module; cpack, dpkg and the rest run without them (cpack deadlocks
# under a preloaded ASan).
client_preload=${LD_PRELOAD:-}
unset LD_PRELOAD
client() { LD_PRELOAD=$client_preload "$@"; }

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to install a package"
command -v dpkg >/dev/null || skip "no dpkg"
command -v pkcs11-tool >/dev/null || skip "no pkcs11-tool"
[ -e "$proxy" ] || skip "no p11-kit proxy module"
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed || [ -e /opt/apps/com.crv.orba ]; then
  skip "the product is already installed on this machine"
fi

tmp=$(mktemp -d /tmp/kavra-package.XXXXXX)
run="$tmp/run"; mkdir -m 700 "$run"
installed=0
ff_made=()
cleanup() {
  "$dir/kavra-keysim" --runtime-dir "$run" stop >/dev/null 2>&1 || true
  if [ "$installed" -eq 1 ]; then dpkg -P "$pkg" >/dev/null 2>&1 || true; fi
  for f in "${ff_made[@]}"; do rm -f "$f" 2>/dev/null || rmdir "$f" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Everything a package may touch, minus what the system rewrites by itself.
snapshot() {
  find /opt /etc /usr -xdev \( -path /etc/ld.so.cache \) -prune -o -print 2>/dev/null | LC_ALL=C sort
}

echo "== building the packages"
(cd "$build" && cpack -G DEB -B "$tmp/v1" -D CPACK_PACKAGE_VERSION=1.0.0 >/dev/null)
(cd "$build" && cpack -G DEB -B "$tmp/v2" -D CPACK_PACKAGE_VERSION=1.0.1 >/dev/null)
deb1=$(ls "$tmp"/v1/*.deb); deb2=$(ls "$tmp"/v2/*.deb)
echo "   $deb1"; echo "   $deb2"

echo "== what dpkg and lintian see"
dpkg-deb --ctrl-tarfile "$deb1" | tar -xO ./conffiles >"$tmp/conffiles"
for f in /etc/xdg/autostart/kavra-pinpad-daemon.desktop /etc/ld.so.conf.d/kavra-orba-xj.conf \
         /etc/fonts/conf.d/65-kavra-cjk-alias.conf /etc/kavra-ukey-orba-xj/kavra.conf; do
  grep -qx "$f" "$tmp/conffiles" || { cat "$tmp/conffiles"; echo "FAIL: $f is not a conffile"; exit 1; }
done
dpkg-deb --ctrl-tarfile "$deb1" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' \
  || { echo "FAIL: no ldconfig trigger"; exit 1; }
if dpkg-deb --ctrl-tarfile "$deb1" | tar -xO ./postinst ./postrm | grep -v '^ *#' | grep -qw ldconfig; then
  echo "FAIL: a maintainer script calls ldconfig"; exit 1
fi
dpkg-deb -f "$deb1" Depends | grep -q 'fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei' \
  || { echo "FAIL: no CJK font in Depends"; exit 1; }
echo "   $(wc -l <"$tmp/conffiles") conffiles, an ldconfig trigger, a CJK font in Depends"
if command -v lintian >/dev/null; then
  # dir-or-file-in-opt: the installation directory is fixed by the product.
  lintian --no-cfg --fail-on none --suppress-tags dir-or-file-in-opt "$deb1" >"$tmp/lintian" 2>&1 || true
  if grep -q '^E: ' "$tmp/lintian"; then
    cat "$tmp/lintian"; echo "FAIL: lintian reports errors"; exit 1
  fi
  echo "   lintian: no error ($(grep -c '^W: ' "$tmp/lintian" || true) warnings)"
else
  echo "   (no lintian)"
fi

# ---- An administrator's Firefox policy file: the package merges its entry in and takes
# only that out again. The test's own file (when there was none) goes at the end.
ff_policy=/etc/firefox/policies/policies.json
if [ ! -e "$ff_policy" ]; then
  for d in /etc/firefox /etc/firefox/policies; do [ -d "$d" ] || ff_made=("$d" "${ff_made[@]}"); done
  mkdir -p /etc/firefox/policies
  printf '{"policies": {"DisableTelemetry": true}}\n' >"$ff_policy"
  ff_made=("$ff_policy" "${ff_made[@]}")
fi
cp "$ff_policy" "$tmp/ff-policy-before"
same_policies() {
  python3 - "$@" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
if len(sys.argv) > 3:
    a["policies"].setdefault("SecurityDevices", {}).setdefault("Add", {})["Kavra UKey"] = sys.argv[3]
sys.exit(0 if a == b else 1)
PY
}

snapshot >"$tmp/before"

echo "== installing 1.0.0"
installed=1
dpkg -i "$deb1" >/dev/null
for f in "$dir/libV8P11_ORBA_XJ.so" "$dir/libV8Token_ORBA_XJ.so" /usr/share/p11-kit/modules/kavra-orba-xj.module \
         /etc/xdg/autostart/kavra-pinpad-daemon.desktop /usr/share/applications/keystead.desktop \
         /etc/ld.so.conf.d/kavra-orba-xj.conf; do
  dpkg -L "$pkg" | grep -qx "$f" || { echo "FAIL: $f is not in the package"; exit 1; }
  [ -e "$f" ] || { echo "FAIL: $f not installed"; exit 1; }
done
echo "   dpkg -L lists $(dpkg -L "$pkg" | wc -l) paths"
ldconfig -p | grep -q 'libV8P11_ORBA_XJ.so ' || { echo "FAIL: the module is not in the loader cache"; exit 1; }
client python3 -c 'import ctypes; ctypes.CDLL("libV8P11_ORBA_XJ.so"); ctypes.CDLL("libV8Token_ORBA_XJ.so")' \
  || { echo "FAIL: bare-name dlopen of the libraries"; exit 1; }
echo "   bare-name dlopen works"
same_policies "$tmp/ff-policy-before" "$ff_policy" "$dir/libV8P11_ORBA_XJ.so" \
  || { cat "$ff_policy"; echo "FAIL: Firefox's policy file does not hold the administrator's policies and the module"; exit 1; }
echo "   Firefox's policy file: the administrator's policies and the module"

echo "== upgrading to 1.0.1 after an administrator's edit of kavra.conf"
edit='KAVRA_TRACE_LEVEL=0 # kept by the package test'
echo "$edit" >>"$dir/kavra.conf"
dpkg -i "$deb2" >/dev/null
[ "$(dpkg-query -W -f='${Version}' "$pkg")" = 1.0.1 ] || { echo "FAIL: upgrade"; exit 1; }
grep -qxF "$edit" "$dir/kavra.conf" || { echo "FAIL: the upgrade lost the edit of kavra.conf"; exit 1; }
dpkg -i "$deb2" >/dev/null
grep -qxF "$edit" "$dir/kavra.conf" || { echo "FAIL: the reinstall lost the edit of kavra.conf"; exit 1; }
echo "   the edit survives the upgrade and a reinstall"

echo "== using the installed product through p11-kit's proxy"
export KAVRA_RUNTIME_DIR="$run"
"$dir/kavra-keysim" --runtime-dir "$run" serve >/dev/null
"$dir/kavra-keysim" --runtime-dir "$run" key create "$tmp/k.db" --label "PKGTEST" --serial PKG0000000000001 >/dev/null
slot=$("$dir/kavra-keysim" --runtime-dir "$run" insert "$tmp/k.db")
export KAVRA_PIN=271828
"$dir/kavra-enrol" --module "$dir/libV8P11_ORBA_XJ.so" --slot "$slot" enrol --label "Package test" --id 01 \
  --cn "Package Tester" --ca-dir "$tmp/ca" --out "$tmp/me.pem" >/dev/null
client pkcs11-tool --module "$proxy" -L 2>/dev/null | tee "$tmp/slots" | grep -q 'PKGTEST' \
  || { cat "$tmp/slots"; echo "FAIL: the key is not listed through p11-kit's proxy"; exit 1; }
echo "   listed: $(grep -m1 PKGTEST "$tmp/slots" | sed 's/^ *//')"
printf 'signed through p11-kit\n' >"$tmp/data"
client pkcs11-tool --module "$proxy" --token-label PKGTEST --login --pin "$KAVRA_PIN" --sign \
  --mechanism SHA256-RSA-PKCS --id 01 -i "$tmp/data" -o "$tmp/data.sig" >/dev/null 2>&1 \
  || { echo "FAIL: signing through p11-kit's proxy"; exit 1; }
openssl x509 -in "$tmp/me.pem" -pubkey -noout >"$tmp/me.pub"
openssl dgst -sha256 -verify "$tmp/me.pub" -signature "$tmp/data.sig" "$tmp/data" >/dev/null \
  || { echo "FAIL: the signature does not verify"; exit 1; }
echo "   signed with the key through the proxy; openssl: Verified OK"
"$dir/kavra-keysim" --runtime-dir "$run" stop >/dev/null
for _ in $(seq 50); do [ -e "$run/.CRV_ORBA_XJ.sock" ] || break; sleep 0.1; done

echo "== removing and purging"
echo '[General]' >"${dir}/inifile.ini"
dpkg -r "$pkg" >/dev/null
for f in /etc/kavra-ukey-orba-xj/kavra.conf "$dir/inifile.ini" /etc/ld.so.conf.d/kavra-orba-xj.conf; do
  [ -e "$f" ] || { echo "FAIL: remove deleted $f (purge only)"; exit 1; }
done
[ ! -e "$dir/libV8P11_ORBA_XJ.so" ] || { echo "FAIL: remove left the module"; exit 1; }
grep -qxF "$edit" /etc/kavra-ukey-orba-xj/kavra.conf || { echo "FAIL: remove lost the edit of kavra.conf"; exit 1; }
echo "   remove keeps kavra.conf, the settings and the other conffiles"
dpkg -P "$pkg" >/dev/null
installed=0
same_policies "$tmp/ff-policy-before" "$ff_policy" \
  || { cat "$ff_policy"; echo "FAIL: removal changed the administrator's Firefox policies"; exit 1; }
echo "   Firefox's policy file: the administrator's policies as they were"
snapshot >"$tmp/after"
if ! diff -u "$tmp/before" "$tmp/after" >"$tmp/diff"; then
  echo "FAIL: the file system differs after removal:"; cat "$tmp/diff"; exit 1
fi
echo "   nothing stray: the file system matches the snapshot before installation"
echo "package test: OK"
