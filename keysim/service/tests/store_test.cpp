/*
 * Exercises SqliteStore against a real file in a temporary directory. A first store writes,
 * commits and rolls back; a second one, opened on the same file with OpenExisting, must see only
 * the committed state. The second test checks which paths the constructor refuses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kavra/test/keysim_fixture.h"
#include "sqlite_store.h"

namespace {

using kavra::keysim::Bytes;
using kavra::keysim::service::SqliteStore;

Bytes B(std::initializer_list<uint8_t> b) { return Bytes(b); }

// Each begin opens a batch of puts and erases that commit keeps and rollback discards. The first
// store is destroyed at the end of the block, so the reopened one reads only what reached the
// file.
TEST(SqliteStore, KeepsCommittedValuesAndDropsRolledBackOnes) {
    kavra::test::TempDir dir;
    const std::string path = dir.path() + "/k.db";
    {
        SqliteStore s(path, SqliteStore::Mode::CreateNew);
        EXPECT_FALSE(s.get("a"));
        s.begin();
        s.put("a", B({1, 2, 3}));
        s.put("empty", Bytes{});
        s.commit();
        s.begin();
        s.put("a", B({9}));
        s.put("b", B({7}));
        s.rollback();
        s.begin();
        s.put("gone", B({5}));
        // A put and an erase of the same name in one committed batch must leave no entry.
        s.erase("gone");
        s.commit();
    }
    SqliteStore s(path, SqliteStore::Mode::OpenExisting);
    EXPECT_EQ(s.get("a"), B({1, 2, 3}));
    // An empty value must read back as present but empty, unlike the absent names checked with
    // EXPECT_FALSE.
    EXPECT_EQ(s.get("empty"), Bytes{});
    EXPECT_FALSE(s.get("b"));
    EXPECT_FALSE(s.get("gone"));
    // Names are data, never SQL.
    const std::string odd = "x'); DROP TABLE blobs; --";
    s.put(odd, B({4}));
    EXPECT_EQ(s.get(odd), B({4}));
    // The earlier entry must still be there, so the odd name changed nothing in the table.
    EXPECT_EQ(s.get("a"), B({1, 2, 3}));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The database file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SqliteStore, RefusesExistingAndForeignFiles) {
    kavra::test::TempDir dir;
    const std::string path = dir.path() + "/k.db";
    { SqliteStore s(path, SqliteStore::Mode::CreateNew); }
    // CreateNew must refuse a path that already holds a store, and OpenExisting a path with no
    // file.
    EXPECT_THROW(SqliteStore(path, SqliteStore::Mode::CreateNew), std::runtime_error);
    EXPECT_THROW(SqliteStore(dir.path() + "/missing.db", SqliteStore::Mode::OpenExisting), std::runtime_error);
    const std::string text = dir.path() + "/text.db";
    std::ofstream(text) << "this is not a database at all, just some text of a certain length.......";
    // A plain text file must be refused rather than opened as a database.
    EXPECT_THROW(SqliteStore(text, SqliteStore::Mode::OpenExisting), std::runtime_error);
    // A directory must be refused as well.
    EXPECT_THROW(SqliteStore(dir.path(), SqliteStore::Mode::OpenExisting), std::runtime_error);
}

}  // namespace
