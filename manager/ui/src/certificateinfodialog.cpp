/*
 * Builds a dialog with one header-less, two-column tree that has a single top-level "详细" item.
 * showCertificateInfo fills that item with caption and value rows taken from a CertificateItem.
 * Captions go through tr() so they follow the installed translator.
 */
#include "certificateinfodialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTreeWidget>

#include "certificateitem.h"

CertificateInfoDialog::CertificateInfoDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CertificateInfoDialog"));
    resize(485, 337);

    horizontalLayout_ = new QHBoxLayout(this);
    horizontalLayout_->setObjectName(QStringLiteral("horizontalLayout"));

    certificateInfotreeWidget_ = new QTreeWidget(this);
    certificateInfotreeWidget_->setObjectName(QStringLiteral("certificateInfotreeWidget"));
    certificateInfotreeWidget_->setColumnCount(2);
    certificateInfotreeWidget_->header()->setVisible(false);
    // The only top-level item; showCertificateInfo replaces just its children, so one dialog can
    // show another certificate.
    detailItem_ = new QTreeWidgetItem(certificateInfotreeWidget_);
    horizontalLayout_->addWidget(certificateInfotreeWidget_);

    retranslateUi();
}

void CertificateInfoDialog::retranslateUi() {
    setWindowTitle(tr("证书详细信息"));
    detailItem_->setText(0, tr("详细"));
}

void CertificateInfoDialog::showCertificateInfo(CertificateItem* item) {
    if (!item) return;
    // takeChildren detaches the old rows, which then have no owner, so qDeleteAll frees them.
    qDeleteAll(detailItem_->takeChildren());

    const std::pair<QString, QString> rows[] = {
        {tr("持有者"), item->getSubject()},       {tr("颁发者"), item->getIssuer()},
        {tr("起始时间"), item->getStartTime()},   {tr("结束时间"), item->getEndTime()},
        {tr("签名算法"), item->getSignatureAlg()}, {tr("序列号"), item->getSerialNum()},
    };
    QTreeWidgetItem* last = nullptr;
    for (const auto& [caption, value] : rows) {
        last = new QTreeWidgetItem(detailItem_);
        last->setText(0, caption);
        last->setText(1, value);
    }
    certificateInfotreeWidget_->expandAll();
    // last is never null here because rows always has six entries; column 0 is sized from the last
    // caption only, the serial-number one, plus 100 pixels.
    const QFontMetrics metrics(last->font(0));
    certificateInfotreeWidget_->setColumnWidth(0, metrics.horizontalAdvance(last->text(0)) + 100);
}
