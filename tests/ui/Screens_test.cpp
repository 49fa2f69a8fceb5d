// Screenshots of every window, dialog and page of both programs, with a check that no text is
// cut and no two widgets overlap. CTest runs this program twice: at scale 1 and with
// QT_SCALE_FACTOR=2; each run also uses a large application font and the uploader's English
// texts (longer than its Chinese ones). The pictures land in artefacts/screens of the build
// folder.
#include "common/Net.h"
#include "common/Paths.h"
#include "common/Tasks.h"
#include "panel/ui/AutobackupSettings.h"
#include "panel/ui/MainWindow.h"
#include "panel/ui/ProgressForm.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiFind.h"
#include "uicommon/QtDispatcher.h"
#include "uploader/ui/FrmDownloadFFmpeg.h"
#include "uploader/ui/FrmDuplicate.h"
#include "uploader/ui/FrmMain.h"
#include "uploader/ui/FrmUpload.h"
#include "uploader/ui/FrmUploadPhoto.h"
#include "uploader/ui/FrmUploaded.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {
using testsupport::Child;

// ---- the checks

// Widgets whose children are their own business (item views, spin boxes' inner edits, the
// icon buttons inside line edits).
bool Internal(const QWidget* w) {
    // The walk starts at the parent, so a view, spin box or line edit is still checked itself and
    // only what lies below it, at any depth, is left out.
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (qobject_cast<const QAbstractScrollArea*>(p) ||
            qobject_cast<const QAbstractSpinBox*>(p) || qobject_cast<const QLineEdit*>(p) ||
            qobject_cast<const QToolButton*>(p))
            return true;
    return false;
}

// Builds the widget's label for a failure message: its object name, or its class in parentheses
// such as "(QLabel)" when it has none, after the parent's name and a slash if the parent is named.
// ScreenChecks searches for the parenthesised form.
std::string Name(const QWidget* w) {
    std::string n = w->objectName().toStdString();
    if (n.empty())
        n = std::string("(") + w->metaObject()->className() + ")";
    if (const QWidget* p = w->parentWidget(); p && !p->objectName().isEmpty())
        n = p->objectName().toStdString() + "/" + n;
    return n;
}

