// One virtual key's persistent state: a SQLite database file with a single table of
// named blobs. Every committed transaction is durable (synchronous=FULL), so a killed
// service loses nothing a command had acknowledged.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "card.h"

namespace kavra::keysim::service {

class SqliteStore final : public KeyStore {
public:
    enum class Mode { CreateNew, OpenExisting };

    // Throws std::runtime_error with a one-line reason ("... exists", "not a virtual key file").
    SqliteStore(const std::string& path, Mode mode);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    std::optional<Bytes> get(std::string_view name) override;
    void put(std::string_view name, std::span<const uint8_t> value) override;
    void erase(std::string_view name) override;
    void begin() override;
    void commit() override;
    void rollback() override;

    const std::string& path() const { return path_; }

private:
    struct StmtDeleter {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

    void exec(const char* sql);
    Stmt prepare(const char* sql);
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    sqlite3* db_ = nullptr;
    Stmt get_, put_, erase_, begin_, commit_, rollback_;
    bool inTransaction_ = false;
};

}  // namespace kavra::keysim::service
