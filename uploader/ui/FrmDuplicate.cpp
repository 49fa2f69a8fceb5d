/*
 * Lists the questions that are already in the bank and lets the user tick those to import anyway.
 * Prepare fills everything before the dialog is shown; from then on each tick edits ignoreIndex,
 * the list of questions to leave out, and the confirm caption is recomputed from it. The caller
 * reads the result code together with ignoreIndex, so each way out must leave the two consistent.
 */
#include "uploader/ui/FrmDuplicate.h"

#include "uicommon/Widgets.h"
#include "uploader/ui/UiText.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include <algorithm>

namespace uploaderui {
namespace {
// Holds the question's zero-based index on column 0, so a row can be matched to ignoreIndex
// without parsing its text.
constexpr int kIndexRole = Qt::UserRole + 1;
}

TfrmDuplicate::TfrmDuplicate(QWidget* parent) : QDialog(parent) {
    setObjectName("frmDuplicate");
    setWindowTitle(tr("存在重复试题"));
    // Minimise and maximise boxes, but no system menu and no close box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowMinMaxButtonsHint);
    resize(983, 604);

    ListView1 = new QTreeWidget(this);
    ListView1->setObjectName("ListView1");
    ListView1->setColumnCount(2);
    ListView1->setHeaderLabels({tr("第几题"), tr("试题标题")});
    ListView1->setRootIsDecorated(false);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setAllColumnsShowFocus(true);
    ListView1->setColumnWidth(0, 80);
    ListView1->header()->setStretchLastSection(true);
    ListView1->setStyleSheet(QStringLiteral("QTreeView::item { border-right: 1px solid #d8d8d8; "
                                            "border-bottom: 1px solid #d8d8d8; }"));
    connect(ListView1, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        if (column == 0)
            ListView1ItemChecked(item);
    });

    lblTip = new QLabel(this);
    lblTip->setObjectName("lblTip");

    // Has no text yet: UpdateConfirm sets it, and the changed signal carries it on to the button.
    actConfirmImport = new QAction(this);
    actConfirmImport->setObjectName("actConfirmImport");
    actStillImportAll = new QAction(tr("全部导入"), this);
    actStillImportAll->setObjectName("actStillImportAll");
    actCancel = new QAction(tr("取消导入"), this);
    actCancel->setObjectName("actCancel");
    connect(actConfirmImport, &QAction::triggered, this, [this] { actConfirmImportExecute(); });
    connect(actStillImportAll, &QAction::triggered, this, [this] { actStillImportAllExecute(); });
    connect(actCancel, &QAction::triggered, this, [this] { actCancelExecute(); });

    auto makeButton = [this](QAction* action, const char* name, int w) {
        auto* b = new QPushButton(action->text(), this);
        b->setObjectName(name);
        // Without this, Enter in the dialog could press one of the buttons and start an import by
        // accident.
        b->setAutoDefault(false);
        thui::FixAtLeast(b, QSize(w, 35));
        connect(b, &QPushButton::clicked, action, &QAction::trigger);
        // The button follows its action's caption (and grows for it) and enabled state.
        connect(action, &QAction::changed, b, [b, action, w] {
            b->setText(action->text());
            thui::FixAtLeast(b, QSize(w, 35));
            b->setEnabled(action->isEnabled());
        });
        return b;
    };
    Button1 = makeButton(actConfirmImport, "Button1", 111);
    Button2 = makeButton(actStillImportAll, "Button2", 91);
    Button3 = makeButton(actCancel, "Button3", 91);

    auto* band = new QWidget(this);
    band->setObjectName("pnlBottom");
    band->setMinimumHeight(44);
    auto* bandLayout = new QHBoxLayout(band);
    bandLayout->setContentsMargins(10, 0, 10, 0);
    bandLayout->addWidget(lblTip);
    bandLayout->addStretch();
    // From the right edge inwards: Button1, Button2, Button3.
    bandLayout->addWidget(Button3);
    bandLayout->addWidget(Button2);
    bandLayout->addWidget(Button1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ListView1);
    layout->addWidget(band);
}

void TfrmDuplicate::showDuplicates(const TNwDuplicateQuestions& duplicates) {
    ignoreIndex.clear();
    ListView1->setUpdatesEnabled(false);
    // While this is set, ListView1ItemChecked returns at once, so filling the list cannot edit
    // ignoreIndex halfway through.
    FUpdating = true;
    ListView1->clear();
    for (const auto& d : duplicates) {
        auto* item = new QTreeWidgetItem;
        item->setText(0, QFmt(tr("第%d题"), int(d.index) + 1)); // the template counts from 1
        item->setText(1, QString::fromStdString(d.title));
        item->setData(0, kIndexRole, d.index);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
        ListView1->addTopLevelItem(item);
        // Matches the unchecked box: a row that is not ticked is a question to skip.
        ignoreIndex.push_back(d.index);
    }
    FUpdating = false;
    // "第几题" is 80 pixels wide, or as wide as its numbers need (a large font).
    const QAbstractItemView* view = ListView1;
    // Called through the base class pointer because QTreeView makes sizeHintForColumn protected,
    // while QAbstractItemView has it public.
    ListView1->setColumnWidth(0, std::max(80, view->sizeHintForColumn(0)));
    ListView1->setUpdatesEnabled(true);
}

void TfrmDuplicate::Prepare(int questionCount, const TNwDuplicateQuestions& duplicates) {
    counts = questionCount;
    lblTip->setText(QFmt(tr("共%d道试题， 其中%d道试题已存在题库中， 请选择导入方式"), counts,
                         int(duplicates.size())));
    // Must come before UpdateConfirm, which subtracts the size of the ignoreIndex rebuilt here.
    showDuplicates(duplicates);
    UpdateConfirm();
}

void TfrmDuplicate::ListView1ItemChecked(QTreeWidgetItem* item) {
    if (FUpdating)
        return;
    int32_t index = item->data(0, kIndexRole).toInt();
    // The signal also comes for changes other than the tick, so the index is looked up first: it
    // is never added twice, and removing it twice does no harm. A double entry would make the
    // confirm count too low.
    auto it = std::find(ignoreIndex.begin(), ignoreIndex.end(), index);
    if (item->checkState(0) == Qt::Checked) {
        if (it != ignoreIndex.end())
            ignoreIndex.erase(it);
    } else if (it == ignoreIndex.end()) {
        ignoreIndex.push_back(index);
    }
    UpdateConfirm();
}

void TfrmDuplicate::UpdateConfirm() {
    // With 20 questions and 5 duplicates the caption starts at 15, and ticking two rows makes it
    // 17. If all 20 are duplicates and none is ticked, n is 0 and confirming is disabled.
    int n = counts - static_cast<int>(ignoreIndex.size());
    actConfirmImport->setText(QFmt(tr("确认导入%d题"), n));
    actConfirmImport->setEnabled(n > 0);
}

// Leaves ignoreIndex as the ticks made it, for the caller to skip those questions.
void TfrmDuplicate::actConfirmImportExecute() {
    done(mrConfirmImport);
}

void TfrmDuplicate::actStillImportAllExecute() {
    // Importing all skips nothing, whatever was ticked, so a caller that reads ignoreIndex finds
    // it empty.
    ignoreIndex.clear();
    done(mrImportAll);
}

void TfrmDuplicate::actCancelExecute() {
    done(mrCancel);
}

// The base class would end with QDialog::Rejected, which is 0; this gives Escape the same code, 2,
// as the cancel button.
void TfrmDuplicate::reject() {
    done(mrCancel);
}

} // namespace uploaderui
