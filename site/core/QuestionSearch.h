// Searching the question bank by words of the titles. MariaDB's full-text parsers split no
// Chinese, so the site keeps its own index, question_terms: each title's CJK text as pairs of
// neighbouring characters (the last of each run also alone, so that one character is found),
// its other letters and digits as lower-cased words, and the question's kind. A search walks
// the index for its terms and checks the candidates' titles with LIKE, so the index only has
// to find every match, never to decide one.
//
// Whatever inserts or deletes questions keeps the index in the same transaction:
// IndexQuestions after the insert, UnindexQuestions before the delete.
#pragma once

#include "site/core/Database.h"
#include "site/core/QuestionKinds.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace site {

// A LIKE pattern matching `text` anywhere, with its own wildcards taken literally.
std::string Contains(std::string_view text);

// The index terms of a question (distinct, in no particular order).
std::vector<std::string> QuestionTerms(std::string_view title, std::string_view type);

// What a search text asks for: terms the index must hold exactly, terms it must hold one
// starting with (words, single CJK characters), and the space-separated parts that the title
// must contain as written (compared as the title's collation compares) where the terms alone
// do not say so (longer CJK runs, punctuation, a word next to other characters).
struct SearchText {
    std::vector<std::string> exact, prefix, likes;
};
SearchText ParseSearchText(std::string_view text);

// Adds the terms of the questions `FROM questions q` + tail finds (joins and a WHERE over q).
void IndexQuestions(DbConnection& c, const std::string& tail,
                    const std::vector<DbValue>& params = {});
// Removes the terms of the questions that `where` (over q, of questions) names.
void UnindexQuestions(DbConnection& c, const std::string& where,
                      const std::vector<DbValue>& params);

// Totals are counted up to this many; beyond it a list says "10,000+".
inline constexpr int64_t kCountLimit = 10000;

struct QuestionQuery {
    std::string text;              // empty: every question
    std::optional<int64_t> owner;  // nullopt: everybody's
    Kind kind = Kind::Unknown;     // Unknown: of any kind
    std::optional<int64_t> before; // only ids below it (the last id of the page before)
    int64_t offset = 0;
    int64_t limit = 20;
};

struct QuestionPage {
    std::vector<int64_t> ids; // newest first
    int64_t total = 0;        // at most kCountLimit
    bool totalCapped = false; // more than kCountLimit matched
    bool more = false;        // another page follows this one
};

QuestionPage FindQuestions(DbConnection& c, const QuestionQuery& q);

} // namespace site
