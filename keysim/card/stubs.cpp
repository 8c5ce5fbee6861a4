/*
 * Each of these Impl command handlers only calls Fail with kBadIns, so every one of these
 * instructions is refused as unsupported.
 */
#include "card_impl.h"
namespace keysim::card {
void Impl::exportKey(Ctx&) { Fail(sw::kBadIns); }
void Impl::verifyUserPin(Ctx&) { Fail(sw::kBadIns); }
void Impl::changeUserPin(Ctx&) { Fail(sw::kBadIns); }
void Impl::verifyAdmin(Ctx&) { Fail(sw::kBadIns); }
void Impl::secureUpdate(Ctx&) { Fail(sw::kBadIns); }
void Impl::resetUserPin(Ctx&) { Fail(sw::kBadIns); }
void Impl::initialise(Ctx&) { Fail(sw::kBadIns); }
void Impl::generateKey(Ctx&) { Fail(sw::kBadIns); }
void Impl::importKey(Ctx&) { Fail(sw::kBadIns); }
void Impl::setEnvironment(Ctx&) { Fail(sw::kBadIns); }
void Impl::performOperation(Ctx&) { Fail(sw::kBadIns); }
void Impl::signChunk(Ctx&) { Fail(sw::kBadIns); }
void Impl::deletePrivateKey(Ctx&) { Fail(sw::kBadIns); }
}
