// One inserted key: its file, card engine, faults, request count and endpoint.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "card.h"
#include "faults.h"
#include "sqlite_store.h"
#include "wire.h"

namespace kavra::keysim::service {

struct VirtualKey {
    uint32_t slot = 0;
    std::string file;
    std::unique_ptr<SqliteStore> store;
    std::unique_ptr<Card> card;   // declared after store: destroyed first
    std::mutex cardMu;            // every call into card

    std::mutex mu;                // faults
    std::atomic<bool> removed{false};
    FaultList faults;
    // Whole requests received on this key's endpoint since insertion: card commands and the
    // service requests (11 11 xx, FD xx) alike, also those a fault answers, delays or drops.
    std::atomic<uint64_t> commands{0};

    // The key's endpoint: one thread (a KeyLoop) accepts its connections and serves them.
    std::string path;
    Fd listenFd;
    Fd wake;                               // eventfd: look at the flags below
    std::atomic<bool> acceptStop{false};   // removed: close the endpoint, keep the connections
    std::atomic<bool> loopStop{false};     // the service stops
    std::atomic<bool> loopDone{false};
    std::thread thread;

    void signal() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof(one));
    }
};

}  // namespace kavra::keysim::service
