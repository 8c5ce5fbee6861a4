// The certificate details dialog: the fields of one certificate in a two-column tree.
#pragma once

#include <QDialog>

class CertificateItem;
class QHBoxLayout;
class QTreeWidget;
class QTreeWidgetItem;

class CertificateInfoDialog : public QDialog {
    Q_OBJECT

public:
    explicit CertificateInfoDialog(QWidget* parent = nullptr);

    // Replaces the rows under "详细" by the item's six fields; a null item changes nothing.
    void showCertificateInfo(CertificateItem* item);

private:
    void retranslateUi();

    QHBoxLayout* horizontalLayout_ = nullptr;
    QTreeWidget* certificateInfotreeWidget_ = nullptr;
    QTreeWidgetItem* detailItem_ = nullptr;
};
