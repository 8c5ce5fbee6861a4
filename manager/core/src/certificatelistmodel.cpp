/*
 * Presents the certificates of the selected key as a read-only table. setKey stores the key and
 * calls reload, which empties the rows, asks the TokenManager for that key's list and keeps owned
 * copies of the items whose getIsExist() is true. Text columns come from CertificateItem::getText,
 * and ItemColumn hands out the item pointer under Qt::UserRole. Those pointers stay valid only
 * until the next reload clears items_.
 */
#include "certificatelistmodel.h"

#include <QCoreApplication>

#include "tokenmanager.h"

CertificateListModel::CertificateListModel(TokenManager* manager, QObject* parent)
    : QAbstractTableModel(parent), manager_(manager) {
    // Registers the CertificateItem* metatype before any data() call wraps an item pointer in a
    // QVariant.
    registerCertificateItemMetaType();
}

CertificateListModel::~CertificateListModel() = default;

void CertificateListModel::setKey(const KeyId& key) {
    key_ = key;
    reload();
}

void CertificateListModel::reload() {
    // Rows are removed between begin/endRemoveRows so attached views drop them before the vector
    // is cleared; the step is skipped when empty, since the last row would be -1.
    if (!items_.empty()) {
        beginRemoveRows(QModelIndex(), 0, static_cast<int>(items_.size()) - 1);
        items_.clear();
        endRemoveRows();
    }
    const QList<CertificateItem*> found = manager_->getCertificateList(key_);
    // Counts every listed container, including those without a certificate, so it can exceed
    // rowCount.
    containerCount_ = found.size();
    std::vector<std::unique_ptr<CertificateItem>> shown;
    for (const CertificateItem* item : found) {
        // Each kept item is copied, so the model owns its rows apart from the list the manager
        // returned.
        if (item->getIsExist()) shown.push_back(std::make_unique<CertificateItem>(*item));
    }
    // With nothing to show, the model stays at zero rows and sends no insert notification.
    if (shown.empty()) return;
    beginInsertRows(QModelIndex(), 0, static_cast<int>(shown.size()) - 1);
    items_ = std::move(shown);
    endInsertRows();
}

CertificateItem* CertificateListModel::itemAt(int row) const {
    if (row < 0 || row >= static_cast<int>(items_.size())) return nullptr;
    return items_[static_cast<size_t>(row)].get();
}

int CertificateListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

int CertificateListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant CertificateListModel::data(const QModelIndex& index, int role) const {
    CertificateItem* item = index.isValid() ? itemAt(index.row()) : nullptr;
    if (item == nullptr) return {};
    // ItemColumn carries no text; only Qt::UserRole yields the item pointer.
    if (index.column() == ItemColumn) return role == Qt::UserRole ? QVariant::fromValue(item) : QVariant();
    // The column number is cast straight to CertColumnRole, so the column order must match that
    // enum.
    if (role == Qt::DisplayRole) return item->getText(static_cast<CertificateItem::CertColumnRole>(index.column()));
    return {};
}

QVariant CertificateListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        static const char* const kHeaders[kTextColumns] = {
            QT_TRANSLATE_NOOP("MainWidget", "持有者"), QT_TRANSLATE_NOOP("MainWidget", "颁发者"),
            QT_TRANSLATE_NOOP("MainWidget", "起始日期"), QT_TRANSLATE_NOOP("MainWidget", "结束日期")};
        // Only the first kTextColumns sections have titles; any other horizontal section gets an
        // empty string.
        if (section >= 0 && section < kTextColumns) return QCoreApplication::translate("MainWidget", kHeaders[section]);
        return QString();
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags CertificateListModel::flags(const QModelIndex& index) const {
    // Read only: selectable rows, no editing.
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}
