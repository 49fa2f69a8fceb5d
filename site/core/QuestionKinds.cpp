/*
 * Turns the question types, option lines, keys and answers people type into one stored form per
 * kind, and grades answers against keys in that form. KindOfType and ParseOptions read the
 * question, NormaliseKey checks its key against the options, NormaliseAnswer does the same for an
 * examinee's answer, and GradeAnswer compares the two. Choice and true/false grading is plain
 * string or letter comparison, so it relies on both sides having been normalised first; blanks
 * keep their typed text and are folded at grading. The functions share no mutable state. An empty
 * optional means refused in the normalisers but no automatic mark in GradeAnswer.
 */
#include "site/core/QuestionKinds.h"

#include "common/Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace site {
namespace {

using json = nlohmann::json;

// This limit and the next two are compared with string sizes, so they count bytes: a Chinese
// character usually takes three.
constexpr size_t kMaxShortAnswer = 20000;
// Applies to each blank on its own, not to the whole answer.
constexpr size_t kMaxBlankAnswer = 2000;
constexpr size_t kMaxRecordingName = 255;
// One option per letter A to Z; LetterAt has no letter beyond this.
constexpr size_t kMaxOptions = 26;

// ---- UTF-8, as far as kinds, keys and answers need it

// The code point at s[i] and its length in bytes; an invalid byte reads as itself (length 1,
// value -1) so that folding copies it unchanged.
std::pair<int32_t, size_t> CodePoint(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return {b, 1};
    // The lead byte gives the length. 0 marks a continuation byte (0x80 to 0xBF), which cannot
    // start a character.
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // The size check must come before the loop below, which reads n - 1 further bytes.
    if (n == 0 || b > 0xF4 || i + n > s.size())
        return {-1, 1};
    // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. EF BC
    // A1 starts as 0xF, becomes 0x3FC, then 0xFF21, the full-width A.
    int32_t cp = b & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return {-1, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by n. It rejects overlong forms: C0 80
    // decodes to 0, below 0x80. Surrogates and values above U+10FFFF are refused too.
    static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {-1, 1};
    return {cp, n};
}

// Stops at the first character CodePoint refuses; empty text is valid.
bool ValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto [cp, n] = CodePoint(s, i);
        if (cp < 0)
            return false;
        i += n;
    }
    return true;
}

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// White space at both ends removed; runs inside become one blank (the ideographic and the
// no-break space count as white space).
std::string Squeeze(std::string_view s) {
    // A blank is written only when a further character follows, so trailing space is dropped, and
    // one at the start sets nothing because out is still empty. Other characters are copied byte
    // by byte, which keeps multi-byte ones intact.
    std::string out;
    bool pending = false;
    for (size_t i = 0; i < s.size();) {
        bool space = Blank(s[i]);
        size_t n = 1;
        if (!space && i + 1 < s.size() && s[i] == '\xC2' && s[i + 1] == '\xA0')
            space = true, n = 2;
        else if (!space && s.substr(i, 3) == "\u3000")
            space = true, n = 3;
        if (space) {
            pending = !out.empty();
        } else {
            if (pending)
                out += ' ';
            pending = false;
            out += s[i];
        }
        i += n;
    }
    return out;
}

// Touches A to Z only, so the bytes of multi-byte characters pass unchanged.
std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Returns '\0' for anything but an ASCII letter, so callers use the result as a test as well as a
// value.
char UpperLetter(char c) {
    if (c >= 'a' && c <= 'z')
        return static_cast<char>(c - 'a' + 'A');
    return c >= 'A' && c <= 'Z' ? c : '\0';
}

bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

bool EndsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// ---- choice letters

// The letters of a choice key or answer: every letter in order, separators (blanks and
// punctuation) skipped. nullopt when something else stands between them.
std::optional<std::string> Letters(std::string_view text) {
    // Folding first lets full-width letters, commas and brackets take the ASCII branches below.
    // "a， C" gives "AC"; "A-C" gives nullopt; text with separators only gives an empty string,
    // which callers must test for.
    std::string folded = FoldWidth(text);
    std::string letters;
    for (size_t i = 0; i < folded.size();) {
        auto [cp, n] = CodePoint(folded, i);
        // Multi-byte characters leave c at '\0', which is neither a letter nor a separator, so
        // they are judged by code point.
        char c = n == 1 ? folded[i] : '\0';
        if (char up = UpperLetter(c)) {
            letters += up;
        } else if (n == 1 &&
                   (Blank(c) || std::string_view(",;/|.&+()").find(c) != std::string_view::npos)) {
            // a separator
        } else if (cp == 0x3001 /* 、 */ || cp == 0x3002 /* 。 */ || cp == 0xA0) {
            // a separator of Chinese text
        } else {
            return std::nullopt;
        }
        i += n;
    }
    return letters;
}

