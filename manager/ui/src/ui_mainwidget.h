// The main window's layout object.
#pragma once

#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

// Holds pointers to every layout and widget of the main window. They all stay null until setupUi
// creates them, and the widgets belong to Qt's parent chain, not to this struct.
struct Ui_MainWidget {
    QVBoxLayout* verticalLayout = nullptr;
    QHBoxLayout* topLayout = nullptr;
    QHBoxLayout* keyLayout = nullptr;
    QHBoxLayout* languageLayout = nullptr;
    QLabel* label_2 = nullptr;
    QComboBox* keyComboBox = nullptr;
    QLabel* label_3 = nullptr;
    QComboBox* languagesComboBox = nullptr;
    QTabWidget* tabWidget = nullptr;

    // Fields of the first tab: the operation buttons and a picture area inside one group box.
    QWidget* keyTab = nullptr;
    QVBoxLayout* keyTabLayout = nullptr;
    QGroupBox* groupBox = nullptr;
    QWidget* buttonColumn = nullptr;
    QVBoxLayout* buttonLayout = nullptr;
    QPushButton* verifyKeyPasswordPushButton = nullptr;
    QPushButton* changeKeyPasswordPushButton = nullptr;
    QPushButton* changeKeyNamePushButton = nullptr;
    QPushButton* viewKeyInfoPushButton = nullptr;
    QPushButton* initKeyPushButton = nullptr;
    QPushButton* SettingPushButton = nullptr;
    QWidget* widget_2 = nullptr;

    // Fields of the second tab: the certificate table and its four buttons.
    QWidget* certTab = nullptr;
    QVBoxLayout* certTabLayout = nullptr;
    QTableWidget* certificateTableWidget = nullptr;
    QHBoxLayout* certButtonLayout = nullptr;
    QPushButton* viewCertificateInfoPushButton = nullptr;
    QPushButton* toggleECCCertVisiblePushButton = nullptr;
    QPushButton* delCertificateInfoPushButton = nullptr;
    QPushButton* cleanKeyInfoPushButton = nullptr;

    QWidget* aboutTab = nullptr;
    QVBoxLayout* aboutLayout = nullptr;
    QLabel* label = nullptr;
    QLabel* label_4 = nullptr;
    QLabel* label_OSBuild = nullptr;
    QLabel* label_5 = nullptr;

