/*
 * Maps login states to the text shown to the user and supplies the upgrade question and the two
 * web addresses, each of which a setting can replace.
 */
#include "uploader/core/LoginOutcome.h"

#include "common/KeyValueUtility.h"
#include "common/Tr.h"

namespace uploader {
namespace {
const char* const kCtx = "TfrmLogin";
}

std::string LoginFailureText(TNWLoginState state, const std::string& msg) {
    switch (state) {
    case lsNetworkError:
        // msg names the address and the cause.
        return msg.empty()
                   ? TH_TR(kCtx, "网络链接错误， 请检查您的网络是否正常，然后再试")
                   : TH_TR(kCtx, "网络链接错误， 请检查您的网络是否正常，然后再试") + "\n" + msg;
    case lsFailed:
        // "login-failed" is a bare code, not a readable sentence, so it gets the same advice as an
        // empty message; other text is passed on unchanged.
        if (msg.empty() || msg == "login-failed")
            return TH_TR(kCtx, "登录失败，请检查您的用户名和密码是否输入正确，然后再试");
        return msg;
    case lsNoRights:
        return TH_TR(kCtx, "您的账号权限不允许执行上传音视频功能，请升级您的账户到专业版或企业版");
    // Neither state is a failure, so the result is empty; for an upgrade the question comes from
    // UpgradeQuestionText.
    case lsSuccess:
    case lsNeedUpgrade:
        break;
    }
    return std::string();
}

std::string UpgradeQuestionText() {
    return TH_TR(kCtx, "您当前使用的是老版本， 需要更新才能进行操作， 现在下载更新吗？");
}

std::string UpdatePackageURL() {
    return th::SettingOr(
        "vraupdateurl",
        TH_TR(kCtx, "https://files.example.com/tools/veranexa-batch-upload-video-audio.zip"));
}

std::string ProductURL() {
    return th::SettingOr("vraproducturl", "https://www.example.com/");
}
} // namespace uploader
