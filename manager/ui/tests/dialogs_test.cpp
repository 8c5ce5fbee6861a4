// The key manager's three dialogs on their own: the rename dialog's limits and trimming,
// the certificate details dialog, the key information dialog.
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "certificateinfodialog.h"
#include "certificateitem.h"
#include "keystead_test_env.h"
#include "modifykeynamedig.h"
#include "viewkeymessagedlg.h"

using namespace keystead::test;

namespace {

// Finds the dialog's child QDialogButtonBox by its object name and returns its standard OK button,
// which the tests use both to read its enabled state and to accept the dialog.
QPushButton* okButton(QWidget* dialog) {
    return dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
}

TEST(ModifyKeyNameDigTest, LayoutAndTexts) {
    ModifyKeyNameDig dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("更改UKey名称"));
    EXPECT_EQ(dialog.size(), QSize(317, 154));
    auto* label = child<QLabel>(&dialog, "label");
    EXPECT_EQ(label->text(), QStringLiteral("Ukey名称最大长度16位"));
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->maximumHeight(), 50);
    EXPECT_EQ(child<QLineEdit>(&dialog, "newKeyNameLineEdit")->maxLength(), 16);
    EXPECT_EQ(okButton(&dialog)->text(), QStringLiteral("确 定"));
}

// Seventeen CJK characters are typed one at a time, and maxLength 16 drops the last one, 庚.
// Pasting 26 Latin letters is also cut to 16, so the limit holds for pasted text as well as typed
// text, and it counts characters rather than UTF-8 bytes.
TEST(ModifyKeyNameDigTest, TypingAndPastingStopAtSixteenCharacters) {
    ModifyKeyNameDig dialog;
    dialog.show();
    auto* edit = child<QLineEdit>(&dialog, "newKeyNameLineEdit");
    typeText(edit, QStringLiteral("一二三四五六七八九十甲乙丙丁戊己庚"));
    EXPECT_EQ(edit->text(), QStringLiteral("一二三四五六七八九十甲乙丙丁戊己"));

    edit->clear();
    QApplication::clipboard()->setText(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text().size(), 16);
}

// OK starts disabled while the field is empty, becomes enabled once setOldKeyLabel fills the
// field, and is disabled again once all the text is deleted.
TEST(ModifyKeyNameDigTest, OkFollowsTheText) {
    ModifyKeyNameDig dialog;
    dialog.show();
    auto* edit = child<QLineEdit>(&dialog, "newKeyNameLineEdit");
    EXPECT_FALSE(okButton(&dialog)->isEnabled());
    dialog.setOldKeyLabel(QStringLiteral("旧名称"));
    EXPECT_EQ(edit->text(), QStringLiteral("旧名称"));
    EXPECT_TRUE(okButton(&dialog)->isEnabled());
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_FALSE(okButton(&dialog)->isEnabled());
    // Only spaces: OK stays enabled and the accepted name is empty.
    typeText(edit, QStringLiteral("   "));
    EXPECT_TRUE(okButton(&dialog)->isEnabled());
    QTest::mouseClick(okButton(&dialog), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.getNewKeyLabel(), QString());
}

TEST(ModifyKeyNameDigTest, LabelTrimmedRight) {
    // Each pair holds an input and the expected result. A lone trailing tab stays, but the whole
    // of " \t " after name goes, as does "\n " after x. Leading and inner spaces stay, and input
    // that is all spaces or empty gives an empty string.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("name  "), QStringLiteral("name")},
        {QStringLiteral("name\t"), QStringLiteral("name\t")},
        {QStringLiteral("name \t "), QStringLiteral("name")},
        {QStringLiteral("a b"), QStringLiteral("a b")},
        {QStringLiteral("  lead"), QStringLiteral("  lead")},
        {QStringLiteral("   "), QString()},
        {QString(), QString()},
        {QStringLiteral("x\n "), QStringLiteral("x")},
        {QString::fromUtf8("名\0 ", 5), QString::fromUtf8("名\0", 4)},
    };
    // The input is streamed into the failure message so that a failing case in the loop can be
    // identified.
    for (const auto& [in, out] : cases) EXPECT_EQ(ModifyKeyNameDig::labelTrimmedRight(in), out) << in.toStdString();
}

