// Files, challenges, device information, PIN states, options and service requests.
#include "card_impl.h"

namespace kavra::keysim::card {
namespace {

// Largest slice of a stored parameter record sent per reply in the chained read of
// parameterRecords; a 2500-byte record comes back as 1024, 1024 and 452 bytes.
constexpr size_t kChainChunk = 1024;
// Upper bound on one record written through parameterRecords; a longer write fails with kNoMemory
// and nothing is stored.
constexpr size_t kMaxParameterRecord = 4096;

// Builds an option key from the prefix followed by the hex of p1 then p2, so the same p1/p2 under
// different prefixes ("FE.", "FD.", "P203.", ...) names different options.
std::string OptionName(const char* prefix, uint8_t p1, uint8_t p2) {
    return prefix + Hex(std::array<uint8_t, 2>{p1, p2});
}

}  // namespace

// Reads a two-byte file id from the data; the directory id is accepted even though it is not in
// `files`, but readBinary and updateBinary refuse it afterwards.
void Impl::selectFile(Ctx& c) {
    Reader r(c.a.data);
    // A header-only command carries no file id, so it is refused before the reader is used.
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    uint16_t fid = r.u16();
    r.end();
    // Only p1 is checked here; any p2 is accepted.
    if (c.a.p1 != 0) Fail(sw::kBadP1P2);
    if (fid != kFidDir && !files.count(fid)) Fail(sw::kFileNotFound);
    c.s.selected = fid;
}

void Impl::readBinary(Ctx& c) {
    if (c.s.selected == 0 || c.s.selected == kFidDir) Fail(sw::kNoCurrentFile);
    const SecureBytes& f = files.at(c.s.selected);
    // The offset is p1:p2 as a 16-bit big-endian value, e.g. p1 0x01, p2 0x10 gives offset 272;
    // the length is Le, and an Le of 0 is refused rather than taken as "maximum".
    size_t offset = (size_t(c.a.p1) << 8) | c.a.p2;
    size_t len = c.a.le;
    if (len == 0 || len > kMaxReplyData) Fail(sw::kWrongLength);
    // Written as len > size - offset so that offset + len cannot overflow; reading exactly up to
    // the end passes (a 100-byte file, offset 90, length 10), while an offset equal to the size
    // fails for any nonzero length.
    if (offset > f.size() || len > f.size() - offset) Fail(sw::kBadOffset);
    c.out.assign(f.begin() + static_cast<long>(offset), f.begin() + static_cast<long>(offset + len));
}

// Overwrites bytes in place: the file keeps its size, so the data must fit between the offset and
// the current end.
void Impl::updateBinary(Ctx& c) {
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    if (c.s.selected == 0 || c.s.selected == kFidDir) Fail(sw::kNoCurrentFile);
    // The configuration file can be read but never written through this command.
    if (c.s.selected == kFidConfig) Fail(sw::kSecurity);   // the configuration is the key's own
    SecureBytes& f = files.at(c.s.selected);
    size_t offset = (size_t(c.a.p1) << 8) | c.a.p2;
    // The same overflow-free bound as readBinary; empty data at an offset equal to the size passes
    // and only saves the file again.
    if (offset > f.size() || c.a.data.size() > f.size() - offset) Fail(sw::kBadOffset);
    std::copy(c.a.data.begin(), c.a.data.end(), f.begin() + static_cast<long>(offset));
    saveFile(c.s.selected);
}

void Impl::getChallenge(Ctx& c) {
    if (c.a.p1 != 0 || c.a.p2 != 0) Fail(sw::kBadP1P2);
    if (c.a.le != 4 && c.a.le != 8) Fail(sw::kWrongLength);
    // Only 4 or 8 bytes; the new challenge replaces any earlier one stored in the session.
    c.s.challenge = RandomBytes(c.a.le);
    c.out = c.s.challenge;
}

void Impl::deviceInfo(Ctx& c) {
    if (c.a.p1 != 0 || c.a.p2 != 0) Fail(sw::kBadP1P2);
    c.out = info.devInfo;
}

void Impl::pinState(Ctx& c) {
    // The selector is p1:p2. 0x0010 gives the user PIN record (default flag, 0, tries, max tries),
    // 0x0011 the admin one (no default flag), and 0x0111 the unlock-code selector; the tries are
    // cut to one byte each.
    const uint16_t which = static_cast<uint16_t>((c.a.p1 << 8) | c.a.p2);
    if (which == 0x0010) {
        c.out = {static_cast<uint8_t>(user.isDefault ? 1 : 0), 0, static_cast<uint8_t>(user.tries),
                 static_cast<uint8_t>(user.maxTries)};
        // Le 4 gives the short four-byte record; any other Le, including 0, gives eight bytes.
        if (c.a.le != 4) c.out.insert(c.out.end(), {6, 16, 0, 0});   // full record: length limits
    } else if (which == 0x0011) {
        c.out = {0, 0, static_cast<uint8_t>(admin.tries), static_cast<uint8_t>(admin.maxTries)};
    } else if (which == 0x0111) {
        // Selector of the unlock-code protection key, at byte 2 and again at byte 6 (the
        // seventh byte of the raw reply), so that readers of either position agree.
        const uint8_t sel = info.unlockSelector;
        c.out = {0, 0, sel, 0, 0, 0, sel, 0};
    } else {
        Fail(sw::kBadP1P2);
    }
}

void Impl::setOption(Ctx& c) {
    // p1 must be 0, so only two names can be written: "FE." with 00 01 or with 00 02; the data is
    // exactly one byte.
    if (c.a.p1 != 0 || (c.a.p2 != 1 && c.a.p2 != 2)) Fail(sw::kBadP1P2);
    Reader r(c.a.data);
    uint8_t v = r.u8();
    r.end();
    options.set(OptionName("FE.", c.a.p1, c.a.p2), std::array<uint8_t, 1>{v});
    saveOptions();
}

void Impl::readOption(Ctx& c) {
    // A stored value that is not exactly one byte reads as 0, so an unset option and a malformed
    // one answer alike.
    auto byteOf = [&](uint8_t p2) {
        const SecureBytes& v = options.get(OptionName("FE.", 0, p2));
        return v.size() == 1 ? v[0] : uint8_t{0};
    };
    if (c.a.p1 == 0 && c.a.p2 == 0) {
        c.out = {byteOf(1), byteOf(2)};
    } else if (c.a.p1 == 1 && (c.a.p2 == 1 || c.a.p2 == 2)) {
        const SecureBytes& v = options.get(OptionName("FD.", c.a.p1, c.a.p2));
        // Any stored value whose length is not exactly two bytes is answered as 00 00.
        c.out = v.size() == 2 ? Plain(v) : Bytes{0, 0};
    } else {
        Fail(sw::kBadP1P2);
    }
}

void Impl::parameter16(Ctx& c) {
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    if (c.a.p1 != 0 || c.a.p2 != 0) Fail(sw::kBadP1P2);
    // The whole data replaces the earlier value, with no check on p2 beyond zero and no length
    // limit here.
    options.set("P16", c.a.data);
    saveOptions();
}

void Impl::parameter203(Ctx& c) {
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    const std::string name = OptionName("P203.", c.a.p1, c.a.p2);
    // Non-empty data replaces the value for this p1/p2 first; the reply is the current value in
    // every case, so empty data works as a read.
    if (!c.a.data.empty()) {
        options.set(name, c.a.data);
        saveOptions();
    }
    c.out = Plain(options.get(name));
}

void Impl::parameter302(Ctx& c) {
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    // Exactly eight data bytes, stored per p1/p2 with no reply.
    if (c.a.data.size() != 8) Fail(sw::kWrongLength);
    options.set(OptionName("P302.", c.a.p1, c.a.p2), c.a.data);
    saveOptions();
}

void Impl::parameterRecords(Ctx& c) {
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    auto name = [](uint8_t n) { return OptionName("P28.", 0, n); };
    // p1 0 with empty data lists the records, p1 0 with data stores record p2, p1 1 starts a
    // chained read of record p2 and p1 2 continues it.
    switch (c.a.p1) {
        case 0x00:
            if (c.a.data.empty()) {
                // The list of stored records: number and length.
                for (int n = 1; n <= 255; ++n) {
                    const SecureBytes& v = options.get(name(static_cast<uint8_t>(n)));
                    if (!options.has(name(static_cast<uint8_t>(n)))) continue;
                    c.out.push_back(static_cast<uint8_t>(n));
                    // For model "Q731" the length is one byte in 16-byte units, capped at 255 (a
                    // 4096-byte record gives 256, sent as 255); other models get a two-byte byte
                    // count.
                    if (info.model == "Q731") {
                        c.out.push_back(static_cast<uint8_t>(std::min<size_t>(255, v.size() / 16)));
                    } else {
                        PutU16(c.out, static_cast<uint16_t>(v.size()));
                    }
                }
                return;
            }
            // Record number 0 cannot be stored, which is why the list scan starts at 1.
            if (c.a.p2 == 0) Fail(sw::kBadP1P2);
            if (c.a.data.size() > kMaxParameterRecord) Fail(sw::kNoMemory);
            options.set(name(c.a.p2), c.a.data);
            saveOptions();
            return;
        case 0x01:
        case 0x02: {
            if (!c.a.data.empty()) Fail(sw::kWrongLength);
            if (!options.has(name(c.a.p2))) Fail(sw::kRefNotFound);
            // p1 1 restarts at offset 0; p1 2 must name the record of the running chain, and after
            // the last piece chainRecord is -1, so a further p1 2 fails with kConditions.
            if (c.a.p1 == 0x01) {
                c.s.chainRecord = c.a.p2;
                c.s.chainOffset = 0;
            } else if (c.s.chainRecord != c.a.p2) {
                Fail(sw::kConditions);
            }
            const SecureBytes& v = options.get(name(c.a.p2));
            // The offset is clamped in case the record was stored again shorter between reads:
            // offset 2048 on a record now 1500 bytes long gives an empty reply and ends the chain.
            size_t off = std::min(c.s.chainOffset, v.size());
            size_t n = std::min(kChainChunk, v.size() - off);
            c.out.assign(v.begin() + static_cast<long>(off), v.begin() + static_cast<long>(off + n));
            c.s.chainOffset = off + n;
            // kMoreData while bytes remain; a record of exactly 1024 bytes is sent whole in the
            // first reply and closes the chain at once.
            if (c.s.chainOffset < v.size()) {
                c.sw = sw::kMoreData;
            } else {
                c.s.chainRecord = -1;
            }
            return;
        }
        default:
            Fail(sw::kBadP1P2);
    }
}

void Impl::serviceRequest(Ctx& c) {
    // p1 0 reads the login flags, 1 sets them, 4 wipes the PIN cache, 5 returns the device name, 6
    // stores a 56-byte cache record and 7 reads it back.
    switch (c.a.p1) {
        case 0x00: {
            // As stored; the login bit is dropped whenever the verified state ends.
            PutU32(c.out, loginFlags);
            return;
        }
        case 0x01: {
            Reader r(c.a.data);
            uint32_t flags = r.u32();
            r.end();
            // Zero flags also end the verified state, before the new value is stored.
            if (flags == 0) clearVerified();
            loginFlags = flags;
            return;
        }
        case 0x04:
            // The bytes are wiped before the buffer is released.
            OPENSSL_cleanse(pinCache.data(), pinCache.size());
            pinCache.clear();
            return;
        case 0x05: {
            std::string name = "Kavra UKey " + info.serial;
            c.out.assign(name.begin(), name.end());
            return;
        }
        case 0x06: {
            Reader r(c.a.data);
            // The record must be exactly 56 bytes; it replaces the cache only after the reader has
            // been closed with end().
            SecureBytes rec = Secure(r.take(56));
            r.end();
            pinCache = std::move(rec);
            return;
        }
        case 0x07:
            // 56 zero bytes when no record is held, so the reply always has the same length.
            c.out = pinCache.size() == 56 ? Plain(pinCache) : Bytes(56, 0);
            return;
        default:
            Fail(sw::kBadIns);
    }
}

void Impl::buttonRequest(Ctx& c) {
    // Two fixed forms are recognised: ins 00 with p1 00, p2 00 polls the confirmation state into
    // the status word, and ins 09 with p1 1B, p2 00 cancels; polling with no confirmation started
    // fails with kConditions.
    if (c.a.ins == 0x00 && c.a.p1 == 0x00 && c.a.p2 == 0x00) {
        switch (confirm.state) {
            case Confirmation::State::Waiting: c.sw = sw::kWaitButton; return;
            case Confirmation::State::Ok: c.sw = sw::kOk; return;
            case Confirmation::State::Cancelled: c.sw = sw::kButtonCancel; return;
            case Confirmation::State::Expired: c.sw = sw::kButtonExpired; return;
            case Confirmation::State::Idle: Fail(sw::kConditions);
        }
    }
    if (c.a.ins == 0x09 && c.a.p1 == 0x1B && c.a.p2 == 0x00) {
        // Only a waiting confirmation becomes Cancelled; an Ok or Expired state stays as it is.
        // The callback and the pending signature are dropped in every case, so the
        // confirmed-signature result (EE9A) is refused afterwards, because it needs signPending.
        if (confirm.state == Confirmation::State::Waiting) confirm.state = Confirmation::State::Cancelled;
        confirm.onOk = nullptr;
        confirm.signPending = false;
        return;
    }
    Fail(sw::kBadP1P2);
}

}  // namespace kavra::keysim::card
