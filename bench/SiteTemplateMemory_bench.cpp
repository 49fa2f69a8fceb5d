// Memory of template readings, as the site meets them: a real template of many questions and
// a small .xlsx whose sheet holds millions of empty elements, each read by several requests
// at once. Printed per case: resident memory before, its peak during, and after the readings
// ended, in MB, and the time. Goal: the bomb refused at a lower peak than the real template
// needs, and after each case the resident memory back within a few MB of where it started.
//
//   SiteTemplateMemory_bench [questions, default 50000] [readers at once, default 4]
#include "common/SystemInfo.h"
#include "site/core/QuestionTemplate.h"
#include "site/core/SiteError.h"
#include "tests/site/OfficeFixtures.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace fixtures;

namespace {

// A field of /proc/self/status ("VmRSS", "VmHWM") in MB.
double StatusMb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtod(line.c_str() + n + 1, nullptr) / 1024;
    return -1;
}

void Measure(const char* name, const std::string& bytes, int readers) {
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    const double before = StatusMb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::vector<std::string> outcome(readers);
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] {
            try {
                outcome[i] =
                    std::to_string(site::ReadQuestionTemplate(bytes, "t.xlsx").questions.size()) +
                    " questions";
            } catch (const site::SiteError& e) {
                outcome[i] = e.what();
            }
        });
    for (auto& t : threads)
        t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peak = StatusMb("VmHWM"), after = StatusMb("VmRSS");
    // What the results' own frees left in the heap, handed back as the site does after an
    // answer is built.
    th::ReturnFreeMemory();
    std::printf("%-28s %7.1f KB file, %d at once: RSS before %6.1f MB, peak %6.1f MB, after "
                "%6.1f MB, after the results' memory went back %6.1f MB, %5.2f s\n    %s\n",
                name, bytes.size() / 1024.0, readers, before, peak, after, StatusMb("VmRSS"),
                seconds, outcome[0].c_str());
}

} // namespace

int main(int argc, char** argv) {
    th::PreferReturningMemory(); // as the site's program does
    const int questions = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int readers = argc > 2 ? std::atoi(argv[2]) : 4;
    std::string rows = Cells(1, {"题目", "题型", "选项", "答案", "解析", "媒体文件"});
    for (int r = 0; r < questions; ++r)
        rows += Cells(r + 2, {"Question " + std::to_string(r) + ": choose the picture.", "单选题",
                              "A\nB\nC\nD", "B", "The speaker describes picture B.", "a.mp3"});
    const std::string real = Xlsx(rows);
    std::string empties;
    for (int i = 0; i < 30000000; ++i)
        empties += "<x/>";
    const std::string bomb = Xlsx(Cells(1, {"题目"}) + Cells(2, {"Q"}) + empties);
    empties.clear();
    empties.shrink_to_fit();
    rows.clear();
    rows.shrink_to_fit();
    Measure("real template", real, readers);
    Measure("30 million empty elements", bomb, readers);
    return 0;
}
