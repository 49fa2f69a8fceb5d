/*
 * Runs the administrator's commands from the command line. RunAdminCommand picks a function by the
 * first words; each one opens its own database and calls Migrate before it touches a table, so a
 * command also brings the schema up to date. Results go to out. The functions report trouble by
 * throwing, and RunAdminCommand turns that into one error line and exit status 1, against 2 for a
 * command it does not know and 0 for success.
 */
#include "site/core/AdminCommands.h"

#include "site/core/Accounts.h"
#include "site/core/Cache.h"
#include "site/core/Database.h"
#include "site/core/ExamineeList.h"
#include "site/core/Examinees.h"
#include "site/core/Schema.h"
#include "site/core/SiteError.h"
#include "site/core/Sweep.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace site {
namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  user set NAME [--rights upload|none] [--quota BYTES]   (password on standard input;\n"
    "      a new user gets the upload right and the default quota unless told otherwise)\n"
    "  user list\n"
    "  examinees import FILE.csv|FILE.xlsx\n"
    "  schema\n"
    "  sweep   (ends imports left alone, removes the files no row names; not during a backup)\n";

Database OpenDatabase(const SiteConfig& c) {
    return Database(DbOptions{c.dbHost, c.dbPort, c.dbUser, c.dbPassword, c.dbName});
}

// The switches are parsed before the database is opened, so a mistyped one fails without a
// connection or a migration.
int UserSet(const SiteConfig& config, const std::vector<std::string>& args, std::istream& in,
            std::ostream& out) {
    if (args.size() < 3)
        throw SiteError("user set needs a NAME");
    const std::string& name = args[2];
    UserChange change;
    for (size_t i = 3; i < args.size(); ++i) {
        if (i + 1 >= args.size())
            throw SiteError(args[i] + " needs a value");
        // Steps onto the value, so args[i - 1] is the switch from here on. For "user set ann
        // --quota 500", i goes from 3 to 4, and the loop's own step then ends it at 5.
        const std::string& value = args[++i];
        if (args[i - 1] == "--rights") {
            if (value != "upload" && value != "none")
                throw SiteError("--rights takes upload or none, not \"" + value + "\"");
            change.canUpload = value == "upload";
        } else if (args[i - 1] == "--quota") {
            // Digits only, so no sign or blank gets through. At most 18 of them stay below the
            // int64_t maximum, which has 19 digits, so stoll cannot overflow.
            if (value.empty() || value.size() > 18 ||
                value.find_first_not_of("0123456789") != std::string::npos)
                throw SiteError("--quota takes a number of bytes, not \"" + value + "\"");
            change.quotaBytes = std::stoll(value);
        } else {
            throw SiteError("unknown switch " + args[i - 1]);
        }
    }
    Database db = OpenDatabase(config);
    Migrate(db, config.defaultQuotaBytes);
    std::string password;
    bool exists = false;
    {
        // The block gives the connection back before the wait for standard input, which can last
        // as long as someone types.
        auto c = db.Acquire();
        exists = FindUser(*c, name).has_value();
    }
    // No input or an empty first line means that the password stays as it is, which only an
    // existing user allows.
    if (!std::getline(in, password) || password.empty()) {
        if (!exists)
            throw SiteError("a new user needs a password: give it as one line on standard input");
    } else {
        // getline removes the line feed but leaves the carriage return of a Windows line ending,
        // which would otherwise become part of the password. A line holding nothing else is
        // refused, not read as "no change".
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
        if (password.empty())
            throw SiteError("the password must not be empty");
        change.password = password;
    }
    // SetUser looks the name up again inside the transaction, and its result, not exists, decides
    // which word is printed.
    bool created = db.Transaction(
        [&](DbConnection& c) { return SetUser(c, name, change, config.defaultQuotaBytes); });
    out << (created ? "created user " : "changed user ") << name << "\n";
    return 0;
}

int UserList(const SiteConfig& config, std::ostream& out) {
    Database db = OpenDatabase(config);
    Migrate(db, config.defaultQuotaBytes);
    auto c = db.Acquire();
    out << "name\trights\tquota\tused\tadmin\n";
    // The used column is space_used alone; reservations of running uploads, which SpaceLeft
    // subtracts, do not show here.
    for (const auto& u : ListUsers(*c))
        out << u.name << "\t" << (u.canUpload ? "upload" : "none") << "\t" << u.quotaBytes << "\t"
            << u.spaceUsed << "\t" << (u.isAdmin ? "yes" : "no") << "\n";
    return 0;
}

int ExamineesImport(const SiteConfig& config, const std::vector<std::string>& args,
                    std::ostream& out) {
    if (args.size() != 3)
        throw SiteError("examinees import needs exactly one FILE");
    const std::string& file = args[2];
    ReaderLimits limits;
    std::error_code ec;
    // The error_code form does not throw, so the message can name the file. The size is checked
    // before the whole file is read into memory.
    auto size = std::filesystem::file_size(file, ec);
    if (ec)
        throw SiteError("cannot read " + file + ": " + ec.message());
    if (size > limits.maxFileBytes)
        throw SiteError(file + " is larger than the limit");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The list is parsed before the database is opened, so a file the reader rejects by throwing
    // leaves the database untouched.
    ExamineeList list = ReadExamineeList(bytes.str(), file, limits);
    Database db = OpenDatabase(config);
    Migrate(db, config.defaultQuotaBytes);
    // All rows are stored in one transaction. The remarks are printed only afterwards, so a failed
    // import shows the error without them.
    ExamineeCounts counts =
        db.Transaction([&](DbConnection& c) { return StoreExaminees(c, list.rows); });
    for (const auto& remark : list.remarks)
        out << "note: " << remark << "\n";
    out << "examinees: " << counts.added << " added, " << counts.changed << " changed, "
        << counts.unchanged << " unchanged\n";
    return 0;
}

int SchemaCommand(const SiteConfig& config, std::ostream& out) {
    Database db = OpenDatabase(config);
    Migrate(db, config.defaultQuotaBytes);
    auto c = db.Acquire();
    // Read after Migrate, so this is the version the command leaves behind, not the one it found.
    out << "schema version " << SchemaVersion(*c) << "\n";
    return 0;
}

int SweepCommand(const SiteConfig& config, std::ostream& out) {
    Database db = OpenDatabase(config);
    Migrate(db, config.defaultQuotaBytes);
    // The sweep needs none, yet it is told how to reach it as the site is.
    Cache cache(CacheOptions{config.redisHost, config.redisPort, config.redisPassword});
    SiteContext ctx{config, db, cache};
    // Built before the sweep, which takes it as an argument, and kept until the result is written.
    BackupLock lock(BackupLockPath(config));
    out << Sweep(ctx, lock).Text() << "\n";
    return 0;
}

} // namespace

int RunAdminCommand(const SiteConfig& config, const std::vector<std::string>& args,
                    std::istream& in, std::ostream& out, std::ostream& err) {
    try {
        // Takes any number of further words, because UserSet checks them itself: "user set"
        // without a name gives its own message and status 1, while "user list x" matches nothing
        // and gets the usage text and status 2.
        if (args.size() >= 2 && args[0] == "user" && args[1] == "set")
            return UserSet(config, args, in, out);
        if (args.size() == 2 && args[0] == "user" && args[1] == "list")
            return UserList(config, out);
        if (args.size() >= 2 && args[0] == "examinees" && args[1] == "import")
            return ExamineesImport(config, args, out);
        if (args.size() == 1 && args[0] == "schema")
            return SchemaCommand(config, out);
        if (args.size() == 1 && args[0] == "sweep")
            return SweepCommand(config, out);
        err << kUsage;
        return 2;
    } catch (const std::exception& e) {
        err << "error: " << e.what() << "\n";
        return 1;
    }
}

} // namespace site
