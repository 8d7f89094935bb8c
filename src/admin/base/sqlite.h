#pragma once

#include "admin/base/datahome.h"

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace ostrelo::admin {

class Database;

// A prepared statement, reset and rebound for each use.
class Statement final {
public:
    Statement() = default;
    Statement(Database &db, std::string_view sql);
    ~Statement();
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, std::string_view text);
    Statement &bindBlob(int index, const void *data, size_t len);
    Statement &bindNull(int index);
    // True while there is a row; false when the statement is done.
    bool step();
    // Runs a statement that yields no row.
    void run();
    void reset();

    std::int64_t int64At(int column) const;
    // Valid until the next step or reset.
    std::string_view textAt(int column) const;
    std::string_view blobAt(int column) const;
    bool isNull(int column) const;
    // For loops that read millions of rows and call the library directly.
    sqlite3_stmt *handle() const { return m_stmt; }

private:
    [[noreturn]] void fail(int rc) const;
    Database *m_db = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
};

// One connection to the store's index.
class Database final {
public:
    Database() = default;
    // Opens an existing database (create = false) or creates it; failures name the file.
    Database(const std::string &path, bool create);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    void exec(const char *sql);
    std::int64_t lastInsertId() const;
    sqlite3 *handle() const { return m_db; }
    const std::string &path() const { return m_path; }
    // The error text for a failed call, naming the store and what the library reported.
    [[noreturn]] void fail(int rc, std::string_view what = {}) const;

private:
    sqlite3 *m_db = nullptr;
    std::string m_path;
};

// A write transaction that rolls back unless committed. It takes the write lock at once, so
// two writers queue up instead of failing halfway.
class WriteTransaction final {
public:
    explicit WriteTransaction(Database &db);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;
    void commit();

private:
    Database &m_db;
    bool m_done = false;
};

// A read transaction: everything read inside it comes from one state of the index, whatever
// other connections commit meanwhile.
class ReadTransaction final {
public:
    explicit ReadTransaction(Database &db);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

private:
    Database &m_db;
};

}  // namespace ostrelo::admin