// Index 0 is "A", 25 is "Z"; beyond that the result is empty.
std::string LetterAt(size_t i) {
    return i < kMaxOptions ? std::string(1, static_cast<char>('A' + i)) : std::string();
}

// Needs at least one option, since 0 - 1 wraps around. NormaliseKey calls it after OptionsFit has
// refused an empty list.
std::string Range(size_t optionCount) {
    return "A to " + LetterAt(optionCount - 1);
}

// The options must carry the letters A, B, C ... in order, since an answer names them.
bool OptionsFit(const std::vector<Option>& options, std::string& why) {
    if (options.empty()) {
        why = "A choice question needs options; this one has none.";
        return false;
    }
    if (options.size() > kMaxOptions) {
        why = "A choice question can have at most 26 options (A to Z).";
        return false;
    }
    for (size_t i = 0; i < options.size(); ++i)
        if (options[i].letter != LetterAt(i)) {
            why = "The options must be lettered A, B, C ... in order; option " +
                  std::to_string(i + 1) + " is lettered " + options[i].letter + ".";
            return false;
        }
    return true;
}

// ---- true / false

std::optional<std::string> TrueFalse(std::string_view text) {
    static const char* const kTrue[] = {"对", "正确", "√", "✓", "✔", "t", "true", "y", "yes", "是"};
    static const char* const kFalse[] = {"错", "错误",  "×", "✗",  "✘",
                                         "f",  "false", "n", "no", "否"};
    // The folding makes " Ｔｒｕｅ " equal to "true". The whole text must match an entry, and both
    // spellings of an answer end as "T" or "F", so grading can compare strings.
    std::string s = LowerAscii(Squeeze(FoldWidth(text)));
    for (const char* t : kTrue)
        if (s == t)
            return "T";
    for (const char* f : kFalse)
        if (s == f)
            return "F";
    return std::nullopt;
}

// ---- fill in the blank

std::vector<std::string> Split(const std::string& s, const std::vector<std::string>& seps) {
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < s.size();) {
        bool cut = false;
        for (const auto& sep : seps)
            if (s.compare(i, sep.size(), sep) == 0) {
                parts.push_back(std::move(cur));
                cur.clear();
                i += sep.size();
                cut = true;
                break;
            }
        if (!cut)
            cur += s[i++];
    }
    parts.push_back(std::move(cur));
    return parts;
}

// Trim, white space squeezed, full-width folded, case folded unless asked not to.
std::string FillForm(std::string_view text, bool caseSensitive) {
    std::string s = Squeeze(FoldWidth(text));
    return caseSensitive ? s : LowerAscii(std::move(s));
}

std::optional<std::vector<std::string>> StringArray(const std::string& text) {
    // With exceptions off, bad JSON, including invalid UTF-8, yields a discarded value that is not
    // an array. One element that is not a string refuses the whole array.
    json j = json::parse(text, nullptr, false);
    if (!j.is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : j) {
        if (!v.is_string())
            return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

} // namespace

// Full-width ASCII (U+FF01..U+FF5E) and the ideographic space to their half-width forms.
std::string FoldWidth(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto [cp, n] = CodePoint(s, i);
        if (cp >= 0xFF01 && cp <= 0xFF5E)
            out += static_cast<char>(cp - 0xFEE0);
        else if (cp == 0x3000)
            out += ' ';
        else
            out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

// These names are the ones KindFromName reads back, so a new kind must be added to both. Unknown
// has the empty name.
const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Single:
        return "single";
    case Kind::Multiple:
        return "multiple";
    case Kind::TrueFalse:
        return "truefalse";
    case Kind::Fill:
        return "fill";
    case Kind::Short:
        return "short";
    case Kind::Spoken:
        return "spoken";
    case Kind::Unknown:
        break;
    }
    return "";
}

