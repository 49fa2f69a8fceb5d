// A small pool over MariaDB Connector/C. Anything that carries outside input goes through
// prepared statements (the params overloads); plain text SQL is for fixed statements only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct st_mysql;
struct st_mysql_stmt;

namespace site {

struct DbOptions {
    std::string host = "127.0.0.1";
    int port = 3306;
    std::string user = "root";
    std::string password;
    std::string name;             // the database; created when missing
    unsigned timeoutSeconds = 15; // connect, read and write each
    size_t maxConnections = 16;
};

// A failure of the database. code is the server's or the client library's error number.
class DbError : public std::runtime_error {
public:
    DbError(const std::string& message, unsigned code) : std::runtime_error(message), code(code) {}
    unsigned code;
    bool DuplicateKey() const { return code == 1062; }
    // The server is not there: not running, not reachable, gone or going away.
    bool ServerGone() const {
        return code == 2002 || code == 2003 || code == 2006 || code == 2013 || code == 2055 ||
               code == 1053 || code == 1927;
    }
};

using DbValue = std::variant<std::nullptr_t, int64_t, std::string>;
using DbRow = std::vector<std::optional<std::string>>;

// One connection with the statements it has prepared, kept for reuse while it lives in the pool.
class DbConnection {
public:
    explicit DbConnection(st_mysql* handle) : m_(handle) {}
    ~DbConnection(); // closes the statements and the connection
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;
    // Fixed SQL without outside input.
    uint64_t Exec(const std::string& sql);
    std::vector<DbRow> Query(const std::string& sql);
    // Prepared statements: every ? bound to the value at its position.
    uint64_t Exec(const std::string& sql, const std::vector<DbValue>& params);
    std::vector<DbRow> Query(const std::string& sql, const std::vector<DbValue>& params);
    std::optional<DbRow> QueryOne(const std::string& sql, const std::vector<DbValue>& params);
    uint64_t LastInsertId() const { return lastInsertId_; }
    bool Broken() const { return broken_; }
    bool InTransaction() const { return inTransaction_; }
    void Begin();
    void Commit();
    void Rollback() noexcept;
    st_mysql* Handle() const { return m_; }

private:
    friend class Database;
    [[noreturn]] void Fail(const std::string& what, unsigned code, const std::string& message);
    // The statement of this SQL text, prepared once per connection and bound anew for each run.
    st_mysql_stmt* Prepared(const std::string& sql);
    void Forget(const std::string& sql) noexcept;
    // Binds, executes and (for Query) stores the results of the prepared statement.
    st_mysql_stmt* Run(const std::string& sql, const std::vector<DbValue>& params);
    st_mysql* m_;
    std::unordered_map<std::string, st_mysql_stmt*> statements_;
    std::chrono::steady_clock::time_point lastUsed_ = std::chrono::steady_clock::now();
    uint64_t lastInsertId_ = 0;
    bool broken_ = false;
    bool inTransaction_ = false;
};

class Database {
public:
    explicit Database(DbOptions options);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // A pooled connection, returned when the lease ends (closed instead when it broke).
    class Lease {
    public:
        Lease(Database* db, std::unique_ptr<DbConnection> c) : db_(db), c_(std::move(c)) {}
        Lease(Lease&&) noexcept = default;
        ~Lease();
        DbConnection* operator->() const { return c_.get(); }
        DbConnection& operator*() const { return *c_; }

    private:
        Database* db_;
        std::unique_ptr<DbConnection> c_;
    };
    Lease Acquire();

    // Runs fn(connection) inside a transaction: committed when fn returns, rolled back when
    // it throws (the exception goes on).
    template <typename Fn> auto Transaction(Fn&& fn) {
        Lease c = Acquire();
        c->Begin();
        try {
            if constexpr (std::is_void_v<decltype(fn(*c))>) {
                fn(*c);
                c->Commit();
            } else {
                auto result = fn(*c);
                c->Commit();
                return result;
            }
        } catch (...) {
            c->Rollback();
            throw;
        }
    }

    const DbOptions& Options() const { return options_; }

private:
    st_mysql* Connect();
    void Release(std::unique_ptr<DbConnection> c);

    DbOptions options_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<DbConnection>> idle_;
    size_t open_ = 0;
};

// True when name is a plain identifier that needs no quoting ([A-Za-z0-9_], 1..64).
bool PlainIdentifier(const std::string& name);

} // namespace site
