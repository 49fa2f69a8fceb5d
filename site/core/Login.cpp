#include "site/core/Login.h"

#include "site/core/TryLimit.h"

#include "common/Net.h"
#include "common/Text.h"

#include <algorithm>
#include <vector>

namespace site {
namespace {

constexpr TryRule kAddressRule{3, 2, 300, 900};
constexpr TryRule kAccountRule{10, 30, 300, 900};
constexpr int kKnownAddressSeconds = 30 * 24 * 3600;

std::string KnownKey(int64_t user, const std::string& addr) {
    return "login:known:" + std::to_string(user) + ":" + addr;
}

// A taken try goes back unless the password was judged wrong: a success, a refusal before the
// check and a failure of the storage all leave the count as it was.
class Taken {
public:
    Taken(TryLimit& limit, std::string key) : limit_(limit), key_(std::move(key)) {}
    ~Taken() {
        if (keep_)
            return;
        try {
            limit_.Release(key_);
        } catch (const std::exception&) {
            // The count then runs out with its lifetime.
        }
    }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    // The password was wrong: the try stays counted, and its wait starts now.
    void Keep() {
        keep_ = true;
        limit_.Fail(key_);
    }

private:
    TryLimit& limit_;
    std::string key_;
    bool keep_ = false;
};

} // namespace

bool IsOwnAddress(const std::string& addr) {
    if (addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0)
        return true;
    std::vector<std::string> own;
    GetLocalIPList(own);
    return std::find(own.begin(), own.end(), addr) != own.end();
}

LoginCheck CheckLimitedLogin(SiteContext& ctx, const std::string& name, const std::string& password,
                             const std::string& remoteAddr,
                             const std::function<bool(const User&)>& admit) {
    TryLimit perAddress(ctx.cache, kAddressRule);
    TryLimit perAccount(ctx.cache, kAccountRule);
    const std::string addressKey = "login:addr:" + remoteAddr;
    if (int64_t wait = perAddress.Take(addressKey))
        return {std::nullopt, wait};
    Taken addressTry(perAddress, addressKey);

    std::optional<LoginRecord> record = FindLogin(ctx.db, name);
    const bool trusted = IsOwnAddress(remoteAddr) ||
                         (record && ctx.cache.Get(KnownKey(record->user.id, remoteAddr)));
    std::optional<Taken> accountTry;
    if (!trusted) {
        // Unknown names have a count too, so that the answers tell nothing about which exist.
        const std::string accountKey = record ? "login:user:" + std::to_string(record->user.id)
                                              : "login:name:" + th::Lower(name);
        if (int64_t wait = perAccount.Take(accountKey))
            return {std::nullopt, wait};
        accountTry.emplace(perAccount, accountKey);
    }
    if (!VerifyLogin(record, password) || (admit && !admit(record->user))) {
        addressTry.Keep();
        if (accountTry)
            accountTry->Keep();
        return {};
    }
    ctx.cache.SetEx(KnownKey(record->user.id, remoteAddr), "1", kKnownAddressSeconds);
    return {record->user, 0};
}

} // namespace site