Kind KindFromName(std::string_view name) {
    for (Kind k :
         {Kind::Single, Kind::Multiple, Kind::TrueFalse, Kind::Fill, Kind::Short, Kind::Spoken})
        if (name == KindName(k))
            return k;
    return Kind::Unknown;
}

Kind KindOfType(std::string_view type) {
    // Squeezing comes before the suffix test so that a trailing blank cannot hide the suffix. "单选题
    // " becomes "单选", and "True / False" becomes "truefalse" once the blanks and marks are out.
    std::string s = LowerAscii(Squeeze(FoldWidth(type)));
    if (EndsWith(s, "题"))
        s.resize(s.size() - std::string_view("题").size());
    // "single choice", "single-choice", "true/false", "true or false" read alike.
    std::string t;
    for (char c : s)
        if (!Blank(c) && c != '-' && c != '_' && c != '/')
            t += c;
    static const std::pair<const char*, Kind> kNames[] = {
        {"单选", Kind::Single},
        {"单项选择", Kind::Single},
        {"单选择", Kind::Single},
        {"single", Kind::Single},
        {"singlechoice", Kind::Single},
        {"多选", Kind::Multiple},
        {"多项选择", Kind::Multiple},
        {"多选择", Kind::Multiple},
        {"multiple", Kind::Multiple},
        {"multiplechoice", Kind::Multiple},
        {"判断", Kind::TrueFalse},
        {"truefalse", Kind::TrueFalse},
        {"trueorfalse", Kind::TrueFalse},
        {"填空", Kind::Fill},
        {"fill", Kind::Fill},
        {"fillin", Kind::Fill},
        {"fillintheblank", Kind::Fill},
        {"fillintheblanks", Kind::Fill},
        {"问答", Kind::Short},
        {"简答", Kind::Short},
        {"short", Kind::Short},
        {"shortanswer", Kind::Short},
        {"essay", Kind::Short},
        {"口语", Kind::Spoken},
        {"录音", Kind::Spoken},
        {"spoken", Kind::Spoken},
        {"spokenanswer", Kind::Spoken},
        {"oral", Kind::Spoken},
    };
    for (const auto& [name, kind] : kNames)
        if (t == name)
            return kind;
    return Kind::Unknown;
}

// Makes one option per line, even from an empty line. A letter found in the line is kept although
// it may not fit the position; OptionsFit reports that when the key is normalised.
std::vector<Option> ParseOptions(const std::vector<std::string>& lines) {
    std::vector<Option> options;
    for (const auto& raw : lines) {
        std::string line = Squeeze(raw);
        // Decided on the folded line ("Ａ．" reads as "A."); the text keeps the teacher's own
        // characters, and folding maps each character to one, so the mark's length carries over.
        std::string folded = FoldWidth(line);
        // The letter this position would carry, used for lines without one. It is empty from the
        // 27th line on, and OptionsFit refuses such a list by its size.
        std::string own = LetterAt(options.size());
        char letter = '\0';
        size_t mark = 0; // characters of the letter and its separator
        if (folded.size() >= 3 && folded[0] == '(' && UpperLetter(folded[1]) && folded[2] == ')') {
            letter = UpperLetter(folded[1]), mark = 3; // "(A) text", "（A）text"
        } else if (!folded.empty() && UpperLetter(folded[0])) {
            std::string_view rest = std::string_view(folded).substr(1);
            // "A." "A、" "A．" "A)" "A:" "A："; a lone blank only after the letter the line's
            // position gives it, so that "I think" stays a text.
            static const char* const kSeps[] = {".", ")", ":", ",", "、", "。"};
            for (const char* sep : kSeps)
                if (StartsWith(rest, sep))
                    letter = UpperLetter(folded[0]), mark = 2;
            // The comparison with own also makes this form upper case only: "B text" is lettered
            // as the second line, while "b text" stays whole.
            if (!letter && (rest.empty() || rest[0] == ' ') && std::string(1, folded[0]) == own)
                letter = folded[0], mark = 1;
        }
        if (!letter) {
            options.push_back({own, line});
            continue;
        }
        // The mark is counted in characters but cut in bytes of the unfolded line. For "Ａ．5" the
        // mark is 2 characters, so at becomes 3 + 3 = 6 and the text is "5".
        size_t at = 0;
        for (size_t i = 0; i < mark && at < line.size(); ++i)
            at += CodePoint(line, at).second;
        options.push_back({std::string(1, letter), Squeeze(std::string_view(line).substr(at))});
    }
    return options;
}

