// libFuzzer target: the card engine's command dispatcher. The input is a stream of
// requests cut by FrameLength; the first byte chooses whether the user PIN is verified
// first, so that key commands get past their PIN check, whether buttons are pressed, and
// whether the key works ahead between requests as the service lets it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "card_impl.h"
#include "crypto.h"
#include "memory_store.h"

namespace {

const kavra::keysim::MemoryKeyStore& Pristine() {
    static const kavra::keysim::MemoryKeyStore store = [] {
        kavra::keysim::MemoryKeyStore s;
        kavra::keysim::ProvisionOptions o;
        o.confirm = "sign";
        kavra::keysim::Card::Provision(s, o);
        // A 1024-bit transport key: the PIN verification that most inputs start with
        // then costs a fraction of the 2048-bit operation; the commands are the same.
        kavra::keysim::card::Pkey tk = kavra::keysim::card::RsaGenerate(1024);
        kavra::keysim::card::Record r = kavra::keysim::card::RsaParts(tk.get());
        r.setU32("alg", 1);
        r.setU32("size", 16);
        r.setU32("private", 1);
        s.begin();
        s.put(kavra::keysim::card::KeyName(kavra::keysim::card::kTransportKey), r.serialize());
        // Small object-store areas: each input copies the key's state twice, and the
        // commands treat a file of any size alike.
        const kavra::keysim::Bytes area(1024, 0);
        s.put(kavra::keysim::card::FileName(kavra::keysim::card::kFidPrivate), area);
        s.put(kavra::keysim::card::FileName(kavra::keysim::card::kFidPublic), area);
        s.commit();
        return s;
    }();
    return store;
}

void VerifyPin(kavra::keysim::Card& card, kavra::keysim::Session& s) {
    using namespace kavra::keysim::card;
    auto reply = [&](kavra::keysim::Bytes cmd) {
        kavra::keysim::Bytes r = card.process(s, cmd);
        r.resize(r.size() - 2);
        return r;
    };
    // The transport key's public half, read from the key once.
    static const Pkey pub = [&] {
        kavra::keysim::Bytes n = reply({0xE0, 0xB4, 0x01, 0x1B, 0x02, 0x20, 0x00});
        kavra::keysim::Bytes e = reply({0xE0, 0xB4, 0x02, 0x1B, 0x02, 0x20, 0x00});
        return RsaFromParts(n, e, {}, {}, {}, {}, {}, {});
    }();
    kavra::keysim::Bytes block{'2', '7', '1', '8', '2', '8'};
    kavra::keysim::Bytes ch = reply({0x00, 0x84, 0x00, 0x00, 0x08});
    block.insert(block.end(), ch.begin(), ch.end());
    auto ct = RsaEncryptPkcs1(pub.get(), block);
    if (!ct) abort();
    kavra::keysim::Bytes cmd{0x84, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00};
    cmd.insert(cmd.end(), ct->begin(), ct->end());
    card.process(s, cmd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    kavra::keysim::MemoryKeyStore store = Pristine();
    kavra::keysim::Card card(store);
    auto session = card.openSession();
    if (data[0] & 1) VerifyPin(card, *session);
    size_t pos = 1;
    while (pos < size) {
        auto n = kavra::keysim::FrameLength(data + pos, size - pos);
        size_t take = n ? std::min(*n, size - pos) : size - pos;
        if (take == 0) take = 1;
        kavra::keysim::Bytes reply = card.process(*session, std::span<const uint8_t>(data + pos, take));
        if (reply.size() < 2 || reply.size() > 16384 || store.inTransaction()) abort();
        if (data[0] & 2) card.press((data[0] & 4) != 0);
        if (data[0] & 8) card.prepare(*session);
        pos += take;
    }
    return 0;
}
