// The tasks the uploader calls (index.php?option=com_exams&task=...&format=raw) and the
// upload grants behind the file service.
#pragma once

#include "site/core/Cache.h"
#include "site/core/Database.h"
#include "site/core/ExamSite.h"
#include "site/core/QuestionTemplate.h"
#include "site/core/Tokens.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace site {

struct SiteContext {
    const SiteConfig& config;
    Database& db;
    Cache& cache;
};

// Name of the session cookie the login sets.
inline constexpr const char* kSessionCookie = "THSESSID";

// The uploader's tasks into the site's table. Their handlers throw SiteError for refusals the
// client shows; the site turns it into an answer.
void AddClientRoutes(RouteTable& table);

// Text placed into HTML (the parse remarks, the dashboard's pages).
std::string HtmlEscape(const std::string& s);

// Keeps a parsed template under a new import token of the user. dups receives the questions
// that repeat an earlier one of the same template.
std::string StoreImport(DbConnection& c, int64_t userId, const TemplateParse& parse,
                        nlohmann::json& dups);

std::optional<UploadGrant> ClaimUpload(SiteContext& ctx, const std::string& token);
bool AcceptUploadSize(SiteContext& ctx, const UploadGrant& grant, int64_t size, std::string& why);
std::string CommitUpload(SiteContext& ctx, const UploadGrant& grant, const std::string& tempPath,
                         int64_t size);
void AbortUpload(SiteContext& ctx, const UploadGrant& grant);

// ---- helpers shared with the pages
WebAnswer JsonAnswer(nlohmann::json j, int status = 200);
WebAnswer ErrorAnswer(const std::string& error, int status = 200);
const std::string* FindValue(const std::vector<std::pair<std::string, std::string>>& list,
                             const std::string& name);
std::string Sha256Hex(const std::string& data);
// Trimmed, inner white space collapsed to one blank, ASCII letters in lower case.
std::string NormaliseTitle(const std::string& title);
// Dotted numbers compared part by part; a malformed version counts as older than any.
bool VersionLess(const std::string& a, const std::string& b);
std::string MimeOfStored(const std::string& storedPath);
// The same as an SQL expression of the column (or expression) that holds the stored path.
std::string MimeOfStoredSql(const std::string& column);

} // namespace site
