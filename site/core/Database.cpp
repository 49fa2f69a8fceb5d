/*
 * Runs SQL over MariaDB Connector/C on pooled connections that callers borrow through a lease.
 * Acquire hands out an idle connection it has checked or opens a new one within the limit, and the
 * end of the lease passes it to Release, which pools or closes it. SQL without values goes to the
 * server as text; calls with values go through Run, which binds and executes a statement cached by
 * Prepared. A failed statement ends in Fail, which throws DbError and marks a lost connection
 * broken. The pool's mutex guards the idle list and open_, not the connections, which belong to
 * one lease at a time.
 */
#include "site/core/Database.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <poll.h>

#include <cctype>
#include <cstring>

namespace site {
namespace {
std::once_flag g_libraryInit;

// Decides whether an error costs the connection its place in the pool. Other errors, such as a
// duplicate key, leave it usable.
bool ConnectionLost(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONN_HOST_ERROR ||
           code == CR_CONNECTION_ERROR;
}
// True when nothing has arrived on the idle connection's socket: no end-of-stream, no error.
// Anything else (even unexpected data) is left to a ping to decide.
bool OpenLocally(MYSQL* m) {
    int fd = static_cast<int>(mysql_get_socket(m));
    if (fd < 0)
        return false;
    // A zero timeout makes poll return at once. A socket closed by the server counts as readable,
    // so a result of 0 means nothing is pending.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0)
        return true;
    return mysql_ping(m) == 0;
}
} // namespace

bool PlainIdentifier(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    // The cast matters for bytes above 127: where char is signed they would reach isalnum as
    // negative numbers, which is undefined.
    for (char ch : name)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'))
            return false;
    return true;
}

// ---------------------------------------------------------------- DbConnection

void DbConnection::Fail(const std::string& what, unsigned code, const std::string& message) {
    // The flag is set before the throw, so the lease that ends during unwinding already finds the
    // connection broken. Code 0, used for errors found on this side, never sets it.
    if (ConnectionLost(code))
        broken_ = true;
    throw DbError(what + ": " + message, code);
}

uint64_t DbConnection::Exec(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0)
        Fail("database", mysql_errno(m_), mysql_error(m_));
    // Statements that return rows are not meant for Exec; drop what came.
    if (MYSQL_RES* r = mysql_store_result(m_))
        mysql_free_result(r);
    lastInsertId_ = mysql_insert_id(m_);
    return mysql_affected_rows(m_);
}

std::vector<DbRow> DbConnection::Query(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0)
        Fail("database", mysql_errno(m_), mysql_error(m_));
    // Pulls the whole result to the client, which leaves the connection free for the next
    // statement.
    MYSQL_RES* r = mysql_store_result(m_);
    std::vector<DbRow> rows;
    if (!r) {
        // No result is normal for a statement without columns; with a nonzero column count it
        // means that reading the rows failed.
        if (mysql_field_count(m_) != 0)
            Fail("database", mysql_errno(m_), mysql_error(m_));
        return rows;
    }
    unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
        // Values may contain zero bytes, so each is copied by its length. A null pointer is an SQL
        // NULL and stays an empty optional.
        unsigned long* len = mysql_fetch_lengths(r);
        DbRow out(n);
        for (unsigned i = 0; i < n; ++i)
            if (row[i])
                out[i] = std::string(row[i], len[i]);
        rows.push_back(std::move(out));
    }
    mysql_free_result(r);
    return rows;
}

DbConnection::~DbConnection() {
    for (auto& [sql, st] : statements_)
        mysql_stmt_close(st);
    mysql_close(m_);
}

// The returned statement stays owned by the cache. A later call with a new text may close it when
// the cache is full, so finish with one statement before preparing another.
MYSQL_STMT* DbConnection::Prepared(const std::string& sql) {
    if (auto it = statements_.find(sql); it != statements_.end())
        return it->second;
    // Bounded: statements whose text varies (lists of values) must not pile up on the server.
    constexpr size_t kMaxStatements = 64;
    // With 64 texts cached, the 65th new one closes them all and the cache starts again at one
    // entry.
    if (statements_.size() >= kMaxStatements) {
        for (auto& [text, st] : statements_)
            mysql_stmt_close(st);
        statements_.clear();
    }
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st)
        Fail("database", mysql_errno(m_), mysql_error(m_));
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
        // Code and message are copied first because they live in the statement that is closed
        // next.
        unsigned code = mysql_stmt_errno(st);
        std::string message = mysql_stmt_error(st);
        mysql_stmt_close(st);
        Fail("database", code, message);
    }
    statements_.emplace(sql, st);
    return st;
}

void DbConnection::Forget(const std::string& sql) noexcept {
    if (auto it = statements_.find(sql); it != statements_.end()) {
        mysql_stmt_close(it->second);
        statements_.erase(it);
    }
}

