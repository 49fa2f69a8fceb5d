// The dialog that lets the user choose which questions already in the bank to import anyway.
#pragma once

#include "uploader/core/VraTypes.h"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <vector>

namespace uploaderui {

class TfrmDuplicate : public QDialog {
    Q_OBJECT
public:
    // The dialog's answers (its result code).
    enum { mrCancel = 2, mrImportAll = 6601, mrConfirmImport = 6602 };

    explicit TfrmDuplicate(QWidget* parent = nullptr);

    // Fills the list; every row starts unchecked and its index in ignoreIndex.
    void showDuplicates(const TNwDuplicateQuestions& duplicates);
    // What the upload page does before showing it: the tip, the list and the confirm caption.
    void Prepare(int counts, const TNwDuplicateQuestions& duplicates);

    void ListView1ItemChecked(QTreeWidgetItem* item);
    void actConfirmImportExecute();
    void actStillImportAllExecute();
    void actCancelExecute();

    // The questions not to import.
    std::vector<int32_t> ignoreIndex;
    // Number of questions recognised in the template (the client's counts).
    int counts = 0;

public slots:
    // Closing by any other means than a button counts as cancel.
    void reject() override;

private:
    void UpdateConfirm();
    bool FUpdating = false;

    QTreeWidget* ListView1; // the bank duplicates, one checkable row each
    QLabel* lblTip;
    QAction* actConfirmImport;
    QAction* actStillImportAll;
    QAction* actCancel;
    QPushButton* Button1; // confirms the import of the ticked rows
    QPushButton* Button2; // imports all
    QPushButton* Button3; // cancels
};

} // namespace uploaderui
