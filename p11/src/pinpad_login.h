// PIN entry on the pinpad dialogs: in the pinpad daemon when one runs, else in the
// calling application's process.
#pragma once

#include <p11-kit/pkcs11.h>

namespace kavra::p11 {

// Shows the PIN dialog for the slot; the dialog verifies the typed PIN on the key through
// the token library's login. Returns a CKR_* value.
// With a pinpad daemon running, the dialog is the daemon's and the PIN stays out of this
// process; otherwise it runs here.
CK_RV PinpadLogin(CK_SLOT_ID slot);

// Whether tokens report CKF_PROTECTED_AUTHENTICATION_PATH to this program, so that it logs
// in without a PIN and the pinpad asks for it (setting KAVRA_PROTECTED_AUTH_PATH, see
// auth_path.h).
bool ProtectedAuthenticationPath();

}  // namespace kavra::p11
