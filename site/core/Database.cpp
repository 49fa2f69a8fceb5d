#include "site/core/Database.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cctype>
#include <cstring>

namespace site {
namespace {
std::once_flag g_libraryInit;

bool ConnectionLost(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONN_HOST_ERROR ||
           code == CR_CONNECTION_ERROR;
}

// Owns a prepared statement and the buffers its parameters point to.
struct Stmt {
    MYSQL_STMT* s = nullptr;
    ~Stmt() {
        if (s)
            mysql_stmt_close(s);
    }
};
} // namespace

bool PlainIdentifier(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (char ch : name)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'))
            return false;
    return true;
}

// ---------------------------------------------------------------- DbConnection

void DbConnection::Fail(const std::string& what, unsigned code, const std::string& message) {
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
    MYSQL_RES* r = mysql_store_result(m_);
    std::vector<DbRow> rows;
    if (!r) {
        if (mysql_field_count(m_) != 0)
            Fail("database", mysql_errno(m_), mysql_error(m_));
        return rows;
    }
    unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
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

namespace {
// Prepares, binds and executes; the caller reads results if any.
void Run(DbConnection& c, MYSQL* m, Stmt& st, const std::string& sql,
         const std::vector<DbValue>& params,
         const std::function<void(unsigned, const char*)>& fail) {
    st.s = mysql_stmt_init(m);
    if (!st.s)
        fail(mysql_errno(m), mysql_error(m));
    if (mysql_stmt_prepare(st.s, sql.data(), sql.size()) != 0)
        fail(mysql_stmt_errno(st.s), mysql_stmt_error(st.s));
    if (mysql_stmt_param_count(st.s) != params.size())
        fail(0, "statement expects a different number of values");
    std::vector<MYSQL_BIND> binds(params.size());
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
            const std::string& s = std::get<std::string>(params[i]);
            lengths[i] = s.size();
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(s.data());
            b.buffer_length = s.size();
            b.length = &lengths[i];
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st.s, binds.data()) != 0)
        fail(mysql_stmt_errno(st.s), mysql_stmt_error(st.s));
    if (mysql_stmt_execute(st.s) != 0)
        fail(mysql_stmt_errno(st.s), mysql_stmt_error(st.s));
    (void)c;
}
} // namespace

uint64_t DbConnection::Exec(const std::string& sql, const std::vector<DbValue>& params) {
    Stmt st;
    Run(*this, m_, st, sql, params,
        [&](unsigned code, const char* msg) { Fail("database", code, msg); });
    lastInsertId_ = mysql_stmt_insert_id(st.s);
    return mysql_stmt_affected_rows(st.s);
}

std::vector<DbRow> DbConnection::Query(const std::string& sql, const std::vector<DbValue>& params) {
    Stmt st;
    auto fail = [&](unsigned code, const char* msg) { Fail("database", code, msg); };
    Run(*this, m_, st, sql, params, fail);
    std::vector<DbRow> rows;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st.s);
    if (!meta)
        return rows;
    unsigned n = mysql_num_fields(meta);
    mysql_free_result(meta);
    if (mysql_stmt_store_result(st.s) != 0)
        fail(mysql_stmt_errno(st.s), mysql_stmt_error(st.s));
    constexpr size_t kInline = 256;
    std::vector<MYSQL_BIND> binds(n);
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
    if (n && mysql_stmt_bind_result(st.s, binds.data()) != 0)
        fail(mysql_stmt_errno(st.s), mysql_stmt_error(st.s));
    for (;;) {
        int rc = mysql_stmt_fetch(st.s);
        if (rc == MYSQL_NO_DATA)
            break;
        if (rc == 1)
            fail(mysql_stmt_errno(st.s), mysql_stmt_error(st.s));
        DbRow row(n);
        for (unsigned i = 0; i < n; ++i) {
            if (nulls[i])
                continue;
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
            if (mysql_stmt_fetch_column(st.s, &b, i, 0) != 0)
                fail(mysql_stmt_errno(st.s), mysql_stmt_error(st.s));
            big.resize(got);
            row[i] = std::move(big);
        }
        rows.push_back(std::move(row));
    }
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
    inTransaction_ = true;
}

void DbConnection::Commit() {
    Exec("COMMIT");
    inTransaction_ = false;
}

void DbConnection::Rollback() noexcept {
    inTransaction_ = false;
    if (mysql_real_query(m_, "ROLLBACK", 8) != 0)
        broken_ = true;
}

// ---------------------------------------------------------------- Database

Database::Database(DbOptions options) : options_(std::move(options)) {
    std::call_once(g_libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    if (!options_.name.empty() && !PlainIdentifier(options_.name))
        throw DbError("database name \"" + options_.name + "\" is not a plain identifier", 0);
    if (options_.maxConnections == 0)
        options_.maxConnections = 1;
}

Database::~Database() {
    for (MYSQL* m : idle_)
        mysql_close(m);
}

MYSQL* Database::Connect() {
    MYSQL* m = mysql_init(nullptr);
    if (!m)
        throw DbError("database: out of memory", 0);
    unsigned t = options_.timeoutSeconds;
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, options_.host.c_str(), options_.user.c_str(),
                            options_.password.c_str(), nullptr,
                            static_cast<unsigned>(options_.port), nullptr, 0)) {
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
    MYSQL* m = nullptr;
    {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(options_.timeoutSeconds),
                          [&] { return !idle_.empty() || open_ < options_.maxConnections; }))
            throw DbError("database: all connections are busy", 0);
        if (!idle_.empty()) {
            m = idle_.back();
            idle_.pop_back();
        } else {
            ++open_; // reserved; Connect below may still fail
        }
    }
    if (m) {
        // A pooled connection may have been closed by the server meanwhile: reconnect once.
        if (mysql_ping(m) == 0)
            return Lease(this, std::make_unique<DbConnection>(m));
        mysql_close(m);
    }
    try {
        return Lease(this, std::make_unique<DbConnection>(Connect()));
    } catch (...) {
        std::lock_guard lock(m_);
        --open_;
        cv_.notify_one();
        throw;
    }
}

void Database::Release(std::unique_ptr<DbConnection> c) {
    if (c->InTransaction())
        c->Rollback();
    std::lock_guard lock(m_);
    if (c->Broken()) {
        mysql_close(c->Handle());
        --open_;
    } else {
        idle_.push_back(c->Handle());
    }
    cv_.notify_one();
}

Database::Lease::~Lease() {
    if (c_ && db_)
        db_->Release(std::move(c_));
}

} // namespace site
