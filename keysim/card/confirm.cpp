// Confirmation on the key's buttons: manual presses, the automatic policy and the
// key's own time-out, all evaluated from timestamps when someone looks.
#include <stdexcept>

#include "card_impl.h"

namespace kavra::keysim::card {

void Impl::startConfirmation(const std::string& kind, std::function<void()> onOk, const std::string& text) {
    confirm = Confirmation{};
    confirm.state = Confirmation::State::Waiting;
    confirm.kind = kind;
    confirm.started = now();
    confirm.onOk = std::move(onOk);
    displayText = text;
}

void Impl::settleConfirmation() {
    if (confirm.state != Confirmation::State::Waiting) return;
    const auto elapsed = now() - confirm.started;
    const auto autoDelay = std::chrono::milliseconds(info.autoDelayMs);
    if (info.autoPress != "none" && elapsed >= autoDelay && autoDelay < confirmTimeout) {
        resolve(info.autoPress == "ok");
    } else if (elapsed >= confirmTimeout) {
        confirm.state = Confirmation::State::Expired;
        confirm.onOk = nullptr;
        confirm.signPending = false;
    }
}

void Impl::press(bool ok) {
    settleConfirmation();   // a press after the key gave up counts for nothing
    resolve(ok);
}

void Impl::resolve(bool ok) {
    if (confirm.state != Confirmation::State::Waiting) return;
    if (!ok) {
        confirm.state = Confirmation::State::Cancelled;
        confirm.onOk = nullptr;
        confirm.signPending = false;
        return;
    }
    auto action = std::move(confirm.onOk);
    confirm.onOk = nullptr;
    confirm.state = Confirmation::State::Ok;
    if (!action) return;
    // What OK approves is committed on its own, whatever command comes next.
    const bool outer = inTx;
    try {
        action();
        if (!outer && inTx) {
            store_.commit();
            inTx = false;
        }
    } catch (...) {
        if (!outer && inTx) {
            inTx = false;
            store_.rollback();
            loadAll();
        }
        confirm.state = Confirmation::State::Cancelled;
        confirm.signPending = false;
    }
}

void Impl::setAuto(const std::string& policy, int delayMs) {
    if (policy != "none" && policy != "ok" && policy != "cancel")
        throw std::invalid_argument("automatic button must be none, ok or cancel");
    if (delayMs < 0) throw std::invalid_argument("negative button delay");
    const CardInfo before = info;
    info.autoPress = policy;
    info.autoDelayMs = delayMs;
    try {
        saveInfo();
        store_.commit();
        inTx = false;
    } catch (...) {
        if (inTx) store_.rollback();
        inTx = false;
        info = before;
        throw;
    }
}

}  // namespace kavra::keysim::card
