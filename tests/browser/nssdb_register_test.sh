#!/usr/bin/env bash
# kavra-nssdb-register with a fake HOME: where it registers the module, that a second run
# changes nothing, and that an entry whose module file is gone is taken out.
#   nssdb_register_test.sh
# Exit 77 (skipped) without NSS's tools or SoftHSM (a loadable module to register).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool="$here/../../packaging/browsers/kavra-nssdb-register.in"
skip() { echo "SKIPPED: $*"; exit 77; }
command -v modutil >/dev/null && command -v certutil >/dev/null || skip "NSS tools are not installed"
softhsm=
for f in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  [ -f "$f" ] && softhsm=$f && break
done
[ -n "$softhsm" ] || skip "no PKCS#11 module (SoftHSM) to register"

tmp=$(mktemp -d /tmp/kavra-nssdb.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each case gets its own HOME and its own copies of the module.
n=0
fresh() {
  n=$((n + 1))
  home="$tmp/home$n"; lib="$tmp/lib$n"
  mkdir -p "$home" "$lib"
  cp "$softhsm" "$lib/libV8P11_ORBA_XJ.so"
  module="$lib/libV8P11_ORBA_XJ.so"
  db="$home/.local/share/pki/nssdb"
}
register() { env -u XDG_DATA_HOME HOME="$home" "$@" sh "$tool" "$module"; }
# Library of each registered module, "NAME=LIBRARY" per line.
entries() {
  modutil -rawlist -dbdir "sql:$1" 2>/dev/null \
    | sed -n 's/^library="\(.*\)" name="\([^"]*\)".*/\2=\1/p' | sort
}

echo "== a new account: the database is created under ~/.local/share"
fresh
register || fail "first run failed"
[ "$(entries "$db")" = "Kavra UKey=$module" ] || fail "not registered in $db: $(entries "$db")"
[ "$(stat -c %a "$db")" = 700 ] || fail "$db is not private"
[ ! -e "$home/.pki" ] || fail "~/.pki was created"
before=$(cat "$db/pkcs11.txt")
register || fail "second run failed"
[ "$(cat "$db/pkcs11.txt")" = "$before" ] || fail "a second run changed the database"

echo "== XDG_DATA_HOME is honoured when absolute"
fresh
env HOME="$home" XDG_DATA_HOME="$home/data" sh "$tool" "$module" || fail "run failed"
[ "$(entries "$home/data/pki/nssdb")" = "Kavra UKey=$module" ] || fail "not in \$XDG_DATA_HOME"
fresh
(cd "$home" && env HOME="$home" XDG_DATA_HOME="data" sh "$tool" "$module") || fail "run failed"
[ "$(entries "$home/.local/share/pki/nssdb")" = "Kavra UKey=$module" ] || fail "a relative XDG_DATA_HOME was used"

echo "== an existing ~/.pki/nssdb wins"
fresh
mkdir -p "$home/.pki/nssdb"
certutil -N -d "sql:$home/.pki/nssdb" --empty-password
register || fail "run failed"
[ "$(entries "$home/.pki/nssdb")" = "Kavra UKey=$module" ] || fail "not in ~/.pki/nssdb"
[ ! -e "$home/.local/share/pki" ] || fail "a second database was created"

echo "== the module file is gone: the entry goes, other modules stay"
fresh
register
cp "$softhsm" "$lib/other.so"
modutil -dbdir "sql:$db" -add "Other" -libfile "$lib/other.so" -force >/dev/null
rm "$module"
register || fail "run failed"
[ "$(entries "$db")" = "Other=$lib/other.so" ] || fail "stale entry kept or other lost: $(entries "$db")"
register || fail "run failed"
[ "$(entries "$db")" = "Other=$lib/other.so" ] || fail "a run without the module changed the database"

echo "== no module and no database: nothing is created"
fresh
rm "$module"
register || fail "run failed"
[ ! -e "$home/.local" ] || fail "a database was created for nothing"

echo "== the module moved: the entry follows it"
fresh
register
mkdir "$lib/new"; cp "$softhsm" "$lib/new/libV8P11_ORBA_XJ.so"
module="$lib/new/libV8P11_ORBA_XJ.so"
register || fail "run failed"
[ "$(entries "$db")" = "Kavra UKey=$module" ] || fail "not moved: $(entries "$db")"

echo "== registered by hand under another name: no second entry"
fresh
certutil -N -d "sql:$home/.pki/nssdb" --empty-password 2>/dev/null || { mkdir -p "$home/.pki/nssdb"; certutil -N -d "sql:$home/.pki/nssdb" --empty-password; }
modutil -dbdir "sql:$home/.pki/nssdb" -add "My UKey" -libfile "$module" -force >/dev/null
register || fail "run failed"
[ "$(entries "$home/.pki/nssdb")" = "My UKey=$module" ] || fail "registered twice: $(entries "$home/.pki/nssdb")"

echo "== without an argument: the module of the installation directory"
fresh
env -u XDG_DATA_HOME HOME="$home" KAVRA_INSTALL_DIR="$lib" sh "$tool" || fail "run failed"
[ "$(entries "$db")" = "Kavra UKey=$module" ] || fail "not the installation's module: $(entries "$db")"

echo "== bad calls"
fresh
env HOME="$home" sh "$tool" relative.so 2>/dev/null && fail "a relative module path was accepted"
env -u HOME sh "$tool" "$module" 2>/dev/null && fail "ran without HOME"

[ "$failures" -eq 0 ] && echo "nssdb registration: OK" && exit 0
exit 1
