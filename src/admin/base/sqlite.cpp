/*
 * Wraps SQLite connections, prepared statements and transactions so that failed calls become
 * AdminError exceptions. A Statement reports its errors through the Database it was prepared on,
 * which therefore has to outlive its use. Database::fail turns result codes into messages that
 * name the store. The transaction classes work by scope: they begin in the constructor and end in
 * the destructor, where errors are ignored because a destructor must not throw.
 */
#include "admin/base/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace ostrelo::admin {
namespace {

// Used as a count of tries: each try sleeps at least one millisecond, so 10000 of them wait ten
// seconds or longer.
constexpr int kBusyWaitMilliseconds = 10000;

}  // namespace

Statement::Statement(Database &db, std::string_view sql) : m_db(&db)
{
    // The length is passed along, so the text needs no terminating null. With no tail pointer
    // given, anything after the first SQL statement is ignored.
    const int rc = sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
    if (rc != SQLITE_OK)
        db.fail(rc);
}

Statement::~Statement()
{
    // Finalizing a null statement does nothing, which covers default-constructed and moved-from
    // objects.
    sqlite3_finalize(m_stmt);
}

Statement::Statement(Statement &&other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_stmt(std::exchange(other.m_stmt, nullptr))
{
}

Statement &Statement::operator=(Statement &&other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_db = std::exchange(other.m_db, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
    }
    return *this;
}

void Statement::fail(int rc) const
{
    m_db->fail(rc);
}

Statement &Statement::bind(int index, std::int64_t value)
{
    if (const int rc = sqlite3_bind_int64(m_stmt, index, value); rc != SQLITE_OK)
        fail(rc);
    return *this;
}

Statement &Statement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes the library copy the text, so the caller's buffer may go away before
    // the step.
    if (const int rc = sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        rc != SQLITE_OK)
        fail(rc);
    return *this;
}

Statement &Statement::bindBlob(int index, const void *data, size_t len)
{
    if (const int rc = sqlite3_bind_blob64(m_stmt, index, data, len, SQLITE_TRANSIENT); rc != SQLITE_OK)
        fail(rc);
    return *this;
}

Statement &Statement::bindNull(int index)
{
    if (const int rc = sqlite3_bind_null(m_stmt, index); rc != SQLITE_OK)
        fail(rc);
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Ends the failed run so that the statement can be bound and run again; rc already holds the
    // error.
    sqlite3_reset(m_stmt);
    fail(rc);
}

void Statement::run()
{
    // Clears any earlier run that was left partway; the bound values survive a reset.
    reset();
    step();
    reset();
}

void Statement::reset()
{
    sqlite3_reset(m_stmt);
}

std::int64_t Statement::int64At(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

std::string_view Statement::textAt(int column) const
{
    // The text is fetched before its size, because fetching may convert the value to UTF-8 and
    // change its length.
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    if (!p)
        return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column))};
}

std::string_view Statement::blobAt(int column) const
{
    const auto *p = static_cast<const char *>(sqlite3_column_blob(m_stmt, column));
    // SQL NULL and a zero-length blob both arrive here as a null pointer; isNull tells them apart.
    if (!p)
        return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column))};
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

Database::Database(const std::string &path, bool create) : m_path(path)
{
    // NOMUTEX leaves out the connection's own locking, so two threads must not use one connection
    // at the same time.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle, which holds the message. The message is copied
        // before the close, and the close happens here because the destructor does not run when a
        // constructor throws.
        const std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw AdminError("Cannot open the cache store '" + path + "': " + message);
    }
    sqlite3_extended_result_codes(m_db, 1);
    // Another viewer or the command-line tool may hold the write lock for a moment. The
    // library's own wait sleeps up to 100 ms between tries, and so misses the short gaps that an
    // import leaves between its transactions; this one looks every millisecond.
    sqlite3_busy_handler(
        m_db,
        [](void *, int tries) -> int {
            // The count starts at 0 for each wait; returning 0 gives up, and the blocked call then
            // fails as busy.
            if (tries >= kBusyWaitMilliseconds)
                return 0;
            sqlite3_sleep(1);
            return 1;
        },
        nullptr);
}

Database::~Database()
{
    // If statements are still open, the library puts off the real close until the last one is
    // finalized.
    sqlite3_close_v2(m_db);
}

void Database::exec(const char *sql)
{
    char *error = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // Copied so that the library's buffer can be freed before fail throws.
        const std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        fail(rc, message);
    }
}

std::int64_t Database::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

void Database::fail(int rc, std::string_view what) const
{
    const std::string detail = what.empty() ? std::string(sqlite3_errmsg(m_db)) : std::string(what);
    // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xff is 5, SQLITE_BUSY.
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        throw AdminError("The cache store '" + m_path + "' is damaged: " + detail);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        throw AdminError("The cache store '" + m_path + "' is busy (another program holds it): " + detail);
    case SQLITE_FULL:
        throw AdminError("The cache store '" + m_path + "' is full: " + detail);
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
        throw AdminError("The cache store '" + m_path + "' cannot be written: " + detail);
    default:
        throw AdminError("The cache store '" + m_path + "' failed: " + detail);
    }
}

WriteTransaction::WriteTransaction(Database &db) : m_db(db)
{
    m_db.exec("BEGIN IMMEDIATE");
}

WriteTransaction::~WriteTransaction()
{
    // Calls the library directly, since Database::exec would throw on an error.
    if (!m_done)
        sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void WriteTransaction::commit()
{
    m_db.exec("COMMIT");
    // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
    m_done = true;
}

ReadTransaction::ReadTransaction(Database &db) : m_db(db)
{
    m_db.exec("BEGIN");
    try {
        // A deferred transaction takes its snapshot at its first read, so one is done here.
        m_db.exec("SELECT 1 FROM sqlite_schema LIMIT 1");
    } catch (...) {
        // The destructor will not run after a throw from here, so the open transaction is ended by
        // hand.
        sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

ReadTransaction::~ReadTransaction()
{
    // Nothing was written; ending the transaction only lets the snapshot go.
    sqlite3_exec(m_db.handle(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace ostrelo::admin
