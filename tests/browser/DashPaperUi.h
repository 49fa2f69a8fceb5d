// The dashboard driven in a browser as a teacher uses it: logging in, waiting for the page, and
// building a paper in the Papers tab through to its access codes. Failures throw
// std::runtime_error with what the page did not do (a test reports it as its failure).
#pragma once

#include "tests/browser/DashSite.h"
#include "tests/support/Browser.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace th::test {

inline std::string JsText(const std::string& s) {
    return nlohmann::json(s).dump();
}

// Waits in the page, up to timeoutMs, until the expression is true; false when it never was.
inline bool PageUntil(Browser& b, const std::string& expression, int timeoutMs = 10000) {
    nlohmann::json ok =
        b.Eval("new Promise(resolve => { const t0 = Date.now(); const check = () => {"
               " let v = false; try { v = !!(" +
               expression +
               "); } catch (e) {}"
               " if (v) resolve(true); else if (Date.now() - t0 > " +
               std::to_string(timeoutMs) +
               ") resolve(false); else requestAnimationFrame(check); };"
               " check(); })");
    return ok.is_boolean() && ok.get<bool>();
}

inline void PageMust(Browser& b, const std::string& expression, const std::string& what) {
    if (PageUntil(b, expression))
        return;
    nlohmann::json message = b.Eval("(document.getElementById('message') || {}).textContent");
    throw std::runtime_error(
        "the dashboard page never got there: " + what + " (" + expression +
        "); its message: " + (message.is_string() ? message.get<std::string>() : ""));
}

// Logs into the dashboard through its form; the page then shows its start tab.
inline void DashboardLogin(Browser& b, const DashSite& site, const std::string& user,
                           const std::string& password) {
    b.Navigate(site.Task("dashboard.opn"));
    b.EvalAndWaitLoad("(() => { const f = document.getElementById('login-form');"
                      " f.elements.username.value = " +
                      JsText(user) + "; f.elements.password.value = " + JsText(password) +
                      "; f.requestSubmit(); return true; })()");
    PageMust(b, "document.body.dataset.view === 'app' && window.dashboardReady", "logged in");
    b.Eval("window.dashboardReady");
}

// One question picked from the bank: found by searching `search` (its title, or a part of it;
// empty: the first page of the bank), taken by its id.
struct UiPick {
    int64_t questionId = 0;
    std::string search;
    double points = 1;
};
// N questions of a kind ("single", "multiple", "truefalse", "fill", "short", "spoken") drawn
// for each examinee.
struct UiDraw {
    std::string kind;
    int count = 1;
    double points = 1;
};
struct UiPaper {
    std::string title;
    std::vector<UiPick> picks;
    std::vector<UiDraw> draws;
    int timeLimitMin = 0;
    // Milliseconds since 1970; the page's inputs keep whole minutes of the browser's time zone.
    std::optional<int64_t> opensAt, closesAt;
    std::vector<std::string> classes;
    int playLimit = 0;
    bool shuffleQuestions = false, shuffleOptions = false, partialCredit = false,
         caseSensitive = false;
};
struct UiPublished {
    int64_t paperId = 0;
    std::map<std::string, std::string> codes; // examinee login -> access code, as the page showed
};

