// Makes the photo page's 64 x 64 thumbnails of many large photos, JPEG and PNG, the way the page
// does (decoded at the small size on every core), and with ImageMagick's
// `convert FILE -thumbnail 64x64! OUT` over the same files (as many at a time as there are
// cores). Prints the times and the ratios per format; the target is a ratio of at least 1.
//
//   UiThumbnail_bench [photos, default 1200] [width, default 3000] [height, default 2000]
#include "common/Process.h"
#include "tests/support/TestSupport.h"
#include "uploader/ui/PhotoThumbnails.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A portrait-like picture: a gradient background, a head and shoulders, some texture.
QImage Portrait(int w, int h, int seed) {
    // The constructor leaves the pixels uninitialised; the gradient fill over the whole rect below
    // is what gives each one a value.
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient bg(0, 0, w, h);
    // Hues wrap at 360 because fromHsv takes 0 to 359. Seeds 0 to 3 start the gradient at hues 0,
    // 47, 94 and 141, so the variants differ in colour as well as in texture.
    bg.setColorAt(0, QColor::fromHsv((seed * 47) % 360, 120, 240));
    bg.setColorAt(1, QColor::fromHsv((seed * 47 + 90) % 360, 200, 90));
    p.fillRect(img.rect(), bg);
    QRadialGradient face(w / 2.0, h * 0.38, h * 0.2);
    face.setColorAt(0, QColor(250, 220, 200));
    face.setColorAt(1, QColor(200, 160, 140));
    p.setBrush(face);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(w / 2.0, h * 0.38), h * 0.16, h * 0.2);
    p.setBrush(QColor::fromHsv((seed * 83) % 360, 160, 120));
    // This ellipse runs from 0.62 h to 1.32 h, so the image's lower edge cuts it off: at h = 2000
    // it spans 1240 to 2640 and only the part above 2000 is painted.
    p.drawEllipse(QRectF(w * 0.2, h * 0.62, w * 0.6, h * 0.7));
    // Fine detail so that neither decoder gets an easy, flat file.
    for (int i = 0; i < 4000; ++i) {
        // The spots are computed, not random, so a seed gives the same picture in every run. With
        // seed 0 at 3000 x 2000, i = 1 lands at x = 7919 % 3000 = 1919 and y = 6271 % 2000 = 271.
        // Both w and h must be above zero for the remainders.
        int x = (i * 7919 + seed * 104729) % w;
        int y = (i * 6271 + seed * 1299709) % h;
        p.fillRect(x, y, 3, 3, QColor::fromHsv((i * 13) % 360, 80, 200));
    }
    return img;
}

struct Set {
    const char* name;
    std::vector<std::string> files;
};

// Our way: all thumbnails of files through the page's pool, waiting for the hand-over.
double Ours(const std::vector<std::string>& files, int& blank) {
    // The names are converted before the clock starts, so that the time covers only the
    // thumbnails.
    std::vector<QString> names;
    for (const auto& f : files)
        names.push_back(QString::fromStdString(f));
    QObject context;
    QEventLoop loop;
    std::vector<QImage> got;
    auto start = Clock::now();
    // The callback writes to got and loop by reference, so this function must not return before it
    // has run; loop.exec() below sees to that. It has to be delivered through this thread's event
    // loop: a quit() made before exec() starts is not remembered, and exec() would then wait
    // forever.
    uploaderui::MakePhotoThumbnails(std::move(names), &context, [&](std::vector<QImage> images) {
        got = std::move(images);
        loop.quit();
    });
    loop.exec();
    double s = Seconds(start);
    const QImage empty = uploaderui::BlankPhotoThumbnail();
    blank = 0;
    // A thumbnail counts as blank when it has the wrong size or equals the placeholder picture.
    // This check comes after the time is taken.
    for (const QImage& img : got)
        if (img.size() != QSize(64, 64) || img == empty)
            ++blank;
    // Files for which no image came back count as blank too: 600 files and 598 images add 2.
    blank += static_cast<int>(files.size() - got.size());
    return s;
}

// ImageMagick: one convert per file, as many running as there are cores.
double Convert(const std::string& convert, const std::vector<std::string>& files,
               const std::string& outDir, int parallel, int& failed) {
    failed = 0;
    std::deque<std::unique_ptr<th::ChildProcess>> running;
    // Waits for the oldest child, even if a younger one has ended before it, so for a while fewer
    // than parallel may be at work.
    auto reap = [&] {
        if (running.front()->Wait() != 0)
            ++failed;
        running.pop_front();
    };
    auto start = Clock::now();
    for (size_t i = 0; i < files.size(); ++i) {
        // A slot is freed before the next start: with parallel = 8, the ninth file waits for the
        // first. parallel must be at least 1, because at 0 the first pass would reap from an empty
        // deque.
        if (static_cast<int>(running.size()) >= parallel)
            reap();
        // The "!" makes ImageMagick ignore the aspect ratio and give exactly 64 x 64. The index in
        // the output name keeps children that run at the same time from writing the same file; a
        // second call with the same outDir overwrites the first one's results.
        th::ProcessSpec spec;
        spec.argv = {convert, files[i], "-thumbnail", "64x64!",
                     outDir + "/t" + std::to_string(i) + ".png"};
        spec.output = th::ProcessSpec::Output::Discard;
        running.push_back(th::ChildProcess::Start(spec));
    }
    // The last children are waited for inside the measured time; otherwise up to parallel
    // conversions would go uncounted.
    while (!running.empty())
        reap();
    return Seconds(start);
}

