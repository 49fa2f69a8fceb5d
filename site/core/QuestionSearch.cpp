/*
 * Cuts titles and search texts into terms of the same shape and finds questions by them in
 * question_terms. QuestionTerms and ParseSearchText share Decode, Classify and Runs, so a change
 * to how text is split or folded reaches both sides at once, while rows already stored keep their
 * old terms until they are indexed again. FindQuestions turns a parsed search into SQL conditions,
 * then counts the matches and reads one page of ids. The functions here start no transaction of
 * their own; they work in whatever the caller has open on the connection.
 */
#include "site/core/QuestionSearch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace site {
namespace {

// Counted in code points, not bytes, and repeated as VARCHAR(64) in the statement of
// IndexQuestions; the two must change together.
constexpr size_t kTermChars = 64;       // the term column's width; longer words are cut
constexpr size_t kQueryTerms = 8;       // terms of one search that the index is asked for
constexpr size_t kBatchBytes = 1 << 20; // JSON of terms sent in one statement
constexpr int64_t kPrefixTerms = 20;    // a prefix with more terms is looked up as a range

enum class Cls { Space, Cjk, Word, Other };

// Code points of UTF-8 text; a malformed byte stands for itself as a separator.
std::vector<char32_t> Decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte tells the length: 0xE4 >> 4 is 14, so three bytes. A continuation byte in
        // lead position fits no case and gives 0, which marks it malformed.
        const size_t n = b < 0x80         ? 1
                         : (b >> 5) == 6  ? 2
                         : (b >> 4) == 14 ? 3
                         : (b >> 3) == 30 ? 4
                                          : 0;
        // Keeps the lead byte's payload bits; each later byte adds six. E4 B8 AD gives 4, then
        // 0x138, then 0x4E2D.
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        // The length test comes first, so a sequence cut off at the end of the text is never read
        // past it.
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Skips only the one bad byte, so that a good character right after a broken lead byte is
        // still read. Classify puts U+FFFD among Other, which is what makes it a separator.
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Full-width ASCII reads as ASCII, the ideographic space as a space.
        if (cp >= 0xFF01 && cp <= 0xFF5E)
            cp -= 0xFEE0;
        else if (cp == 0x3000)
            cp = ' ';
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The reverse of Decode, except that folded characters stay folded and a malformed byte comes back
// as U+FFFD in three bytes.
void Encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool In(char32_t cp, char32_t first, char32_t last) {
    return cp >= first && cp <= last;
}

// Written without spaces between words (Han, kana, Hangul, Yi, Bopomofo) or as words; the
// blocks of punctuation and symbols separate.
Cls Classify(char32_t cp) {
    if (cp <= 0x20 || cp == 0xA0 || In(cp, 0x2000, 0x200B) || cp == 0x202F || cp == 0x205F)
        return Cls::Space;
    if (cp < 0x80)
        return (In(cp, '0', '9') || In(cp, 'a', 'z') || In(cp, 'A', 'Z')) ? Cls::Word : Cls::Other;
    // Must be tested before the symbol ranges below: 0x3040..0x31FF lies inside their
    // 0x3000..0x33FF and would otherwise count as Other. The middle dot U+30FB is left out here so
    // that it does fall through to them.
    if (In(cp, 0x1100, 0x11FF) || In(cp, 0x2E80, 0x2FDF) || cp == 0x3005 || cp == 0x3007 ||
        (In(cp, 0x3040, 0x31FF) && cp != 0x30FB) || In(cp, 0x3400, 0x4DBF) ||
        In(cp, 0x4E00, 0x9FFF) || In(cp, 0xA000, 0xA4CF) || In(cp, 0xAC00, 0xD7AF) ||
        In(cp, 0xF900, 0xFAFF) || In(cp, 0xFF66, 0xFFDC) || In(cp, 0x20000, 0x3FFFF))
        return Cls::Cjk;
    if (In(cp, 0x80, 0xBF) || cp == 0xD7 || cp == 0xF7 || In(cp, 0x2000, 0x2E7F) ||
        In(cp, 0x3000, 0x33FF) || In(cp, 0x4DC0, 0x4DFF) || In(cp, 0xD800, 0xF8FF) ||
        In(cp, 0xFE00, 0xFE6F) || In(cp, 0xFEFF, 0xFFFF) || In(cp, 0x1F000, 0x1FAFF) ||
        cp >= 0xE0000)
        return Cls::Other;
    // What remains are the letters of other scripts, such as U+00E9, Greek or Cyrillic, which form
    // words like ASCII ones.
    return Cls::Word;
}

std::string Utf8(const std::vector<char32_t>& cps, size_t from, size_t n) {
    std::string s;
    for (size_t i = from; i < from + n && i < cps.size(); ++i)
        Encode(cps[i], s);
    return s;
}

// A word as the index keeps it: ASCII letters lower-cased (the column's collation folds the
// others), cut to the column's width.
std::string WordTerm(const std::vector<char32_t>& cps, size_t from, size_t n) {
    // Reads cps without a bounds check of its own, so the run must lie inside it, as those from
    // Runs do.
    std::string s;
    for (size_t i = from; i < from + std::min(n, kTermChars); ++i)
        Encode(In(cps[i], 'A', 'Z') ? cps[i] + 32 : cps[i], s);
    return s;
}

// Runs of one class in [from, to): f(class, first, length).
template <typename F> void Runs(const std::vector<char32_t>& cps, size_t from, size_t to, F f) {
    // Every position falls into exactly one run, separators included; f picks the classes it
    // wants. "C++语言" gives Word (0, 1), Other (1, 2) and Cjk (3, 2).
    for (size_t i = from; i < to;) {
        const Cls c = Classify(cps[i]);
        size_t j = i + 1;
        while (j < to && Classify(cps[j]) == c)
            ++j;
        f(c, i, j - i);
        i = j;
    }
}

// Classify counts '#' as Other, so no term made from a title can start with it and be mistaken for
// a kind.
std::string KindTerm(Kind k) {
    return std::string("#") + KindName(k);
}

// Contains gives "%term%"; without its first character that is "term%", with the wildcards inside
// the term still escaped.
std::string StartsWith(const std::string& term) {
    return Contains(term).substr(1);
}

} // namespace