// On success why is empty; on failure it holds a sentence for the person who typed the key.
std::optional<std::string> NormaliseKey(Kind kind, std::string_view answer,
                                        const std::vector<Option>& options, std::string& why) {
    why.clear();
    switch (kind) {
    case Kind::Single:
    case Kind::Multiple: {
        if (!OptionsFit(options, why))
            return std::nullopt;
        auto letters = Letters(answer);
        if (!letters) {
            why = "The key must be option letters (A to " + LetterAt(options.size() - 1) +
                  "); it has other characters.";
            return std::nullopt;
        }
        if (letters->empty()) {
            why = "The key is empty; it must name the correct option.";
            return std::nullopt;
        }
        // Order and repeats do not count: "c, A, c" is stored as "AC". NormaliseAnswer does the
        // same, so equal choices are equal strings. For a single choice the count is taken after
        // this, so "AA" passes as "A".
        std::sort(letters->begin(), letters->end());
        letters->erase(std::unique(letters->begin(), letters->end()), letters->end());
        if (kind == Kind::Single && letters->size() != 1) {
            why = "A single-choice key names one option; this one names " + *letters + ".";
            return std::nullopt;
        }
        for (char c : *letters)
            if (static_cast<size_t>(c - 'A') >= options.size()) {
                why = std::string("The key names option ") + c + ", but the options go from " +
                      Range(options.size()) + ".";
                return std::nullopt;
            }
        return letters;
    }
    case Kind::TrueFalse:
        if (auto tf = TrueFalse(answer))
            return tf;
        why = "A true/false key is 对 or 错 (T or F).";
        return std::nullopt;
    case Kind::Fill: {
        // Checked first because dump() throws on invalid UTF-8.
        if (!ValidUtf8(answer)) {
            why = "The key is not valid text.";
            return std::nullopt;
        }
        // Builds an array of blanks, each an array of accepted texts: "Paris|Lutetia; 4;" becomes
        // [["Paris","Lutetia"],["4"]].
        std::string text = Squeeze(answer);
        std::vector<std::string> blanks = Split(text, {";", "；"});
        // A trailing separator adds no blank.
        if (blanks.size() > 1 && Squeeze(blanks.back()).empty())
            blanks.pop_back();
        json key = json::array();
        for (size_t i = 0; i < blanks.size(); ++i) {
            json accepted = json::array();
            // Empty alternatives are skipped, so "a||b" accepts "a" and "b"; a blank with none
            // left is an error.
            for (const auto& alt : Split(blanks[i], {"|", "｜"}))
                if (std::string a = Squeeze(alt); !a.empty())
                    accepted.push_back(a);
            if (accepted.empty()) {
                why = blanks.size() == 1
                          ? "The key is empty; give the text of each blank, separated by \";\"."
                          : "Blank " + std::to_string(i + 1) + " of the key is empty.";
                return std::nullopt;
            }
            key.push_back(std::move(accepted));
        }
        return key.dump();
    }
    case Kind::Short:
    case Kind::Spoken:
        // Free text serves as the key with its ends trimmed; an empty one is accepted, as
        // GradeAnswer gives these kinds no mark.
        return th::Trim(answer);
    case Kind::Unknown:
        break;
    }
    why = "The question's type is none of single choice, multiple choice, true/false, fill in "
          "the blank, short answer or spoken answer.";
    return std::nullopt;
}

// Meaningful for a fill key only: [["a","b"],["4"]] gives 2, the number of texts an answer must
// bring. Text that is not a JSON array gives 0.
size_t BlankCount(const std::string& normalisedKey) {
    json j = json::parse(normalisedKey, nullptr, false);
    return j.is_array() ? j.size() : 0;
}

