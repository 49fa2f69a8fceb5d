// The kinds of question an exam knows: how the template's type column names them, how a key of
// each kind is read, what an examinee's answer looks like, and the automatic part of grading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace site {

enum class Kind { Single, Multiple, TrueFalse, Fill, Short, Spoken, Unknown };

// "single", "multiple", "truefalse", "fill", "short", "spoken" ("" for Unknown).
const char* KindName(Kind kind);
// The names above; Unknown for anything else.
Kind KindFromName(std::string_view name);
// The template's type column (题型), Chinese or English: 单选/单选题/single choice, 多选,
// 判断, 填空, 问答/简答, 口语/录音 ... Unknown when it names none of them.
Kind KindOfType(std::string_view type);

// Full-width ASCII (U+FF01..U+FF5E) and the ideographic space in their half-width forms, as a
// Chinese input method in full-width mode types them.
std::string FoldWidth(std::string_view s);

// One choice of a choice question: its letter ("A") and its text without the "A. " prefix.
struct Option {
    std::string letter;
    std::string text;
};
// The options column's lines; a line without a letter takes the letter of its position.
std::vector<Option> ParseOptions(const std::vector<std::string>& lines);

// The key in the form grading compares with (single "B", multiple "AC", true/false "T"/"F",
// fill: the blanks as a JSON array of arrays of accepted texts, short/spoken: the reference
// text). nullopt, and why (a sentence for the teacher), when the key does not fit the kind.
std::optional<std::string> NormaliseKey(Kind kind, std::string_view answer,
                                        const std::vector<Option>& options, std::string& why);
// Blanks of a fill-in key in NormaliseKey's form.
size_t BlankCount(const std::string& normalisedKey);

// An examinee's answer in the kind's form (single "B", multiple "AC", true/false "T"/"F", fill:
// a JSON array of strings, one per blank, short: the text, spoken: the stored recording's
// name), nullopt when it is malformed for the question.
std::optional<std::string> NormaliseAnswer(Kind kind, std::string_view value, size_t optionCount,
                                           size_t blanks);

struct GradeRules {
    bool partialCredit = false; // multiple choice: a share of the points instead of all or none
    bool caseSensitive = false; // fill in the blank
};
// The points (thousandths) an answer earns out of `points`; nullopt for the kinds that a
// teacher grades (short, spoken).
std::optional<int> GradeAnswer(Kind kind, const std::string& normalisedKey,
                               const std::string& answer, int points, const GradeRules& rules);

} // namespace site
