#!/usr/bin/env bash
# Drives the PKCS#11 module with the standard clients against a virtual key service in a
# private runtime directory. Every signature is verified with the openssl program.
set -uo pipefail

module= enrol= keysim=
while [ $# -gt 0 ]; do
  case "$1" in
    --module) module=$2; shift 2 ;;
    --enrol) enrol=$2; shift 2 ;;
    --keysim) keysim=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$module" ] && [ -n "$enrol" ] && [ -n "$keysim" ] || { echo "usage: $0 --module SO --enrol BIN --keysim BIN" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kavra-e2e.XXXXXX")
export KAVRA_RUNTIME_DIR="$work/run"
# The clients here log in with a PIN they are given. With the protected authentication
# path reported, NSS and GnuTLS would call C_Login without one and wait for the pinpad
# dialog instead (that path has tests of its own).
export KAVRA_PROTECTED_AUTH_PATH=0
mkdir -p "$KAVRA_RUNTIME_DIR"
chmod 700 "$KAVRA_RUNTIME_DIR"
cleanup() {
  if "$keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" stop >/dev/null 2>&1; then
    for _ in $(seq 50); do [ -e "$KAVRA_RUNTIME_DIR/.CRV_ORBA_XJ.sock" ] || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
step() { echo; echo "== $*"; }
ok() { echo "PASS: $*"; passed=$((passed + 1)); }
bad() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() {  # check "description" command...
  local what=$1; shift
  if "$@" >"$work/out" 2>&1; then ok "$what"; else bad "$what"; sed 's/^/    /' "$work/out" | tail -20; fi
}

# The factory-default user PIN of a new virtual key.
pin=${KAVRA_DEFAULT_USER_PIN:-271828}
export KAVRA_PIN="$pin"

step "virtual key service and key"
"$keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" serve >/dev/null || { echo "cannot start kavra-keysim"; exit 1; }
"$keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" key create "$work/key1.db" --label "E2E KEY" >/dev/null
slot=$("$keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" insert "$work/key1.db")
echo "key inserted in slot $slot"

step "enrolment"
check "kavra-enrol enrol" "$enrol" --module "$module" enrol --label e2e --id 01 --cn "E2E User" \
  --ca-dir "$work/ca" --out "$work/user.pem"
cat "$work/out"
openssl x509 -in "$work/user.pem" -pubkey -noout >"$work/pub1.pem" 2>/dev/null
check "certificate chains to the demo CA" openssl verify -CAfile "$work/ca/ca.crt" "$work/user.pem"
check "kavra-enrol cert reads the stored certificate back" \
  "$enrol" --module "$module" cert --id 01 --out "$work/back.pem"
check "stored certificate equals the issued one" cmp <(openssl x509 -in "$work/user.pem" -outform DER) \
  <(openssl x509 -in "$work/back.pem" -outform DER)

head -c 3000 /dev/urandom >"$work/data"

step "long inputs"
head -c 1048576 /dev/urandom >"$work/data.1m"
check "kavra-enrol signs 1 MiB" "$enrol" --module "$module" sign --id 01 --in "$work/data.1m" --out "$work/sig.1m"
check "openssl verifies the 1 MiB signature" openssl dgst -sha256 -verify "$work/pub1.pem" \
  -signature "$work/sig.1m" "$work/data.1m"

step "pkcs11-tool"
P11="pkcs11-tool --module $module"
check "list slots" $P11 --list-slots
grep -q "E2E KEY" "$work/out" && ok "slot shows the key's label" || bad "slot shows the key's label"
check "list mechanisms" $P11 --list-mechanisms
grep -q "SHA256-RSA-PKCS" "$work/out" && ok "mechanisms include SHA256-RSA-PKCS" || bad "mechanisms include SHA256-RSA-PKCS"
check "list objects after login" $P11 --login --pin "$pin" --list-objects
grep -q "Certificate Object" "$work/out" && grep -q "Private Key Object" "$work/out" \
  && ok "objects include the certificate and the private key" || bad "objects include the certificate and the private key"
check "wrong PIN is refused" bash -c "! $P11 --login --pin 000000 --list-objects"
for mech in SHA256-RSA-PKCS SHA1-RSA-PKCS; do
  check "sign with $mech" $P11 --login --pin "$pin" --sign --mechanism "$mech" --id 01 \
    --input-file "$work/data" --output-file "$work/sig.$mech"
done
# CKM_RSA_PKCS signs the given bytes: sign a short block and check it with pkeyutl.
head -c 64 "$work/data" >"$work/data.short"
check "sign a short block with RSA-PKCS" $P11 --login --pin "$pin" --sign --mechanism RSA-PKCS --id 01 \
  --input-file "$work/data.short" --output-file "$work/sig.raw"
check "openssl verifies RSA-PKCS" openssl pkeyutl -verify -pubin -inkey "$work/pub1.pem" \
  -in "$work/data.short" -sigfile "$work/sig.raw"
check "openssl verifies SHA256-RSA-PKCS" openssl dgst -sha256 -verify "$work/pub1.pem" \
  -signature "$work/sig.SHA256-RSA-PKCS" "$work/data"
check "openssl verifies SHA1-RSA-PKCS" openssl dgst -sha1 -verify "$work/pub1.pem" \
  -signature "$work/sig.SHA1-RSA-PKCS" "$work/data"
head -c 102400 "$work/data.1m" >"$work/data.100k"
check "sign 100 KB with SHA256-RSA-PKCS" pkcs11-tool --module "$module" --login --pin "$pin" --sign \
  --mechanism SHA256-RSA-PKCS --id 01 --input-file "$work/data.100k" --output-file "$work/sig.100k"
check "openssl verifies the 100 KB signature" openssl dgst -sha256 -verify "$work/pub1.pem" \
  -signature "$work/sig.100k" "$work/data.100k"
check "module verifies its own signature" $P11 --login --pin "$pin" --verify --mechanism SHA256-RSA-PKCS --id 01 \
  --input-file "$work/data" --signature-file "$work/sig.SHA256-RSA-PKCS"
check "key pair generation" $P11 --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 02 --label generated
check "read the generated public key" $P11 --read-object --type pubkey --id 02 --output-file "$work/pub2.der"
openssl pkey -pubin -inform DER -in "$work/pub2.der" -out "$work/pub2.pem" 2>/dev/null
check "sign with the generated key" $P11 --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS --id 02 \
  --input-file "$work/data" --output-file "$work/sig2"
check "openssl verifies the generated key's signature" openssl dgst -sha256 -verify "$work/pub2.pem" \
  -signature "$work/sig2" "$work/data"
check "pkcs11-tool --test" $P11 --login --pin "$pin" --test
grep -q "No errors" "$work/out" && ok "pkcs11-tool --test reports no errors" \
  || { bad "pkcs11-tool --test reports no errors"; grep -E "ERR|errors" "$work/out" | sed 's/^/    /'; }

step "NSS"
mkdir -p "$work/nss"
check "certutil creates a database" certutil -N -d "sql:$work/nss" --empty-password
check "modutil adds the module" modutil -dbdir "sql:$work/nss" -add kavra -libfile "$module" -force
check "modutil lists the module" modutil -dbdir "sql:$work/nss" -list kavra
echo "$pin" >"$work/pinfile"
check "certutil lists certificates on the key" certutil -L -d "sql:$work/nss" -h all -f "$work/pinfile"
grep -q "e2e" "$work/out" && ok "NSS sees the enrolled certificate" || { bad "NSS sees the enrolled certificate"; cat "$work/out"; }

step "GnuTLS"
check "p11tool lists everything" env GNUTLS_PIN="$pin" p11tool --provider "$module" --list-all --login --batch "pkcs11:"
grep -qi "E2E User\|e2e" "$work/out" && ok "p11tool sees the enrolled objects" || { bad "p11tool sees the enrolled objects"; cat "$work/out"; }
# The login lives on the key and is shared by every process: after another process
# logged in, a listing without a PIN sees a logged-in session and asks for nothing.
check "another process logs the key in" $P11 --login --pin "$pin" --list-objects
check "p11tool lists everything without a PIN while the key is logged in" \
  p11tool --provider "$module" --list-all --batch "pkcs11:"
grep -qi "private" "$work/out" && ok "p11tool sees the private key of the shared login" \
  || { bad "p11tool sees the private key of the shared login"; cat "$work/out"; }

step "OpenSSL with the libp11 engine"
engine=$(ls /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so /usr/lib/*/engines-*/pkcs11.so 2>/dev/null | head -1)
cat >"$work/openssl.cnf" <<CONF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
PIN = $pin
init = 0
CONF
check "openssl signs through the engine" env OPENSSL_CONF="$work/openssl.cnf" openssl dgst -sha256 -engine pkcs11 \
  -keyform engine -sign "pkcs11:id=%01;type=private" -out "$work/sig.engine" "$work/data"
check "openssl verifies the engine's signature" openssl dgst -sha256 -verify "$work/pub1.pem" \
  -signature "$work/sig.engine" "$work/data"

step "PyKCS11"
cat >"$work/pykcs11_sign.py" <<'PY'
import sys
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
session.login(sys.argv[2])
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (1,))])[0]
data = open(sys.argv[3], "rb").read()
signature = session.sign(key, data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None))
open(sys.argv[4], "wb").write(bytes(signature))
certs = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])
print("certificates:", len(certs))
session.logout()
session.closeSession()
PY
check "PyKCS11 signs" /usr/bin/python3 "$work/pykcs11_sign.py" "$module" "$pin" "$work/data" "$work/sig.py"
check "openssl verifies PyKCS11's signature" openssl dgst -sha256 -verify "$work/pub1.pem" \
  -signature "$work/sig.py" "$work/data"

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