// Fills the open paper editor with `paper` and saves it (as a draft); the answer's problems
// (question ids whose key does not fit their kind).
inline std::vector<int64_t> FillPaperEditor(Browser& b, const UiPaper& paper) {
    std::string js = "(() => { const f = document.getElementById('paper-form');"
                     " f.elements.title.value = " +
                     JsText(paper.title) +
                     "; f.elements.timeLimitMin.value = " + std::to_string(paper.timeLimitMin) +
                     "; f.elements.playLimit.value = " + std::to_string(paper.playLimit) + ";";
    auto time = [](const std::optional<int64_t>& ms) {
        return ms ? "localInput(" + std::to_string(*ms) + ")" : std::string("''");
    };
    js += " f.elements.opensAt.value = " + time(paper.opensAt) + ";";
    js += " f.elements.closesAt.value = " + time(paper.closesAt) + ";";
    for (const auto& [name, on] :
         std::vector<std::pair<std::string, bool>>{{"shuffleQuestions", paper.shuffleQuestions},
                                                   {"shuffleOptions", paper.shuffleOptions},
                                                   {"partialCredit", paper.partialCredit},
                                                   {"caseSensitive", paper.caseSensitive}})
        js += " f.elements." + name + ".checked = " + (on ? "true" : "false") + ";";
    js += " const want = " + nlohmann::json(paper.classes).dump() +
          "; const boxes = [...document.querySelectorAll('#paper-classes input')];"
          " boxes.forEach(c => { c.checked = want.includes(c.value); });"
          " return want.filter(w => !boxes.some(c => c.value === w)); })()";
    nlohmann::json missing = b.Eval(js);
    if (!missing.empty())
        throw std::runtime_error("the editor offers no class " + missing.dump());

    for (const UiPick& pick : paper.picks) {
        const std::string id = std::to_string(pick.questionId);
        b.Eval("(() => { const f = document.getElementById('bank-search');"
               " f.elements.q.value = " +
               JsText(pick.search) +
               "; f.elements.kind.value = ''; f.requestSubmit(); return true; })()");
        // Found and clicked in one look: an earlier search's late answer may still replace the
        // rows between two looks.
        PageMust(b,
                 "paper.bank.q === " + JsText(pick.search) +
                     " && (() => { const k = document.querySelector('#bank-rows tr[data-id=\"" +
                     id + "\"] button'); if (k) k.click(); return !!k; })()",
                 "question " + id + " in the bank");
        PageMust(b, "document.querySelector('#pick-rows tr[data-question=\"" + id + "\"]')",
                 "question " + id + " picked");
        b.Eval("(() => { const i = document.querySelector('#pick-rows tr[data-question=\"" + id +
               "\"] input.points'); i.value = " + JsText(std::to_string(pick.points)) +
               "; i.dispatchEvent(new Event('input')); return true; })()");
    }
    for (const UiDraw& d : paper.draws) {
        b.Eval("(() => { document.getElementById('draw-add').click();"
               " const row = document.querySelector('#draw-rows tr[data-draw]:last-child');"
               " const k = row.querySelector('select.kind'); k.value = " +
               JsText(d.kind) + "; k.dispatchEvent(new Event('change')); return true; })()");
        b.Eval("(() => { const row = document.querySelector('#draw-rows tr[data-draw]:last-child');"
               " const set = (sel, v) => { const i = row.querySelector(sel); i.value = v;"
               " i.dispatchEvent(new Event('input')); };"
               " set('input.count', " +
               JsText(std::to_string(d.count)) + "); set('input.points', " +
               JsText(std::to_string(d.points)) + "); return true; })()");
    }
    // Saving reloads the editor from the server's answer.
    const int saves = b.Eval("paper.saves").get<int>();
    b.Eval("document.getElementById('paper-form').requestSubmit()");
    PageMust(b, "paper.saves > " + std::to_string(saves), "the paper saved");
    nlohmann::json problems = b.Eval("paper.problems.map(p => p.questionId)");
    std::vector<int64_t> ids;
    for (const auto& p : problems)
        ids.push_back(p.get<int64_t>());
    return ids;
}

// In a browser whose dashboard is open with a teacher's or the administrator's session
// (DashboardLogin): makes a new paper in the Papers tab, fills it, publishes it (answering the
// confirmation) and makes the access codes of the examinees of its classes.
inline UiPublished BuildAndPublishPaper(Browser& b, const UiPaper& paper) {
    b.Eval("document.querySelector('nav [data-tab=papers]').click()");
    PageMust(b, "!document.getElementById('paper-list-box').hidden", "the papers' list");
    b.Eval("document.getElementById('paper-new').click()");
    PageMust(b, "!document.getElementById('paper-editor').hidden && paper.id > 0",
             "a new paper's editor");
    std::vector<int64_t> problems = FillPaperEditor(b, paper);
    if (!problems.empty())
        throw std::runtime_error("the paper has questions whose key does not fit their kind");
    b.Eval("window.confirm = () => true; document.getElementById('paper-publish').click()");
    PageMust(b, "paper.data && paper.data.state === 'published'", "the paper published");
    b.Eval("document.getElementById('codes-new').click()");
    PageMust(b, "!document.getElementById('codes-shown').hidden", "the access codes shown");
    UiPublished out;
    out.paperId = b.Eval("paper.id").get<int64_t>();
    nlohmann::json codes = b.Eval("paper.codes.map(c => [c.login, c.code])");
    for (const auto& c : codes)
        out.codes[c[0].get<std::string>()] = c[1].get<std::string>();
    return out;
}

} // namespace th::test