TEST(CertificateInfoDialogTest, ShowsTheFieldsOfOneCertificate) {
    // Serial 0x8001 has its top bit set, so its DER integer is the bytes 00 80 01, which the
    // dialog shows as 008001.
    ContainerSpec spec{.container = "c", .subjectCn = "王五", .issuerCn = "CA", .serial = 0x8001};
    const auto der = makeCertificate(spec);
    CertificateItem item("c", 2, der.data(), static_cast<unsigned>(der.size()), 1, 1);
    CertificateInfoDialog dialog;
    EXPECT_EQ(dialog.size(), QSize(485, 337));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("证书详细信息"));
    auto* tree = child<QTreeWidget>(&dialog, "certificateInfotreeWidget");
    EXPECT_TRUE(tree->isHeaderHidden());
    EXPECT_EQ(tree->columnCount(), 2);
    // A null item leaves the detail node empty. Showing the same item twice must still give six
    // children, so each call replaces the rows instead of appending to them.
    dialog.showCertificateInfo(nullptr);
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 0);
    dialog.showCertificateInfo(&item);
    dialog.showCertificateInfo(&item);
    QTreeWidgetItem* detail = tree->topLevelItem(0);
    ASSERT_EQ(detail->childCount(), 6);
    EXPECT_TRUE(detail->isExpanded());
    EXPECT_EQ(detail->child(0)->text(1), QStringLiteral("王五"));
    EXPECT_EQ(detail->child(5)->text(0), QStringLiteral("序列号"));
    EXPECT_EQ(detail->child(5)->text(1), QStringLiteral("008001"));
    const QFontMetrics metrics(detail->child(5)->font(0));
    // Column 0 is expected to be as wide as the advance of the serial caption in its item's font,
    // plus 100 pixels.
    EXPECT_EQ(tree->columnWidth(0), metrics.horizontalAdvance(QStringLiteral("序列号")) + 100);
}

TEST(ViewKeyMessageDlgTest, ShowsTheKeyMessage) {
    ViewKeyMessageDlg dialog;
    EXPECT_EQ(dialog.size(), QSize(313, 187));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("UKey信息"));
    // Right after construction the value labels still hold the placeholder text set by
    // retranslateUi.
    EXPECT_EQ(child<QLabel>(&dialog, "keyNameLabel")->text(), QStringLiteral("TextLabel"));
    EXPECT_EQ(child<QLabel>(&dialog, "label_4")->text(), QStringLiteral("当前uKey密码重试次数："));
    // The braces fill the KeyMessage fields in order, and the checks below show that each field
    // goes to its own label: name, serial, capacity, then retry count.
    dialog.setKeyMessage({QStringLiteral("名称"), QStringLiteral("SN123"), QStringLiteral("65536 (bytes)"),
                          QStringLiteral("6")});
    EXPECT_EQ(child<QLabel>(&dialog, "keyNameLabel")->text(), QStringLiteral("名称"));
    EXPECT_EQ(child<QLabel>(&dialog, "keySerialNameLabel")->text(), QStringLiteral("SN123"));
    EXPECT_EQ(child<QLabel>(&dialog, "capacityLabel")->text(), QStringLiteral("65536 (bytes)"));
    EXPECT_EQ(child<QLabel>(&dialog, "passWordRetryNumLabel")->text(), QStringLiteral("6"));
    // The captions are right-aligned by the row lambda in setupUi.
    EXPECT_EQ(child<QLabel>(&dialog, "label")->alignment(), Qt::AlignRight | Qt::AlignVCenter);
}

}  // namespace