MYSQL_STMT* DbConnection::Run(const std::string& sql, const std::vector<DbValue>& params) {
    MYSQL_STMT* st = Prepared(sql);
    // A statement that failed midway is prepared afresh next time.
    auto fail = [&](unsigned code, const std::string& message) {
        // The message is already a string of its own here, so closing the statement can't
        // invalidate it.
        Forget(sql);
        Fail("database", code, message);
    };
    if (mysql_stmt_param_count(st) != params.size())
        fail(0, "statement expects a different number of values");
    std::vector<MYSQL_BIND> binds(params.size());
    // The binds store addresses into ints, lengths and the caller's params, so these are sized up
    // front and must not move or go away before the execute.
    std::vector<long long> ints(params.size());
    std::vector<unsigned long> lengths(params.size());
    // The binds start zeroed: the vector value-initialises them.
    for (size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        if (std::holds_alternative<std::nullptr_t>(params[i])) {
            b.buffer_type = MYSQL_TYPE_NULL;
        } else if (auto* v = std::get_if<int64_t>(&params[i])) {
            ints[i] = *v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
        } else {
            const std::string& text = std::get<std::string>(params[i]);
            lengths[i] = text.size();
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(text.data());
            b.buffer_length = text.size();
            b.length = &lengths[i];
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0)
        fail(mysql_stmt_errno(st), mysql_stmt_error(st));
    if (mysql_stmt_execute(st) != 0)
        fail(mysql_stmt_errno(st), mysql_stmt_error(st));
    return st;
}

uint64_t DbConnection::Exec(const std::string& sql, const std::vector<DbValue>& params) {
    MYSQL_STMT* st = Run(sql, params);
    // Insert id and affected rows belong to the latest execution and are read before the statement
    // runs again.
    lastInsertId_ = mysql_stmt_insert_id(st);
    uint64_t affected = mysql_stmt_affected_rows(st);
    mysql_stmt_free_result(st);
    return affected;
}

std::vector<DbRow> DbConnection::Query(const std::string& sql, const std::vector<DbValue>& params) {
    MYSQL_STMT* st = Run(sql, params);
    auto fail = [&](unsigned code, const std::string& message) {
        Forget(sql);
        Fail("database", code, message);
    };
    std::vector<DbRow> rows;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    // A statement that yields no columns has no metadata and gives an empty list.
    if (!meta)
        return rows;
    unsigned n = mysql_num_fields(meta);
    mysql_free_result(meta);
    if (mysql_stmt_store_result(st) != 0)
        fail(mysql_stmt_errno(st), mysql_stmt_error(st));
    constexpr size_t kInline = 256;
    std::vector<MYSQL_BIND> binds(n);
    // Each column is fetched as text, numbers included, into a buffer that every fetch overwrites;
    // values are therefore copied out row by row.
    std::vector<std::string> buffers(n, std::string(kInline, '\0'));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n), errors(n);
    for (unsigned i = 0; i < n; ++i) {
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = buffers[i].data();
        binds[i].buffer_length = kInline;
        binds[i].length = &lengths[i];
        binds[i].is_null = &nulls[i];
        binds[i].error = &errors[i];
    }
    if (n && mysql_stmt_bind_result(st, binds.data()) != 0)
        fail(mysql_stmt_errno(st), mysql_stmt_error(st));
    for (;;) {
        int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA)
            break;
        // Truncation has its own return code, which passes through here on purpose: the loop below
        // fetches long values again.
        if (rc == 1)
            fail(mysql_stmt_errno(st), mysql_stmt_error(st));
        DbRow row(n);
        for (unsigned i = 0; i < n; ++i) {
            if (nulls[i])
                continue;
            // lengths holds the full size even when the buffer was too short. A value of 256 bytes
            // is taken from the buffer; one of 257 is fetched again into a string of that size.
            if (lengths[i] <= kInline) {
                row[i] = std::string(buffers[i].data(), lengths[i]);
                continue;
            }
            std::string big(lengths[i], '\0');
            MYSQL_BIND b;
            std::memset(&b, 0, sizeof b);
            unsigned long got = 0;
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = big.data();
            b.buffer_length = big.size();
            b.length = &got;
            if (mysql_stmt_fetch_column(st, &b, i, 0) != 0)
                fail(mysql_stmt_errno(st), mysql_stmt_error(st));
            big.resize(got);
            row[i] = std::move(big);
        }
        rows.push_back(std::move(row));
    }
    mysql_stmt_free_result(st);
    return rows;
}