// "50%" becomes "%50\%%". Going byte by byte is fine for UTF-8, since the bytes of a multi-byte
// character are all 0x80 or above.
std::string Contains(std::string_view text) {
    std::string p = "%";
    for (char ch : text) {
        if (ch == '%' || ch == '_' || ch == '\\')
            p += '\\';
        p += ch;
    }
    return p + "%";
}

std::vector<std::string> QuestionTerms(std::string_view title, std::string_view type) {
    const std::vector<char32_t> cps = Decode(title);
    std::set<std::string> terms;
    Runs(cps, 0, cps.size(), [&](Cls c, size_t at, size_t n) {
        if (c == Cls::Word) {
            terms.insert(WordTerm(cps, at, n));
        } else if (c == Cls::Cjk) {
            // A run 学生会 gives 学生 and 生会 here and 会 below. A search for 学 or 生 finds the pair that
            // begins with it, so only the last character needs an entry of its own. A run of one
            // character skips this loop.
            for (size_t i = at; i + 1 < at + n; ++i)
                terms.insert(Utf8(cps, i, 2));
            terms.insert(Utf8(cps, at + n - 1, 1));
        }
    });
    // A type that names no known kind adds no term, so such a question turns up only in searches
    // without a kind.
    if (Kind k = KindOfType(type); k != Kind::Unknown)
        terms.insert(KindTerm(k));
    return {terms.begin(), terms.end()};
}

