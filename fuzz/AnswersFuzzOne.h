// One fuzz input for the answer interpreters: the first byte picks the interpreter (and for
// the login the status code), the rest is the answer body. Returns false when an interpreter
// broke one of its promises; exceptions and memory errors show up by themselves.
#pragma once

#include "uploader/core/VraAnswers.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {
inline bool AnswersOne(const uint8_t* data, size_t size) {
    if (size == 0)
        return true;
    const uint8_t selector = data[0];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 5) {
    case 0:
    case 1: {
        const long status = selector % 5 == 0 ? 200 : 100 + selector;
        vra::LoginAnswer a = vra::InterpretLogin(status, body);
        // Any other status fails the login and names the status, never the password.
        if (status != 200 &&
            (a.state != lsFailed || a.msg.find(std::to_string(status)) == std::string::npos))
            return false;
        if (a.state == lsSuccess && (a.sessiontoken.empty() || !a.msg.empty()))
            return false;
        if (a.state != lsSuccess && !a.sessiontoken.empty())
            return false;
        return a.state >= lsNetworkError && a.state <= lsNeedUpgrade;
    }
    case 2: {
        vra::ParserAnswer a = vra::InterpretParserFile(body);
        if (a.result.state == rsSuccess)
            return !a.token.empty() && a.result.msg.empty() &&
                   (a.parsed.msg.empty() || a.parsed.msg.find("<li>") != std::string::npos);
        return a.token.empty() && a.parsed.duplicates.empty() && !a.result.msg.empty();
    }
    case 3: {
        vra::DuplicatePage p = vra::InterpretDuplicatePage(body);
        if (p.step == vra::PageStep::Continue)
            return p.duplicates.empty();
        if (p.result.state != rsSuccess)
            return p.duplicates.empty() && !p.result.msg.empty();
        return true;
    }
    default: {
        vra::ImportPage p = vra::InterpretImportPage(body);
        if (p.step == vra::PageStep::Continue && !p.count)
            return false;
        if (p.step == vra::PageStep::Done && p.result.state == rsSuccess && !p.count)
            return false;
        if (p.count) {
            // Any count against any total: no overflow, no division by zero.
            const int64_t totals[] = {0, -1, 1, 650, INT32_MAX, INT64_MAX};
            int last = 0;
            for (int64_t t : totals)
                last ^= vra::ImportPercent(*p.count, t);
            (void)last;
        }
        return true;
    }
    }
}
} // namespace fuzz