std::optional<DbRow> DbConnection::QueryOne(const std::string& sql,
                                            const std::vector<DbValue>& params) {
    auto rows = Query(sql, params);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

void DbConnection::Begin() {
    Exec("START TRANSACTION");
    // Set after the server accepted the start, so a failed Begin leaves nothing to roll back.
    inTransaction_ = true;
}

void DbConnection::Commit() {
    Exec("COMMIT");
    // A failed COMMIT throws before this line, and the flag still tells Release to roll back.
    inTransaction_ = false;
}

// Bypasses Exec because it must not throw. If the rollback fails, the state of the transaction is
// unknown, so the connection is marked broken and Release closes it.
void DbConnection::Rollback() noexcept {
    inTransaction_ = false;
    if (mysql_real_query(m_, "ROLLBACK", 8) != 0)
        broken_ = true;
}

// ---------------------------------------------------------------- Database

Database::Database(DbOptions options) : options_(std::move(options)) {
    // The library's initialisation is not thread-safe, hence once per process, before the first
    // mysql_init.
    std::call_once(g_libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    // The name can't be bound as a value and is spliced into CREATE DATABASE in Connect, so it is
    // checked here. An empty name selects no database.
    if (!options_.name.empty() && !PlainIdentifier(options_.name))
        throw DbError("database name \"" + options_.name + "\" is not a plain identifier", 0);
    // With a limit of 0 the wait in Acquire could never be satisfied.
    if (options_.maxConnections == 0)
        options_.maxConnections = 1;
}

Database::~Database() = default;

MYSQL* Database::Connect() {
    MYSQL* m = mysql_init(nullptr);
    if (!m)
        throw DbError("database: out of memory", 0);
    unsigned t = options_.timeoutSeconds;
    // Without this the client library would use a Unix socket for the host "localhost" and ignore
    // the port.
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // No database is named here, so that a missing one shows up in the select below and can be
    // created.
    if (!mysql_real_connect(m, options_.host.c_str(), options_.user.c_str(),
                            options_.password.c_str(), nullptr,
                            static_cast<unsigned>(options_.port), nullptr, 0)) {
        // The error is built before the close, since its text belongs to the handle.
        DbError e("cannot connect to the database at " + options_.host + ":" +
                      std::to_string(options_.port) + ": " + mysql_error(m),
                  mysql_errno(m));
        mysql_close(m);
        throw e;
    }
    if (!options_.name.empty() && mysql_select_db(m, options_.name.c_str()) != 0) {
        unsigned code = mysql_errno(m);
        bool created = false;
        if (code == ER_BAD_DB_ERROR) {
            std::string sql = "CREATE DATABASE IF NOT EXISTS `" + options_.name +
                              "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci";
            created = mysql_real_query(m, sql.data(), sql.size()) == 0 &&
                      mysql_select_db(m, options_.name.c_str()) == 0;
        }
        if (!created) {
            DbError e("cannot use the database " + options_.name + ": " + mysql_error(m),
                      mysql_errno(m));
            mysql_close(m);
            throw e;
        }
    }
    return m;
}

Database::Lease Database::Acquire() {
    std::unique_ptr<DbConnection> c;
    {
        std::unique_lock lock(m_);
        // open_ counts idle, leased and reserved connections. At 16 of 16 with none idle, callers
        // wait up to timeoutSeconds for a Release.
        if (!cv_.wait_for(lock, std::chrono::seconds(options_.timeoutSeconds),
                          [&] { return !idle_.empty() || open_ < options_.maxConnections; }))
            throw DbError("database: all connections are busy", 0);
        if (!idle_.empty()) {
            // The last one returned goes out first, which makes it likely to pass the cheap check
            // below.
            c = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++open_; // reserved; Connect below may still fail
        }
    }
    if (c) {
        // A connection in steady use is checked without a round trip: a server that closed it
        // (restart, KILL, its idle limit) has left an end-of-stream on the socket. One that
        // rested a while is asked (one round trip). A dead one is replaced.
        constexpr auto kTrustedRest = std::chrono::seconds(2);
        bool recent = std::chrono::steady_clock::now() - c->lastUsed_ < kTrustedRest;
        if (recent ? OpenLocally(c->m_) : mysql_ping(c->m_) == 0)
            return Lease(this, std::move(c));
        // open_ stays as it is: the replacement opened below takes over the dead connection's
        // slot. Checking and connecting run without the mutex, so a slow server doesn't block
        // other callers.
        c.reset();
    }
    try {
        return Lease(this, std::make_unique<DbConnection>(Connect()));
    } catch (...) {
        std::lock_guard lock(m_);
        // Gives the reserved slot back and wakes a waiter, or each failed connect would shrink the
        // pool for good.
        --open_;
        cv_.notify_one();
        throw;
    }
}

void Database::Release(std::unique_ptr<DbConnection> c) {
    // Comes before the Broken check because a failed rollback sets that flag. No open transaction
    // reaches the next borrower.
    if (c->InTransaction())
        c->Rollback();
    c->lastUsed_ = std::chrono::steady_clock::now();
    std::lock_guard lock(m_);
    if (c->Broken()) {
        c.reset();
        --open_;
    } else {
        idle_.push_back(std::move(c));
    }
    cv_.notify_one();
}

Database::Lease::~Lease() {
    // A lease that was moved from holds no connection and returns nothing.
    if (c_ && db_)
        db_->Release(std::move(c_));
}

} // namespace site