SearchText ParseSearchText(std::string_view text) {
    const std::vector<char32_t> cps = Decode(text);
    SearchText s;
    std::set<std::string> seen;
    auto add = [&](std::vector<std::string>& to, std::string term) {
        if (seen.insert(term).second)
            to.push_back(std::move(term));
    };
    std::vector<std::string> parts;
    bool covered = true; // every part is one word, or one or two CJK characters
    for (size_t from = 0; from < cps.size();) {
        if (Classify(cps[from]) == Cls::Space) {
            ++from;
            continue;
        }
        size_t to = from;
        while (to < cps.size() && Classify(cps[to]) != Cls::Space)
            ++to;
        size_t runs = 0;
        bool whole = false;
        Runs(cps, from, to, [&](Cls c, size_t at, size_t n) {
            ++runs;
            // Overwritten by each run, so it describes the last one; the test after the loop
            // therefore trusts it only when there was a single run. A part of punctuation alone
            // adds no term and leaves it false, so LIKE has to find it.
            whole = (c == Cls::Word && n <= kTermChars) || (c == Cls::Cjk && n <= 2);
            if (c == Cls::Word) {
                add(s.prefix, WordTerm(cps, at, n));
            } else if (c == Cls::Cjk && n == 1) {
                add(s.prefix, Utf8(cps, at, 1));
            } else if (c == Cls::Cjk) {
                // Pairs side by side cover the run; the LIKE check sees to their order.
                for (size_t i = at; i + 1 < at + n; i += 2)
                    add(s.exact, Utf8(cps, i, 2));
                // An odd run leaves one character over, which the pair ending on it covers: five
                // characters give the pairs at 0, 2 and 3. The run has at least three here, so the
                // subtraction stays inside it.
                if (n % 2)
                    add(s.exact, Utf8(cps, at + n - 2, 2));
            }
        });
        const std::string part = Utf8(cps, from, to - from);
        if (runs != 1 || !whole)
            covered = false;
        if (std::find(parts.begin(), parts.end(), part) == parts.end())
            parts.push_back(part);
        from = to;
    }
    // A few terms find the candidates; the more characters, the fewer candidates.
    auto longest = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
    // The size is in bytes, so one Han character (three bytes) goes before a two-letter word.
    // Equal sizes keep the order they were typed in.
    std::stable_sort(s.prefix.begin(), s.prefix.end(), longest);
    // Has to be decided before the lists are cut, because a dropped term is then enforced only by
    // the LIKE conditions. With 6 exact and 5 prefix terms, 11 exceeds 8: the exact ones stay and
    // the 2 longest prefixes remain.
    if (s.exact.size() + s.prefix.size() > kQueryTerms)
        covered = false;
    if (s.exact.size() > kQueryTerms)
        s.exact.resize(kQueryTerms);
    if (s.exact.size() + s.prefix.size() > kQueryTerms)
        s.prefix.resize(kQueryTerms - s.exact.size());
    if (!covered)
        s.likes = std::move(parts);
    return s;
}

// The tail follows the alias q directly, so unless empty it must begin with a space. Rows are only
// added here: after a title changes, its old terms stay until UnindexQuestions removes them.
void IndexQuestions(DbConnection& c, const std::string& tail, const std::vector<DbValue>& params) {
    std::vector<std::pair<std::string, int64_t>> batch;
    size_t bytes = 0;
    auto flush = [&] {
        if (batch.empty())
            return;
        // In the primary key's order, the inserts walk the index instead of jumping about.
        std::sort(batch.begin(), batch.end());
        nlohmann::json rows = nlohmann::json::array();
        // Id first, term second, as the paths $[0] and $[1] below expect. The terms are moved out,
        // which is harmless because the batch is cleared afterwards.
        for (auto& [term, id] : batch)
            rows.push_back({id, std::move(term)});
        c.Exec("INSERT IGNORE INTO question_terms (term, question_id)"
               " SELECT j.term, j.qid FROM JSON_TABLE(?, '$[*]' COLUMNS ("
               " qid BIGINT PATH '$[0]', term VARCHAR(64) CHARACTER SET utf8mb4 PATH '$[1]')) j",
               {rows.dump()});
        batch.clear();
        bytes = 0;
    };
    for (const auto& row :
         c.Query("SELECT q.id, q.title, q.type FROM questions q" + tail, params)) {
        const int64_t id = std::stoll(row.at(0).value_or("0"));
        for (auto& term : QuestionTerms(row.at(1).value_or(""), row.at(2).value_or(""))) {
            // An estimate of the row's size in JSON. It is compared only after a whole question,
            // so a batch may exceed kBatchBytes by that question's terms.
            bytes += term.size() + 24;
            batch.emplace_back(std::move(term), id);
        }
        if (bytes >= kBatchBytes)
            flush();
    }
    flush();
}

