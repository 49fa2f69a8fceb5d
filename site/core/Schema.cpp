#include "site/core/Schema.h"

#include "site/core/Accounts.h"
#include "site/core/QuestionSearch.h"
#include "site/core/SiteError.h"

#include <functional>
#include <string>
#include <vector>

namespace site {
namespace {

struct Migration {
    int version;
    std::vector<const char*> ddl;
    // Data changes, run in the transaction that records the version.
    std::function<void(DbConnection&, int64_t adminQuota)> data;
};

constexpr const char* kTable = " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

std::string T(const char* body) {
    return std::string(body) + kTable;
}

const std::vector<Migration>& Migrations() {
    static const std::vector<std::string> v1 = {
        T("CREATE TABLE IF NOT EXISTS users ("
          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " name VARCHAR(64) NOT NULL UNIQUE,"
          " password_hash VARCHAR(255) NOT NULL,"
          " can_upload TINYINT NOT NULL DEFAULT 0,"
          " quota_bytes BIGINT NOT NULL DEFAULT 0,"
          " space_used BIGINT NOT NULL DEFAULT 0,"
          " is_admin TINYINT NOT NULL DEFAULT 0,"
          " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)"),
        T("CREATE TABLE IF NOT EXISTS imports ("
          " token CHAR(32) NOT NULL PRIMARY KEY,"
          " user_id BIGINT NOT NULL,"
          " question_count INT NOT NULL,"
          " state VARCHAR(16) NOT NULL DEFAULT 'parsed',"
          " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
          " INDEX (user_id))"),
        T("CREATE TABLE IF NOT EXISTS import_items ("
          " token CHAR(32) NOT NULL, idx INT NOT NULL,"
          " title MEDIUMTEXT NOT NULL, title_hash CHAR(64) NOT NULL,"
          " type VARCHAR(64) NOT NULL, options MEDIUMTEXT NOT NULL,"
          " answer MEDIUMTEXT NOT NULL, analysis MEDIUMTEXT NOT NULL,"
          " dup_in_template TINYINT NOT NULL DEFAULT 0,"
          " PRIMARY KEY (token, idx))"),
        T("CREATE TABLE IF NOT EXISTS import_files ("
          " token CHAR(32) NOT NULL, idx INT NOT NULL, position INT NOT NULL,"
          " client_name VARCHAR(1024) NOT NULL,"
          " stored_path VARCHAR(255) NULL, size BIGINT NULL,"
          " PRIMARY KEY (token, idx, position))"),
        T("CREATE TABLE IF NOT EXISTS import_pages ("
          " token CHAR(32) NOT NULL, start INT NOT NULL, count INT NOT NULL,"
          " PRIMARY KEY (token, start))"),
        T("CREATE TABLE IF NOT EXISTS questions ("
          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " user_id BIGINT NOT NULL,"
          " title MEDIUMTEXT NOT NULL, title_hash CHAR(64) NOT NULL,"
          " type VARCHAR(64) NOT NULL, options MEDIUMTEXT NOT NULL,"
          " answer MEDIUMTEXT NOT NULL, analysis MEDIUMTEXT NOT NULL,"
          " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
          " INDEX (user_id, title_hash))"),
        T("CREATE TABLE IF NOT EXISTS question_media ("
          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " question_id BIGINT NOT NULL, position INT NOT NULL,"
          " stored_path VARCHAR(255) NOT NULL, mime VARCHAR(64) NOT NULL, size BIGINT NOT NULL,"
          " INDEX (question_id))"),
        T("CREATE TABLE IF NOT EXISTS examinees ("
          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " login VARCHAR(128) NOT NULL UNIQUE,"
          " name VARCHAR(255) NOT NULL DEFAULT '',"
          " class_name VARCHAR(255) NOT NULL DEFAULT '',"
          " photo_path VARCHAR(255) NULL)"),
    };
    // Uploads in flight hold their bytes against the quota until they end or expire; photos
    // that arrived wait for their confirmation.
    static const std::vector<std::string> v2 = {
        T("CREATE TABLE IF NOT EXISTS upload_reservations ("
          " token CHAR(32) NOT NULL PRIMARY KEY,"
          " user_id BIGINT NOT NULL, bytes BIGINT NOT NULL, expires_at DATETIME NOT NULL,"
          " INDEX (user_id))"),
        T("CREATE TABLE IF NOT EXISTS photo_uploads ("
          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " examinee_id BIGINT NOT NULL, user_id BIGINT NOT NULL, visit VARCHAR(64) NOT NULL,"
          " stored_path VARCHAR(255) NOT NULL, size BIGINT NOT NULL,"
          " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
          " INDEX (examinee_id, user_id, visit))"),
        "ALTER TABLE examinees ADD COLUMN IF NOT EXISTS photo_size BIGINT NULL,"
        " ADD COLUMN IF NOT EXISTS photo_user BIGINT NULL",
        // The question an item became: a page sent again, or overlapping pages, import it once.
        "ALTER TABLE import_items ADD COLUMN IF NOT EXISTS question_id BIGINT NULL",
    };
    // Not null, 0 for "not yet": setting it then changes the row in place, where a value in
    // place of NULL rewrote the whole row (half of an import page's time).
    static const std::vector<std::string> v3 = {
        "UPDATE import_items SET question_id = 0 WHERE question_id IS NULL",
        "ALTER TABLE import_items MODIFY question_id BIGINT NOT NULL DEFAULT 0",
    };
    // Each imported question names the item it was made of: an import page copies its items
    // into questions on the server and gives each item its question's id by this key. The
    // page finds its new questions by their ids, so no index is kept for it.
    static const std::vector<std::string> v4 = {
        "ALTER TABLE questions ADD COLUMN IF NOT EXISTS import_token CHAR(32) NULL,"
        " ADD COLUMN IF NOT EXISTS import_idx INT NULL",
    };
    // Sessions and upload grants carry it; a new password or a changed right makes it grow, and
    // what was granted before ends.
    static const std::vector<std::string> v5 = {
        "ALTER TABLE users ADD COLUMN IF NOT EXISTS auth_generation BIGINT NOT NULL DEFAULT 0",
    };
    // Imports end when left alone for a while, so they remember their last call. Stored files
    // whose rows went wait in removed_files for the sweep, which never runs during a backup.
    static const std::vector<std::string> v6 = {
        "ALTER TABLE imports ADD COLUMN IF NOT EXISTS last_activity DATETIME NOT NULL"
        " DEFAULT CURRENT_TIMESTAMP",
        "UPDATE imports SET last_activity = created_at WHERE last_activity > created_at",
        "ALTER TABLE imports ADD INDEX IF NOT EXISTS last_activity_idx (last_activity)",
        "ALTER TABLE import_files ADD INDEX IF NOT EXISTS stored_path_idx (stored_path)",
        "ALTER TABLE question_media ADD INDEX IF NOT EXISTS stored_path_idx (stored_path)",
        "ALTER TABLE photo_uploads ADD INDEX IF NOT EXISTS created_idx (created_at)",
        T("CREATE TABLE IF NOT EXISTS removed_files ("
          " stored_path VARCHAR(255) NOT NULL PRIMARY KEY,"
          " removed_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)"),
    };
    // The exam room. Times are milliseconds since 1970 (UTC) of the backend's clock, points are
    // thousandths of a point. A published paper copies its questions into paper_questions (the
    // bank may change afterwards); an attempt keeps its seed and the layout drawn from it.
    static const std::vector<std::string> v7 = {
        T("CREATE TABLE IF NOT EXISTS papers ("
          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " owner_id BIGINT NOT NULL,"
          " title VARCHAR(255) NOT NULL,"
          " state VARCHAR(16) NOT NULL DEFAULT 'draft',"
          " time_limit_s INT NOT NULL DEFAULT 0,"
          " opens_at BIGINT NULL, closes_at BIGINT NULL,"
          " play_limit INT NOT NULL DEFAULT 0,"
          " shuffle_questions TINYINT NOT NULL DEFAULT 0,"
          " shuffle_options TINYINT NOT NULL DEFAULT 0,"
          " partial_credit TINYINT NOT NULL DEFAULT 0,"
          " case_sensitive TINYINT NOT NULL DEFAULT 0,"
          " results_released TINYINT NOT NULL DEFAULT 0,"
          " show_answers TINYINT NOT NULL DEFAULT 0,"
          " created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL, published_at BIGINT NULL,"
          " INDEX (owner_id), INDEX (state))"),
        T("CREATE TABLE IF NOT EXISTS paper_classes ("
          " paper_id BIGINT NOT NULL, class_name VARCHAR(255) NOT NULL,"
          " PRIMARY KEY (paper_id, class_name))"),
        // Questions picked by hand, in their order.
        T("CREATE TABLE IF NOT EXISTS paper_picks ("
          " paper_id BIGINT NOT NULL, position INT NOT NULL, question_id BIGINT NOT NULL,"
          " points INT NOT NULL,"
          " PRIMARY KEY (paper_id, position), INDEX (question_id))"),
        // N questions of a kind drawn from the owner's bank for each examinee.
        T("CREATE TABLE IF NOT EXISTS paper_draws ("
          " paper_id BIGINT NOT NULL, position INT NOT NULL, kind VARCHAR(16) NOT NULL,"
          " count INT NOT NULL, points INT NOT NULL,"
          " PRIMARY KEY (paper_id, position))"),
        // The published copy: picks (draw_group NULL) and each draw's pool (draw_group = the
        // draw's position). media: JSON [{"path","mime","size"}].
        T("CREATE TABLE IF NOT EXISTS paper_questions ("
          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " paper_id BIGINT NOT NULL, position INT NOT NULL, draw_group INT NULL,"
          " source_id BIGINT NULL, kind VARCHAR(16) NOT NULL,"
          " title MEDIUMTEXT NOT NULL, options MEDIUMTEXT NOT NULL,"
          " answer_key MEDIUMTEXT NOT NULL, analysis MEDIUMTEXT NOT NULL,"
          " points INT NOT NULL, media MEDIUMTEXT NOT NULL,"
          " INDEX (paper_id, position))"),
        // The stored files each published copy names (its media JSON), so that the sweep keeps
        // them when the bank's questions go.
        T("CREATE TABLE IF NOT EXISTS paper_media ("
          " paper_id BIGINT NOT NULL, stored_path VARCHAR(255) NOT NULL,"
          " PRIMARY KEY (paper_id, stored_path), INDEX (stored_path))"),
        // Codes are random and long: a keyed hash (key in site_secrets) is enough and cheap.
        T("CREATE TABLE IF NOT EXISTS access_codes ("
          " paper_id BIGINT NOT NULL, examinee_id BIGINT NOT NULL, code_hash CHAR(64) NOT NULL,"
          " created_at BIGINT NOT NULL,"
          " PRIMARY KEY (paper_id, examinee_id), INDEX (examinee_id, code_hash))"),
        T("CREATE TABLE IF NOT EXISTS site_secrets ("
          " name VARCHAR(64) NOT NULL PRIMARY KEY, value VARCHAR(255) NOT NULL)"),
        // layout: JSON [{"q": paper_question id, "o": [option indexes in shown order]}].
        // state: open, submitted (handed in), expired (closed at the deadline), ended (by a
        // teacher).
        T("CREATE TABLE IF NOT EXISTS attempts ("
          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " paper_id BIGINT NOT NULL, examinee_id BIGINT NOT NULL,"
          " seed BIGINT NOT NULL, layout MEDIUMTEXT NOT NULL,"
          " started_at BIGINT NOT NULL, deadline BIGINT NOT NULL,"
          " extension_s INT NOT NULL DEFAULT 0,"
          " state VARCHAR(16) NOT NULL DEFAULT 'open', closed_at BIGINT NULL,"
          " score INT NULL, max_score INT NOT NULL DEFAULT 0, graded TINYINT NOT NULL DEFAULT 0,"
          " UNIQUE (paper_id, examinee_id), INDEX (state, deadline))"),
        // The highest sequence of each question's answer wins; points NULL until graded.
        // graded_by: the teacher whose points stand (NULL: the automatic grade); an automatic
        // grade a teacher changed keeps why in override_reason.
        T("CREATE TABLE IF NOT EXISTS answers ("
          " attempt_id BIGINT NOT NULL, question_id BIGINT NOT NULL,"
          " seq BIGINT NOT NULL, value MEDIUMTEXT NOT NULL, saved_at BIGINT NOT NULL,"
          " points INT NULL, graded_by BIGINT NULL, comment TEXT NULL,"
          " override_reason TEXT NULL, graded_at BIGINT NULL,"
          " PRIMARY KEY (attempt_id, question_id))"),
        T("CREATE TABLE IF NOT EXISTS media_plays ("
          " attempt_id BIGINT NOT NULL, question_id BIGINT NOT NULL, position INT NOT NULL,"
          " plays INT NOT NULL,"
          " PRIMARY KEY (attempt_id, question_id, position))"),
        // What invigilators did in the exam room: who (the account and its name then), when,
        // what, for whom (examinee NULL: everybody), and the details as JSON.
        T("CREATE TABLE IF NOT EXISTS audit_log ("
          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " at BIGINT NOT NULL, user_id BIGINT NOT NULL, user_name VARCHAR(64) NOT NULL,"
          " action VARCHAR(32) NOT NULL, paper_id BIGINT NOT NULL,"
          " examinee_id BIGINT NULL, attempt_id BIGINT NULL, detail TEXT NOT NULL,"
          " INDEX (paper_id, id))"),
        // The examinees of a paper's classes are read by class (the invigilation page).
        "CREATE INDEX IF NOT EXISTS examinees_class ON examinees (class_name)",
        // The bank's search index (see QuestionSearch.h); a teacher's list walks owner_idx.
        T("CREATE TABLE IF NOT EXISTS question_terms ("
          " term VARCHAR(64) NOT NULL, question_id BIGINT NOT NULL,"
          " PRIMARY KEY (term, question_id), INDEX question_idx (question_id, term))"),
        "ALTER TABLE questions ADD INDEX IF NOT EXISTS owner_idx (user_id, id)",
        // The file's name as the teacher's template gave it.
        "ALTER TABLE question_media ADD COLUMN IF NOT EXISTS name VARCHAR(1024) NOT NULL"
        " DEFAULT ''",
    };
    static const std::vector<Migration> all = [] {
        std::vector<Migration> m;
        Migration one{1, {}, [](DbConnection& c, int64_t quota) {
                          // The one administrator; the dashboard asks to change this password.
                          c.Exec("INSERT IGNORE INTO users (name, password_hash, can_upload,"
                                 " quota_bytes, is_admin) VALUES (?, ?, 1, ?, 1)",
                                 {std::string("admin"), HashPassword("admin"), quota});
                      }};
        for (const auto& s : v1)
            one.ddl.push_back(s.c_str());
        m.push_back(one);
        Migration two{2, {}, nullptr};
        for (const auto& s : v2)
            two.ddl.push_back(s.c_str());
        m.push_back(two);
        Migration three{3, {}, nullptr};
        for (const auto& s : v3)
            three.ddl.push_back(s.c_str());
        m.push_back(three);
        Migration four{4, {}, nullptr};
        for (const auto& s : v4)
            four.ddl.push_back(s.c_str());
        m.push_back(four);
        Migration five{5, {}, nullptr};
        for (const auto& s : v5)
            five.ddl.push_back(s.c_str());
        m.push_back(five);
        Migration six{6, {}, nullptr};
        for (const auto& s : v6)
            six.ddl.push_back(s.c_str());
        m.push_back(six);
        Migration seven{7, {}, [](DbConnection& c, int64_t) {
                            IndexQuestions(c, "");
                            c.Exec(
                                "UPDATE question_media m JOIN questions q ON q.id = m.question_id"
                                " JOIN import_files f ON f.token = q.import_token"
                                " AND f.idx = q.import_idx AND f.position = m.position"
                                " SET m.name = f.client_name WHERE m.name = ''");
                        }};
        for (const auto& s : v7)
            seven.ddl.push_back(s.c_str());
        m.push_back(seven);
        return m;
    }();
    return all;
}

constexpr const char* kLockName = "tessarhost_schema";

} // namespace

int SchemaVersion(DbConnection& c) {
    auto t = c.Query("SELECT COUNT(*) FROM information_schema.tables"
                     " WHERE table_schema = DATABASE() AND table_name = 'schema_version'");
    if (t.empty() || !t[0][0] || *t[0][0] == "0")
        return 0;
    auto v = c.Query("SELECT version FROM schema_version WHERE id = 1");
    if (v.empty() || !v[0][0])
        return 0;
    return std::stoi(*v[0][0]);
}

void Migrate(Database& db, int64_t adminQuotaBytes, int target) {
    auto c = db.Acquire();
    auto got = c->Query("SELECT GET_LOCK('" + std::string(kLockName) + "', 60)");
    if (got.empty() || !got[0][0] || *got[0][0] != "1")
        throw SiteError("another backend holds the schema lock for more than 60 s");
    struct Unlock {
        DbConnection& c;
        ~Unlock() {
            try {
                c.Query("SELECT RELEASE_LOCK('" + std::string(kLockName) + "')");
            } catch (...) {
            }
        }
    } unlock{*c};

    c->Exec(T("CREATE TABLE IF NOT EXISTS schema_version (id TINYINT NOT NULL PRIMARY KEY,"
              " version INT NOT NULL)"));
    int current = SchemaVersion(*c);
    if (current > kSchemaLatest)
        throw SiteError("the database has schema version " + std::to_string(current) +
                        ", newer than this program knows (" + std::to_string(kSchemaLatest) + ")");
    for (const auto& m : Migrations()) {
        if (m.version <= current || m.version > target)
            continue;
        for (const char* sql : m.ddl)
            c->Exec(sql);
        c->Begin();
        try {
            if (m.data)
                m.data(*c, adminQuotaBytes);
            c->Exec("INSERT INTO schema_version (id, version) VALUES (1, ?)"
                    " ON DUPLICATE KEY UPDATE version = VALUES(version)",
                    {static_cast<int64_t>(m.version)});
            c->Commit();
        } catch (...) {
            c->Rollback();
            throw;
        }
        current = m.version;
    }
}

} // namespace site