std::string Text(const QSize& s) {
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

// The text's size against the room the widget gives it; empty when it fits.
std::string TextCut(QWidget* w) {
    // Each branch below either returns its own verdict or fills need and room, which the
    // comparison at the end judges. The metrics come from the widget's own font, so an enlarged
    // application font shows up in need.
    const QFontMetrics fm(w->font());
    // With TextShowMnemonic the ampersand of a shortcut takes no width: "&Start Services" is
    // measured as "Start Services".
    const int flags = Qt::TextShowMnemonic | Qt::TextExpandTabs;
    QSize need, room;
    if (auto* l = qobject_cast<QLabel*>(w)) {
        if (l->text().isEmpty() || !l->pixmap().isNull())
            return {};
        // AutoText labels decide by the same mightBeRichText test whether to read their text as
        // markup, so the measurement follows what is drawn.
        const bool rich = l->textFormat() == Qt::RichText ||
                          (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
        // Wrapped text adapts to the width it gets, so only the height can fall short.
        if (l->wordWrap()) {
            const int h = l->heightForWidth(l->width());
            if (h > l->height())
                return "wrapped text needs " + std::to_string(h) + " high, has " +
                       std::to_string(l->height());
            return {};
        }
        // Font metrics would count the tags of rich text as characters, so the label's own size
        // hint is used there. That hint includes the margins and is held against the full size;
        // plain text is bare and is held against the contents without margins.
        need = rich ? l->sizeHint() : fm.size(flags, l->text());
        room =
            rich ? l->size()
                 : l->contentsRect()
                       .marginsRemoved(QMargins(l->margin(), l->margin(), l->margin(), l->margin()))
                       .size();
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
        if (b->text().isEmpty())
            return {};
        // The button's own initStyleOption is protected, so the option is filled by hand. The flat
        // and auto-default features are set because a style may reserve a different border for
        // them, which changes the contents rectangle.
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        opt.icon = b->icon();
        opt.iconSize = b->iconSize();
        if (b->isFlat())
            opt.features |= QStyleOptionButton::Flat;
        if (b->autoDefault() || b->isDefault())
            opt.features |= QStyleOptionButton::AutoDefaultButton;
        room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).size();
        need = fm.size(flags, b->text());
        // Icon and text share the contents rectangle side by side: a 16 pixel icon adds 20 to the
        // width needed.
        if (!b->icon().isNull())
            need.rwidth() += b->iconSize().width() + 4;
    } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(c);
        opt.text = c->text();
        // This rectangle leaves out the tick box, so only the label's share of the widget counts
        // as room.
        room = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, c).size();
        need = fm.size(flags, c->text());
    } else if (auto* t = qobject_cast<QToolButton*>(w)) {
        if (t->text().isEmpty() || t->toolButtonStyle() == Qt::ToolButtonIconOnly)
            return {};
        const int frame = t->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, t);
        room = t->size() - QSize(2 * frame, 2 * frame);
        // The arrow takes a strip of its own only in this popup mode and with a menu set;
        // otherwise the text has the whole inner width.
        if (t->popupMode() == QToolButton::MenuButtonPopup && t->menu())
            room.rwidth() -= t->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, t);
        need = fm.size(flags, t->text());
        // Stacked, the heights add up and the wider part sets the width: a 32x32 icon over text of
        // 50x15 needs 50x47.
        if (t->toolButtonStyle() == Qt::ToolButtonTextUnderIcon) {
            need.rheight() += t->iconSize().height();
            need.setWidth(std::max(need.width(), t->iconSize().width()));
        }
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        QRect r = e->contentsRect().marginsRemoved(e->textMargins());
        int side = 0; // the action buttons at the edit's ends
        // Only visible direct children take room from the text; a hidden button costs nothing.
        for (QWidget* child : e->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isVisible())
                side += child->width();
        room = QSize(r.width() - 4 - side, r.height());
        // Typed text can scroll inside the edit, so it asks for no width; the placeholder cannot,
        // and is measured while the edit is empty. The line height must fit in both cases.
        need = QSize(e->text().isEmpty() ? fm.horizontalAdvance(e->placeholderText()) : 0,
                     fm.height());
    } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
        // Every column but a tree's stretched last one is as wide as its cells need.
        auto* tree = qobject_cast<QTreeView*>(view);
        auto* table = qobject_cast<QTableView*>(view);
        if (!tree && !table)
            return {};
        // A tree with one column gives a count of 0 and is passed without a look. The view must
        // already have a model here.
        const int columns = view->model()->columnCount() - (tree ? 1 : 0);
        for (int c = 0; c < columns; ++c) {
            const int width = tree ? tree->columnWidth(c) : table->columnWidth(c);
            if (view->sizeHintForColumn(c) > width)
                return "column " + std::to_string(c) + " needs " +
                       std::to_string(view->sizeHintForColumn(c)) + ", has " +
                       std::to_string(width);
        }
        // need and room were never set in this branch, so it must not reach the comparison below.
        return {};
    } else if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) {
        // The minimum hint covers the whole box, buttons included, so it is compared with the full
        // size. The inner edit is not visited separately because Internal leaves it out.
        need = s->minimumSizeHint();
        room = s->size();
    } else {
        return {};
    }
    // One direction too small is enough, and an exact fit passes.
    if (need.width() > room.width() || need.height() > room.height())
        return "text needs " + Text(need) + ", has " + Text(room);
    return {};
}

// Searches the layout and the layouts nested in it, but does not enter the layouts of the widgets
// it holds. Spacers and nested layouts have a null widget() and so never match w.
bool InLayout(const QLayout* layout, const QWidget* w) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == w)
            return true;
        if (item->layout() && InLayout(item->layout(), w))
            return true;
    }
    return false;
}

// Every visible widget of top: its text fits, it lies inside its parent, its parent's layout
// places it, and it overlaps none of its visible siblings.
std::vector<std::string> Problems(QWidget* top) {
    std::vector<std::string> out;
    // top comes first and gets only the text check. isVisible is false for pages hidden in a
    // stack, so each page has to be made current and checked in its own pass; child windows are
    // skipped because their geometry is not relative to the parent.
    std::vector<QWidget*> all{top};
    for (QWidget* w : top->findChildren<QWidget*>())
        if (w->isVisible() && !w->isWindow() && !Internal(w))
            all.push_back(w);
    for (QWidget* w : all) {
        if (std::string cut = TextCut(w); !cut.empty())
            out.push_back(Name(w) + ": " + cut);
        // A top-level widget may have no parent, and the lines below use the parent without a
        // check.
        if (w == top)
            continue;
        QWidget* parent = w->parentWidget();
        // geometry() is in the parent's coordinates, hence the comparison with the parent's rect()
        // and not its geometry().
        if (!parent->rect().contains(w->geometry()))
            out.push_back(Name(w) + ": sticks out of its parent");
        if (!parent->layout() || !InLayout(parent->layout(), w))
            out.push_back(Name(w) + ": placed by coordinates, not by a layout");
    }
    // Visits each pair once. Only siblings are compared, since their geometries share one
    // coordinate system and a child naturally covers its parent. top can only be all[i], as it
    // sits at index 0. Widgets that merely touch do not intersect.
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j)
            if (all[i] != top && all[i]->parentWidget() == all[j]->parentWidget() &&
                all[i]->geometry().intersects(all[j]->geometry()))
                out.push_back(Name(all[i]) + " overlaps " + Name(all[j]));
    return out;
}