void UnindexQuestions(DbConnection& c, const std::string& where,
                      const std::vector<DbValue>& params) {
    // Joins questions to evaluate the condition, so the question rows must still exist; once they
    // are deleted it would match nothing.
    c.Exec("DELETE t FROM question_terms t JOIN questions q ON q.id = t.question_id WHERE " + where,
           params);
}

QuestionPage FindQuestions(DbConnection& c, const QuestionQuery& q) {
    const SearchText s = ParseSearchText(q.text);
    std::string where;
    std::vector<DbValue> params;
    // Adds the SQL and its values together, because the placeholders are filled by position:
    // conditions and values must stay in the same order.
    auto cond = [&](const std::string& sql, std::vector<DbValue> values) {
        where += (where.empty() ? " WHERE " : " AND ") + sql;
        params.insert(params.end(), values.begin(), values.end());
    };
    std::vector<std::string> exact = s.exact;
    if (q.kind != Kind::Unknown)
        exact.push_back(KindTerm(q.kind));
    for (const auto& term : exact)
        cond("q.id IN (SELECT t.question_id FROM question_terms t WHERE t.term = ?)", {term});
    QuestionPage page;
    for (const auto& term : s.prefix) {
        // The terms a prefix stands for, when there are few: the index then walks their
        // entries in order instead of collecting every entry of the prefix first.
        std::vector<DbValue> terms;
        // Asks for one term more than the limit: 21 rows mean too many to list, 20 or fewer are
        // the complete set.
        for (const auto& row : c.Query("SELECT term FROM question_terms WHERE term LIKE ?"
                                       " GROUP BY term LIMIT ?",
                                       {StartsWith(term), kPrefixTerms + 1}))
            terms.emplace_back(row.at(0).value_or(""));
        // No indexed term starts with this one, so nothing can match all conditions; the empty
        // page has total 0 and no next page.
        if (terms.empty())
            return page;
        if (terms.size() > kPrefixTerms) {
            cond("EXISTS (SELECT 1 FROM question_terms t WHERE t.question_id = q.id"
                 " AND t.term LIKE ?)",
                 {StartsWith(term)});
            continue;
        }
        std::string in;
        for (size_t i = 0; i < terms.size(); ++i)
            in += i ? ",?" : "?";
        cond("q.id IN (SELECT t.question_id FROM question_terms t WHERE t.term IN (" + in + "))",
             terms);
    }
    for (const auto& part : s.likes)
        cond("q.title LIKE ?", {Contains(part)});
    if (q.owner)
        cond("q.user_id = ?", {*q.owner});

    // The inner LIMIT stops the count at 10001 rows, enough to know that the cap is passed. It
    // works on a copy of the parameters, as the page query below needs them without that extra
    // value.
    auto counted =
        c.QueryOne("SELECT COUNT(*) FROM (SELECT 1 FROM questions q" + where + " LIMIT ?) x", [&] {
            auto p = params;
            p.push_back(kCountLimit + 1);
            return p;
        }());
    page.total = counted && (*counted)[0] ? std::stoll(*(*counted)[0]) : 0;
    page.totalCapped = page.total > kCountLimit;
    page.total = std::min(page.total, kCountLimit);

    // Added only after the count, so the total covers the whole search and not just what is left
    // below this id.
    if (q.before)
        cond("q.id < ?", {*q.before});
    // One row beyond the page shows whether another follows: with a limit of 20, a 21st id sets
    // more and is then dropped.
    params.push_back(q.limit + 1);
    params.push_back(q.offset);
    for (const auto& row :
         c.Query("SELECT q.id FROM questions q" + where + " ORDER BY q.id DESC LIMIT ? OFFSET ?",
                 params))
        page.ids.push_back(std::stoll(row.at(0).value_or("0")));
    page.more = static_cast<int64_t>(page.ids.size()) > q.limit;
    if (page.more)
        page.ids.pop_back();
    return page;
}

} // namespace site