// Reads the files once so that they are in the page cache. The thumbnails are timed before
// convert, and would otherwise pay alone for the disk reads.
void Warm(const std::vector<std::string>& files) {
    std::vector<char> buf(1 << 20);
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        // A short last read fails but still has gcount() > 0, so the loop goes on once more and
        // ends at a read of nothing. A file of 2.5 MiB takes two full reads, one of half a MiB and
        // an empty one.
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        }
    }
}
} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1200;
    const int width = argc > 2 ? std::atoi(argv[2]) : 3000;
    const int height = argc > 3 ? std::atoi(argv[3]) : 2000;
    // Qt picks its platform plugin when QGuiApplication is constructed, so this must come first.
    // The offscreen default lets the program run without a display; a value set by the user is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    std::string convert = std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert"
                                                                      : th::FindOnPath("convert");
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "photos");
    std::filesystem::create_directories(dir / "im");

    // A few distinct pictures per format, copied to the full number of files.
    std::printf("making %d photos of %d x %d (half JPEG, half PNG)...\n", count, width, height);
    std::fflush(stdout);
    const int variants = 4;
    std::vector<std::string> sources;
    for (int v = 0; v < variants; ++v) {
        QImage img = Portrait(width, height, v);
        for (const char* fmt : {"jpg", "png"}) {
            std::string path = dir / ("src" + std::to_string(v) + "." + fmt);
            QImageWriter w(QString::fromStdString(path), fmt[0] == 'j' ? "jpeg" : "png");
            // For PNG, Qt takes the quality as a compression setting: the pixels stay lossless and
            // only size and effort change.
            w.setQuality(fmt[0] == 'j' ? 90 : 50);
            if (!w.write(img)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            sources.push_back(path);
        }
    }
    Set jpeg{"JPEG", {}}, png{"PNG", {}};
    // Even numbers become JPEG and odd ones PNG. sources holds a jpg and a png per variant in
    // turn, so i = 5 takes 5 / 2 = 2, then 2 * 2 + 1 = 5, the PNG of variant 2; i = 8 is back at
    // index 0.
    for (int i = 0; i < count; ++i) {
        const bool isPng = i % 2 == 1;
        const std::string& src =
            sources[static_cast<size_t>((i / 2) % variants * 2 + (isPng ? 1 : 0))];
        char name[32];
        // %04d only pads: from 10000 on the number gets longer, the names stay distinct, and even
        // the largest int fits the 32 bytes.
        std::snprintf(name, sizeof name, "1380000%04d.%s", i, isPng ? "png" : "jpg");
        std::string path = dir / ("photos/" + std::string(name));
        std::filesystem::copy_file(src, path);
        (isPng ? png : jpeg).files.push_back(path);
    }

    const int cores = QThread::idealThreadCount();
    std::printf("%d cores; ImageMagick: %s\n\n", cores,
                convert.empty() ? "not installed (comparison skipped)" : convert.c_str());
    std::printf("%-6s %6s %12s %12s %8s\n", "format", "files", "ours (s)", "convert (s)", "ratio");
    double oursTotal = 0, convertTotal = 0;
    int problems = 0;
    for (const Set* set : {&jpeg, &png}) {
        Warm(set->files);
        int blank = 0, failed = 0;
        double ours = Ours(set->files, blank);
        double theirs =
            convert.empty() ? 0 : Convert(convert, set->files, dir / "im", cores, failed);
        oursTotal += ours;
        convertTotal += theirs;
        problems += blank + failed;
        std::printf("%-6s %6zu %12.2f %12.2f %7.1fx\n", set->name, set->files.size(), ours, theirs,
                    ours > 0 && theirs > 0 ? theirs / ours : 0.0);
        if (blank || failed)
            std::printf("       %d blank thumbnails, %d convert failures\n", blank, failed);
    }
    std::printf("%-6s %6d %12.2f %12.2f %7.1fx   (convert time / our time; target >= 1)\n", "all",
                count, oursTotal, convertTotal,
                oursTotal > 0 && convertTotal > 0 ? convertTotal / oursTotal : 0.0);
    // The exit status tells only of blank thumbnails and failed conversions; a ratio below the
    // target does not change it.
    return problems ? 1 : 0;
}