// ---- the windows

struct Screen {
    const char* name;
    // Makes the window (shown by the test); pages are shown through their window.
    std::function<std::unique_ptr<QWidget>()> make;
};

// A new value needs its own case in Suffix and VariantName, besides the list at the instantiation:
// both fall back to the Normal result, which would overwrite the Normal pictures and give two
// tests the same name.
enum class Variant { Normal, LargeFont, English };

class Screens : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        // Both variables point into the temporary folder before the test body builds a window, so
        // the user's own configuration folder is not used.
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("TESSARHOST_SERVICES_DIR", (dir / "services").c_str(), 1);
        th::SetProgramFolder(dir.path());
        th::SetDispatcher(&dispatcher);
        // Fixed addresses keep the pictures independent of the machine's network.
        th::SetLocalAddressSource([] {
            return std::vector<std::string>{"192.168.100.120", "10.10.10.200"};
        });
        // Saved in every variant, because TearDown sets it back without asking which variant ran.
        normalFont = QApplication::font();
        if (GetParam() == Variant::LargeFont) {
            QFont f = normalFont;
            // A 10 point font becomes 17.5 points.
            f.setPointSizeF(normalFont.pointSizeF() * 1.75);
            QApplication::setFont(f);
        }
        if (GetParam() == Variant::English) {
            // If the file does not load, SetUp ends here and googletest skips the test body, but
            // TearDown still runs.
            ASSERT_TRUE(english.load(QStringLiteral(TH_BINARY_DIR "/uploader/vrauploadmedia.ENU")));
            QCoreApplication::installTranslator(&english);
        }
    }
    void TearDown() override {
        // Harmless in the other variants: removing a translator that was not installed does
        // nothing.
        QCoreApplication::removeTranslator(&english);
        QApplication::setFont(normalFont);
        TNWTaskThread::WaitAll();
        th::SetLocalAddressSource({});
        // The dispatcher is a member of this fixture and dies after TearDown, so the pointer given
        // out in SetUp is withdrawn first. The wait for tasks comes before that, while the
        // dispatcher is still set.
        th::SetDispatcher(nullptr);
        th::SetProgramFolder("");
        unsetenv("TESSARHOST_SERVICES_DIR");
    }
    static const char* Suffix() {
        switch (GetParam()) {
        case Variant::LargeFont:
            return "-largefont";
        case Variant::English:
            return "-english";
        default:
            return "";
        }
    }

    // Shows w, saves its picture and checks it.
    void Look(QWidget& w, const std::string& name) {
        // Adds the screen's name to every failure below, which matters where one test looks at
        // several pages.
        SCOPED_TRACE(name);
        w.show();
        // A failure leaves only Look; the calling test goes on to its next page.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        // After a page change the window is already exposed, so pending layout events are handled
        // here before anything is measured.
        QCoreApplication::processEvents();
        const QString folder = QStringLiteral(TH_BINARY_DIR "/artefacts/screens");
        QDir().mkpath(folder);
        // The scale in the name keeps the two runs apart: panel-main at scale 2 in English is
        // saved as panel-main@2x-english.png.
        const qreal scale = w.devicePixelRatioF();
        const QString file = QStringLiteral("%1/%2@%3x%4.png")
                                 .arg(folder, QString::fromStdString(name))
                                 .arg(scale)
                                 .arg(Suffix());
        EXPECT_TRUE(w.grab().save(file)) << file.toStdString();
        // Non-fatal, so one run reports all problems of a screen.
        for (const std::string& p : Problems(&w))
            ADD_FAILURE() << p;
    }

    testsupport::TempDir dir;
    thui::QtDispatcher dispatcher;
    testsupport::ScriptedPrompt prompt{th::Prompt::Answer::Yes};
    QFont normalFont;
    // Qt keeps just a pointer to an installed translator, so it has to live as long as the test
    // and cannot be local to SetUp.
    QTranslator english;
};

TEST_P(Screens, PanelWindow) {
    panelui::Tfrmmain w(prompt);
    w.askLoginState = nullptr; // never a stack that happens to run here
    w.FormCreate(false);
    Look(w, "panel-main");
}

TEST_P(Screens, PanelProgress) {
    // Declared before p so that it is destroyed after it.
    QWidget owner;
    panelui::TfrmProgress p(&owner);
    p.SetText("Backuping Database");
    Look(p, "panel-progress");
}

TEST_P(Screens, PanelAutobackupSettings) {
    panelui::TFrmAutobackupSettings d(prompt);
    Look(d, "panel-autobackup");
}