// Returns nullopt for a value to refuse, which differs from the empty string of a withdrawn
// answer. Choice letters are sorted and made unique as in NormaliseKey.
std::optional<std::string> NormaliseAnswer(Kind kind, std::string_view value, size_t optionCount,
                                           size_t blanks) {
    // An empty value withdraws the answer.
    if (value.empty())
        return kind == Kind::Unknown ? std::nullopt : std::optional<std::string>("");
    switch (kind) {
    case Kind::Single:
    case Kind::Multiple: {
        auto letters = Letters(value);
        if (!letters || letters->empty())
            return std::nullopt;
        std::sort(letters->begin(), letters->end());
        letters->erase(std::unique(letters->begin(), letters->end()), letters->end());
        if (kind == Kind::Single && letters->size() != 1)
            return std::nullopt;
        for (char c : *letters)
            if (static_cast<size_t>(c - 'A') >= optionCount)
                return std::nullopt;
        return letters;
    }
    case Kind::TrueFalse:
        return TrueFalse(value);
    case Kind::Fill: {
        // The value is a JSON array with one text per blank, in order. A blank left open must
        // still be sent as "", or the count no longer matches.
        auto texts = StringArray(std::string(value));
        if (!texts || texts->size() != blanks)
            return std::nullopt;
        for (const auto& t : *texts)
            if (t.size() > kMaxBlankAnswer)
                return std::nullopt;
        // Written out again to give one spelling of the JSON. dump() gets valid UTF-8 here because
        // the parser has refused anything else.
        return json(*texts).dump();
    }
    case Kind::Short:
        if (value.size() > kMaxShortAnswer || !ValidUtf8(value))
            return std::nullopt;
        return std::string(value);
    case Kind::Spoken: {
        // The server names the stored recording: a relative path under userdata.
        std::string v(value);
        // front() needs a non-empty string, which the early return for empty values guarantees.
        if (v.size() > kMaxRecordingName || !ValidUtf8(v) || v.front() == '/' ||
            v.find('\\') != std::string::npos || v.find('\0') != std::string::npos)
            return std::nullopt;
        // An empty part comes from a doubled or trailing slash. Refusing ".." keeps the path from
        // climbing out of the folder it is relative to.
        for (const auto& part : Split(v, {"/"}))
            if (part.empty() || part == "." || part == "..")
                return std::nullopt;
        return v;
    }
    case Kind::Unknown:
        break;
    }
    return std::nullopt;
}

// Expects key and answer in the form the normalisers return. An empty or unreadable answer earns 0
// in the kinds graded here; nullopt is left for those that get no mark from this code.
std::optional<int> GradeAnswer(Kind kind, const std::string& normalisedKey,
                               const std::string& answer, int points, const GradeRules& rules) {
    switch (kind) {
    case Kind::Single:
    case Kind::TrueFalse:
        return !answer.empty() && answer == normalisedKey ? points : 0;
    case Kind::Multiple: {
        if (answer.empty())
            return 0;
        if (!rules.partialCredit)
            return answer == normalisedKey ? points : 0;
        // Counting letters works because a normalised answer holds each one once; "AA" would count
        // double.
        int64_t right = 0;
        for (char c : answer) {
            if (normalisedKey.find(c) == std::string::npos)
                return 0; // a wrong letter costs the whole question
            ++right;
        }
        if (normalisedKey.empty())
            return 0;
        // The share is rounded down: 5 points, key "ACD", answer "AC" gives 5 * 2 / 3 = 3, while
        // all three letters give the full 5. The product is taken in 64 bits so that it cannot
        // overflow an int.
        return static_cast<int>(int64_t{points} * right /
                                static_cast<int64_t>(normalisedKey.size()));
    }
    case Kind::Fill: {
        json key = json::parse(normalisedKey, nullptr, false);
        auto given = StringArray(answer);
        if (!key.is_array() || key.empty() || !given)
            return 0;
        int64_t matched = 0;
        // Blanks are matched by position. Extra texts are ignored and lacking ones earn nothing,
        // since the division below is by the size of the key.
        for (size_t i = 0; i < key.size() && i < given->size(); ++i) {
            std::string a = FillForm((*given)[i], rules.caseSensitive);
            if (a.empty() || !key[i].is_array())
                continue;
            for (const auto& alt : key[i])
                if (alt.is_string() && FillForm(alt.get<std::string>(), rules.caseSensitive) == a) {
                    // Leaving the loop here counts the blank once, even when two alternatives fold
                    // to the same text.
                    ++matched;
                    break;
                }
        }
        // Also rounded down: 10 points with 2 of 3 blanks matched gives 6. Partial credit for
        // blanks does not depend on rules.partialCredit.
        return static_cast<int>(int64_t{points} * matched / static_cast<int64_t>(key.size()));
    }
    case Kind::Short:
    case Kind::Spoken:
    case Kind::Unknown:
        break;
    }
    return std::nullopt;
}

} // namespace site