    // Must run once before retranslateUi, which dereferences every label and button created here.
    void setupUi(QWidget* MainWidget) {
        MainWidget->setObjectName(QStringLiteral("MainWidget"));
        MainWidget->resize(623, 450);
        // With both a fixed size and a Fixed policy the window cannot be resized, and the absolute
        // geometries set below rely on that 623x450 frame.
        MainWidget->setFixedSize(623, 450);
        MainWidget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

        verticalLayout = new QVBoxLayout(MainWidget);
        verticalLayout->setSpacing(6);
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

        // Key and language choice.
        topLayout = new QHBoxLayout();
        topLayout->setSpacing(6);
        keyLayout = new QHBoxLayout();
        // The 20 px right margin here and the 20 px left margin of languageLayout leave a 40 px
        // gap between the two choices.
        keyLayout->setContentsMargins(0, 0, 20, 0);
        label_2 = new QLabel(MainWidget);
        label_2->setObjectName(QStringLiteral("label_2"));
        keyLayout->addWidget(label_2);
        keyComboBox = new QComboBox(MainWidget);
        keyComboBox->setObjectName(QStringLiteral("keyComboBox"));
        // The key combo takes the spare width, while the language combo keeps its preferred width.
        keyComboBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        keyLayout->addWidget(keyComboBox);
        topLayout->addLayout(keyLayout);
        languageLayout = new QHBoxLayout();
        languageLayout->setContentsMargins(20, 0, 0, 0);
        label_3 = new QLabel(MainWidget);
        label_3->setObjectName(QStringLiteral("label_3"));
        languageLayout->addWidget(label_3);
        languagesComboBox = new QComboBox(MainWidget);
        languagesComboBox->setObjectName(QStringLiteral("languagesComboBox"));
        languageLayout->addWidget(languagesComboBox);
        topLayout->addLayout(languageLayout);
        verticalLayout->addLayout(topLayout);

        tabWidget = new QTabWidget(MainWidget);
        tabWidget->setObjectName(QStringLiteral("tabWidget"));

        // Tab "uKey": the key operations and the picture.
        keyTab = new QWidget();
        keyTab->setObjectName(QStringLiteral("keyTab"));
        keyTabLayout = new QVBoxLayout(keyTab);
        groupBox = new QGroupBox(keyTab);
        groupBox->setObjectName(QStringLiteral("groupBox"));
        keyTabLayout->addWidget(groupBox);
        // This column is not in keyTabLayout. It sits at an absolute position inside the group
        // box: QRect from (9,20) to (130,330) inclusive is 122 x 311 px, which matches the 311 px
        // minimum height.
        buttonColumn = new QWidget(groupBox);
        buttonColumn->setObjectName(QStringLiteral("layoutWidget"));
        buttonColumn->setGeometry(QRect(QPoint(9, 20), QPoint(130, 330)));
        buttonColumn->setMinimumSize(10, 311);
        buttonLayout = new QVBoxLayout(buttonColumn);
        buttonLayout->setSpacing(6);
        buttonLayout->setContentsMargins(0, 0, 0, 0);
        // The lambda takes a reference to a field's pointer and fills it. Every button has a fixed
        // height, and only the last button gets an Expanding horizontal policy.
        auto addButton = [&](QPushButton*& button, const char* name, bool last) {
            button = new QPushButton(buttonColumn);
            button->setObjectName(QString::fromLatin1(name));
            button->setSizePolicy(last ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
            buttonLayout->addWidget(button);
        };
        addButton(verifyKeyPasswordPushButton, "verifyKeyPasswordPushButton", false);
        addButton(changeKeyPasswordPushButton, "changeKeyPasswordPushButton", false);
        addButton(changeKeyNamePushButton, "changeKeyNamePushButton", false);
        addButton(viewKeyInfoPushButton, "viewKeyInfoPushButton", false);
        addButton(initKeyPushButton, "initKeyPushButton", false);
        addButton(SettingPushButton, "SettingPushButton", true);
        widget_2 = new QWidget(groupBox);
        widget_2->setObjectName(QStringLiteral("widget_2"));
        // Placed beside the button column: (167,20) to (577,330) gives 411 x 311 px, the same
        // height as the buttons.
        widget_2->setGeometry(QRect(QPoint(167, 20), QPoint(577, 330)));
        // An alpha of 0 makes the background transparent. The image comes from the resources, so
        // keysteadInitResources must have run before the window is shown.
        widget_2->setStyleSheet(QStringLiteral("background-color: rgb(255, 255, 255, 0);\nimage: url(:/Keystead.png);"));
        tabWidget->addTab(keyTab, QString());

        // Tab "证书": the certificates of the chosen key.
        certTab = new QWidget();
        certTab->setObjectName(QStringLiteral("certTab"));
        certTabLayout = new QVBoxLayout(certTab);
        certificateTableWidget = new QTableWidget(certTab);
        certificateTableWidget->setObjectName(QStringLiteral("certificateTableWidget"));
        certTabLayout->addWidget(certificateTableWidget);
        certButtonLayout = new QHBoxLayout();
        certButtonLayout->setSpacing(15);
        // The expanding spacers on both sides keep the four buttons centred in the row, 15 px
        // apart.
        certButtonLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        auto addCertButton = [&](QPushButton*& button, const char* name) {
            button = new QPushButton(certTab);
            button->setObjectName(QString::fromLatin1(name));
            certButtonLayout->addWidget(button);
        };
        addCertButton(viewCertificateInfoPushButton, "viewCertificateInfoPushButton");
        addCertButton(toggleECCCertVisiblePushButton, "toggleECCCertVisiblePushButton");
        addCertButton(delCertificateInfoPushButton, "delCertificateInfoPushButton");
        addCertButton(cleanKeyInfoPushButton, "cleanKeyInfoPushButton");
        certButtonLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        certTabLayout->addLayout(certButtonLayout);
        tabWidget->addTab(certTab, QString());

        // Tab "关于".
        aboutTab = new QWidget();
        aboutTab->setObjectName(QStringLiteral("aboutTab"));
        aboutLayout = new QVBoxLayout(aboutTab);
        aboutLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
        // Each label is centred horizontally; the expanding spacers above and below centre the
        // whole block vertically.
        auto addAboutLabel = [&](QLabel*& l, const char* name) {
            l = new QLabel(aboutTab);
            l->setObjectName(QString::fromLatin1(name));
            l->setAlignment(Qt::AlignCenter);
            aboutLayout->addWidget(l);
        };
        addAboutLabel(label, "label");
        addAboutLabel(label_4, "label_4");
        addAboutLabel(label_OSBuild, "label_OSBuild");
        addAboutLabel(label_5, "label_5");
        aboutLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
        tabWidget->addTab(aboutTab, QString());

        verticalLayout->addWidget(tabWidget);

        // All visible texts are set in retranslateUi, so a language change can reapply them by
        // calling it again.
        retranslateUi(MainWidget);
        // The window opens on the key tab.
        tabWidget->setCurrentIndex(0);
    }

    void retranslateUi(QWidget* MainWidget) {
        // Every text is looked up under the "MainWidget" context, so translations must be stored
        // under that context to be found.
        auto tr = [](const char* text) { return QCoreApplication::translate("MainWidget", text); };
        MainWidget->setWindowTitle(tr("二代UKey管理工具（科维恩信息技术有限公司）"));
        label_2->setText(tr("选择uKey"));
        label_3->setText(tr("选择语言"));
        groupBox->setTitle(tr("uKey操作"));
        verifyKeyPasswordPushButton->setText(tr("校验密码"));
        changeKeyPasswordPushButton->setText(tr("修改密码"));
        changeKeyNamePushButton->setText(tr("更改名称"));
        viewKeyInfoPushButton->setText(tr("查看信息"));
        initKeyPushButton->setText(tr("初始化"));
        SettingPushButton->setText(tr("设置选项"));
        // indexOf finds each tab by its widget, so the titles stay right even if the tab order
        // changes.
        tabWidget->setTabText(tabWidget->indexOf(keyTab), tr("uKey"));
        viewCertificateInfoPushButton->setText(tr("查看证书"));
        toggleECCCertVisiblePushButton->setText(tr("隐藏国密证书"));
        delCertificateInfoPushButton->setText(tr("删除证书"));
        cleanKeyInfoPushButton->setText(tr("UKEY优化加速"));
        tabWidget->setTabText(tabWidget->indexOf(certTab), tr("证书"));
        label->setText(tr("科维恩信息技术有限公司"));
        label_4->setText(tr("管理工具版本 9.0.2"));
        label_OSBuild->setText(tr("管理工具版本 9.0.2"));
        label_5->setText(tr("Copyright © 2016-2020 科维恩信息技术有限公司 版权所有"));
        tabWidget->setTabText(tabWidget->indexOf(aboutTab), tr("关于"));
    }
};