TEST_P(Screens, UploaderPages) {
    uploaderui::TfrmMain w(&prompt);
    Look(w, "uploader-login");
    w.showFeature(0);
    Look(w, "uploader-features");
    w.showFeature(1);
    auto* upload = Child<uploaderui::TfrmUpload>(w, "frmUpload");
    // Filled in because TextCut passes over an empty label; with sample values the room is really
    // tested.
    Child<QLabel>(*upload, "lblName")->setText("张老师");
    Child<QLabel>(*upload, "lblEmail")->setText("zhang.laoshi@school.example.com");
    Child<QLabel>(*upload, "lblPlan")->setText("企业版");
    upload->SetBusy();
    upload->SetStepText("正在上传第 12 个文件，共 40 个");
    Look(w, "uploader-upload");
    w.showFeature(2);
    auto* photo = Child<uploaderui::TfrmUploadPhoto>(w, "frmUploadPhoto");
    const char* sheets[] = {"uploader-photo-select", "uploader-photo-check",
                            "uploader-photo-upload", "uploader-photo-usage"};
    // The order of sheets must match the page indexes of pgcContent, or the pictures get the wrong
    // names.
    for (int i = 0; i < 4; ++i) {
        Child<QStackedWidget>(*photo, "pgcContent")->setCurrentIndex(i);
        Look(w, sheets[i]);
    }
}

TEST_P(Screens, UploaderSummary) {
    uploaderui::TfrmUploaded page;
    // Shown here as a window of its own, the page gets a fixed size to be judged at.
    page.resize(1034, 646);
    page.SetSummary(
        "文件：/home/teacher/题库/期末考试听力模板.docx, 成功上传了 40 个试题 52 个文件 "
        "共 1.2G ");
    Look(page, "uploader-summary");
}

TEST_P(Screens, UploaderDuplicates) {
    uploaderui::TfrmDuplicate d;
    TNwDuplicateQuestions rows;
    // The first values run 0, 2, 4 up to 58, all below the 60 passed to Prepare.
    for (int i = 0; i < 30; ++i)
        rows.push_back({i * 2, "听力第" + std::to_string(i) + "题：请听录音后回答问题"});
    d.Prepare(60, rows);
    Look(d, "uploader-duplicates");
}

TEST_P(Screens, UploaderTranscoderDownload) {
    uploaderui::TfrmDownloadFFmpeg d;
    d.SetPercent(42);
    Look(d, "uploader-download");
}

// Supplies the last part of the test name, as in Looks/Screens.PanelWindow/LargeFont. googletest
// accepts only letters, digits and underscores there, so the dashed texts of Suffix would not do.
std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
    switch (info.param) {
    case Variant::LargeFont:
        return "LargeFont";
    case Variant::English:
        return "English";
    default:
        return "Normal";
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, Screens,
                         ::testing::Values(Variant::Normal, Variant::LargeFont, Variant::English),
                         VariantName);

// ---- the checks themselves

// A label whose text is longer than its fixed width is found, and so are two widgets on top of
// each other; a layout with room for both is fine.
TEST(ScreenChecks, FindCutTextAndOverlaps) {
    QWidget w;
    auto* layout = new QVBoxLayout(&w);
    auto* label = new QLabel("Auto backup requires this program running in the back", &w);
    auto* button = new QPushButton("&Start Services", &w);
    layout->addWidget(label);
    layout->addWidget(button);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The baseline: with nothing wrong yet, what is found later comes from the changes made below.
    EXPECT_TRUE(Problems(&w).empty()) << ::testing::PrintToString(Problems(&w));

    label->setFixedWidth(60);
    button->setFixedSize(30, 10);
    // The new fixed sizes reach the geometry only once the layout has run again, so that happens
    // before measuring.
    w.adjustSize();
    QCoreApplication::processEvents();
    std::vector<std::string> found = Problems(&w);
    // Captures found by reference, so after the second assignment it searches the new list.
    auto has = [&](const std::string& part) {
        return std::any_of(found.begin(), found.end(),
                           [&](const std::string& p) { return p.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("(QLabel): text needs")) << ::testing::PrintToString(found);
    EXPECT_TRUE(has("(QPushButton): text needs")) << ::testing::PrintToString(found);

    // Has w as parent but is never added to the layout, and takes the label's exact place, which
    // triggers both findings. show() is needed because a child added to a window already shown
    // stays hidden, and Problems skips hidden widgets.
    auto* loose = new QLabel("placed", &w);
    loose->setGeometry(label->geometry());
    loose->show();
    found = Problems(&w);
    EXPECT_TRUE(has("placed by coordinates")) << ::testing::PrintToString(found);
    EXPECT_TRUE(has("overlaps")) << ::testing::PrintToString(found);
}
} // namespace
