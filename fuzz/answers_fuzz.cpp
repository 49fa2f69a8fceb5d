// libFuzzer entry: arbitrary answer bodies into the exam-site answer interpreters.
#include "fuzz/AnswersFuzzOne.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::AnswersOne(data, size))
        std::abort();
    return 0;
}
