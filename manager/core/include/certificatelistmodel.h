// The certificates of one key as a table: one row per container whose certificate
// decodes, in discovery order; columns holder, issuer, start and end of validity, and a
// hidden column whose Qt::UserRole data is the row's CertificateItem*. The model owns
// copies of the items, so its rows stay valid whatever the token model discovers later.
// reload() runs the token model's container discovery again; rows are removed and
// inserted (never reset), so a view keeps its column widths and hidden columns.
#pragma once

#include <QAbstractTableModel>

#include <memory>
#include <vector>

#include "certificateitem.h"
#include "keyid.h"

class TokenManager;

class CertificateListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { SubjectColumn, IssuerColumn, StartTimeColumn, EndTimeColumn, ItemColumn, ColumnCount };
    static constexpr int kTextColumns = ItemColumn;

    // manager must outlive the model's reloads (not its destruction).
    explicit CertificateListModel(TokenManager* manager, QObject* parent = nullptr);
    ~CertificateListModel() override;

    // Chooses the key (invalid: none) and reloads.
    void setKey(const KeyId& key);
    KeyId key() const { return key_; }
    // Container discovery of the key; an invalid key or a failed discovery leaves no rows.
    void reload();

    // The row's item, or null.
    CertificateItem* itemAt(int row) const;
    // The header texts follow a language change.
    void retranslate() { emit headerDataChanged(Qt::Horizontal, 0, kTextColumns - 1); }
    // Containers of the last discovery, with or without a certificate.
    int containerCount() const { return containerCount_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    TokenManager* manager_;
    KeyId key_;
    std::vector<std::unique_ptr<CertificateItem>> items_;
    int containerCount_ = 0;
};
