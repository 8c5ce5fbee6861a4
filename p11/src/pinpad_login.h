// PIN entry on the pinpad dialogs, run inside the calling application's process.
#pragma once

#include <p11-kit/pkcs11.h>

namespace kavra::p11 {

// Shows the PIN dialog for the slot; the dialog verifies the typed PIN on the key through
// the token library's login. Returns a CKR_* value.
CK_RV PinpadLogin(CK_SLOT_ID slot);

}  // namespace kavra::p11
