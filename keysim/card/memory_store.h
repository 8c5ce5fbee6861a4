// An in-memory key store with transactions, for tests of the card engine and of
// anything built on it.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "card.h"

namespace kavra::keysim {

// Holds committed values in data_ and stages every put and erase in pending_ until commit copies
// them over or rollback drops them. While a transaction is open, get looks in pending_ first, so
// callers see their own uncommitted writes. Writing, committing or rolling back outside a
// transaction throws std::logic_error, and so does a nested begin. The counters and contents() let
// tests check how often the code under test wrote, committed or rolled back, and what was finally
// stored.
class MemoryKeyStore : public KeyStore {
public:
    std::optional<Bytes> get(std::string_view name) override {
        if (tx_) {
            auto p = pending_.find(std::string(name));
            // A pending erase is stored as nullopt, so this returns nullopt and hides the
            // committed value until commit.
            if (p != pending_.end()) return p->second;
        }
        auto it = data_.find(std::string(name));
        if (it == data_.end()) return std::nullopt;
        return it->second;
    }
    void put(std::string_view name, std::span<const uint8_t> value) override {
        need();
        pending_[std::string(name)] = Bytes(value.begin(), value.end());
        ++writes_;
    }
    void erase(std::string_view name) override {
        need();
        // An empty optional is the erase marker that commit turns into data_.erase.
        pending_[std::string(name)] = std::nullopt;
        ++writes_;
    }
    void begin() override {
        if (tx_) throw std::logic_error("nested transaction");
        tx_ = true;
    }
    void commit() override {
        need();
        for (auto& [k, v] : pending_) {
            // Pending values are moved out because pending_ is cleared straight after.
            if (v) data_[k] = std::move(*v);
            else data_.erase(k);
        }
        pending_.clear();
        tx_ = false;
        ++commits_;
    }
    void rollback() override {
        need();
        pending_.clear();
        tx_ = false;
        ++rollbacks_;
    }

    bool inTransaction() const { return tx_; }
    int commits() const { return commits_; }
    int rollbacks() const { return rollbacks_; }
    int writes() const { return writes_; }
    // Shows committed data only; staged writes are not visible here.
    const std::map<std::string, Bytes>& contents() const { return data_; }

private:
    void need() const {
        if (!tx_) throw std::logic_error("no transaction");
    }
    std::map<std::string, Bytes> data_;
    std::map<std::string, std::optional<Bytes>> pending_;
    bool tx_ = false;
    int commits_ = 0, rollbacks_ = 0, writes_ = 0;
};

}  // namespace kavra::keysim
