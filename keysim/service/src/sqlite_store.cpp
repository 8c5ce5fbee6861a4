/*
 * Keeps named binary values in one SQLite table inside a key file, which is either created new or
 * opened as an existing one. The constructor creates or checks the file and opens it in WAL mode
 * with full sync. It then writes or checks the application id and schema version, and prepares
 * cached statements for get, put, erase and the transaction steps. Each accessor binds into its
 * cached statement, and a scope guard resets it, so the statement can be used again even when a
 * step throws. begin, commit and rollback keep inTransaction_ up to date, and the destructor uses
 * it to roll back an unfinished transaction.
 */
#include "sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavra::keysim::service {

namespace {
// "KVSK": marks our key files so that an unrelated SQLite database is refused.
constexpr int kApplicationId = 0x4B56534B;
// The user_version an existing file must carry; CreateNew writes this same value.
constexpr int kSchemaVersion = 1;
}  // namespace

SqliteStore::SqliteStore(const std::string& path, Mode mode) : path_(path) {
    if (mode == Mode::CreateNew) {
        // Create the file ourselves so it is user-only from its first moment and an
        // existing file (or a symlink planted in its place) is never overwritten.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error(path + ": " + std::strerror(errno));
        ::close(fd);
    } else {
        struct stat st {};
        // stat follows symlinks, so a link to a regular file passes, while a missing path fails
        // here with errno's text.
        if (::stat(path.c_str(), &st) != 0)
            throw std::runtime_error(path + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            throw std::runtime_error(path + ": not a regular file");
    }

    // There is no SQLITE_OPEN_CREATE flag, so the file must already exist (CreateNew has just made
    // it). FULLMUTEX makes SQLite serialize the connection's use across threads.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // On failure, sqlite3_open_v2 may still return a handle; the message then comes from that
        // handle, otherwise from the result code.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error(path + ": " + msg);
    }
    // Another connection's lock is retried for up to 5 seconds before a busy error is reported.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);

    try {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        Stmt appId = prepare("PRAGMA application_id");
        // A freshly created empty file reads 0 here; the id is checked only for existing files.
        int id = sqlite3_step(appId.get()) == SQLITE_ROW ? sqlite3_column_int(appId.get(), 0) : 0;
        appId.reset();
        if (mode == Mode::CreateNew) {
            // Id, version and table are written in one transaction, so either all three are stored
            // or none are.
            exec("BEGIN IMMEDIATE");
            exec("PRAGMA application_id=1263948619");   // kApplicationId
            exec("PRAGMA user_version=1");
            exec("CREATE TABLE blobs(name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID");
            exec("COMMIT");
        } else if (id != kApplicationId) {
            throw std::runtime_error(path + ": not a virtual key file");
        } else {
            Stmt ver = prepare("PRAGMA user_version");
            int v = sqlite3_step(ver.get()) == SQLITE_ROW ? sqlite3_column_int(ver.get(), 0) : 0;
            if (v != kSchemaVersion)
                throw std::runtime_error(path + ": unsupported key file version " + std::to_string(v));
        }
        get_ = prepare("SELECT value FROM blobs WHERE name=?1");
        // This is an upsert: putting an existing name replaces its value.
        put_ = prepare("INSERT INTO blobs(name, value) VALUES(?1, ?2) "
                       "ON CONFLICT(name) DO UPDATE SET value=excluded.value");
        erase_ = prepare("DELETE FROM blobs WHERE name=?1");
        begin_ = prepare("BEGIN IMMEDIATE");
        commit_ = prepare("COMMIT");
        rollback_ = prepare("ROLLBACK");
    } catch (const std::runtime_error& e) {
        // The statements are released before the close, because sqlite3_close fails while prepared
        // statements remain.
        get_.reset(); put_.reset(); erase_.reset(); begin_.reset(); commit_.reset(); rollback_.reset();
        sqlite3_close(db_);
        db_ = nullptr;
        // A message from SQLite about a non-database file reads "file is not a database".
        std::string msg = e.what();
        // Messages that already start with the path (this constructor's own throws) pass through
        // unchanged. Others are labelled, e.g. "file is not a database" becomes "<path>: not a
        // virtual key file (file is not a database)".
        if (msg.find(path) != 0) msg = path + ": not a virtual key file (" + msg + ")";
        throw std::runtime_error(msg);
    }
}

SqliteStore::~SqliteStore() {
    // An unfinished transaction is rolled back, and the result is ignored.
    if (inTransaction_) sqlite3_step(rollback_.get());
    get_.reset(); put_.reset(); erase_.reset(); begin_.reset(); commit_.reset(); rollback_.reset();
    sqlite3_close(db_);
}

void SqliteStore::fail(const std::string& what) {
    throw std::runtime_error(path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void SqliteStore::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // err can be null on failure, so the text falls back to "error"; the path is added by the
        // caller's catch.
        std::string msg = err ? err : "error";
        sqlite3_free(err);
        throw std::runtime_error(msg);
    }
}

SqliteStore::Stmt SqliteStore::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db_));
    return Stmt(s);
}

namespace {
// Resets a cached statement when the scope ends, whatever happened.
struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};
}  // namespace

std::optional<Bytes> SqliteStore::get(std::string_view name) {
    sqlite3_stmt* s = get_.get();
    Reset r{s};
    // With SQLITE_STATIC the name is not copied, so it must stay valid until Reset clears the
    // bindings at scope end.
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("read");
    // The blob pointer is valid only until the statement is reset, so it is copied into Bytes,
    // which is built before Reset runs.
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 0));
    int n = sqlite3_column_bytes(s, 0);
    return Bytes(p, p + n);
}

void SqliteStore::put(std::string_view name, std::span<const uint8_t> value) {
    sqlite3_stmt* s = put_.get();
    Reset r{s};
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    // A zero-length blob must still be a blob, not NULL.
    static const uint8_t empty = 0;
    // Binding a null pointer would store NULL and break the NOT NULL column; the static byte gives
    // a non-null pointer with length 0.
    sqlite3_bind_blob(s, 2, value.empty() ? &empty : value.data(), static_cast<int>(value.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) fail("write");
}

void SqliteStore::erase(std::string_view name) {
    sqlite3_stmt* s = erase_.get();
    Reset r{s};
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    // Erasing a name that is not there still ends in DONE, so it is not an error.
    if (sqlite3_step(s) != SQLITE_DONE) fail("erase");
}

void SqliteStore::begin() {
    Reset r{begin_.get()};
    if (sqlite3_step(begin_.get()) != SQLITE_DONE) fail("begin");
    // The flag is set only after BEGIN succeeds.
    inTransaction_ = true;
}

void SqliteStore::commit() {
    Reset r{commit_.get()};
    if (sqlite3_step(commit_.get()) != SQLITE_DONE) fail("commit");
    inTransaction_ = false;
}

void SqliteStore::rollback() {
    // Rollback does nothing outside a transaction and ignores the step result, so it never throws
    // and can be used in cleanup paths.
    if (!inTransaction_) return;
    Reset r{rollback_.get()};
    sqlite3_step(rollback_.get());
    inTransaction_ = false;
}

}  // namespace kavra::keysim::service
