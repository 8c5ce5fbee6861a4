// Helpers for the dialog tests: answering a modal dialog from a timer, and a private
// runtime directory per test.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "kavra/test/keysim_fixture.h"

namespace dialogtest {

// Calls `fn` with the active modal widget once one named `name` is up (checked every
// 10 ms for up to `timeoutMs`). The real modal loop keeps running meanwhile.
inline void WhenModal(const QString& name, std::function<void(QWidget*)> fn, int timeoutMs = 10000) {
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, clock, name, fn, timeoutMs] {
        QWidget* w = QApplication::activeModalWidget();
        if (w && w->objectName() == name && w->isVisible()) {
            timer->stop();
            timer->deleteLater();
            fn(w);
        } else if (clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// A private runtime directory (KAVRA_RUNTIME_DIR) and user configuration directory
// (XDG_CONFIG_HOME) for one test; the previous values come back at destruction.
class PrivateDirs {
public:
    PrivateDirs() : runtime_("kavra-dlg-run-"), config_("kavra-dlg-cfg-") {
        oldRuntime_ = qgetenv("KAVRA_RUNTIME_DIR");
        oldConfig_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("KAVRA_RUNTIME_DIR", runtime_.path().c_str());
        qputenv("XDG_CONFIG_HOME", config_.path().c_str());
    }
    ~PrivateDirs() {
        qputenv("KAVRA_RUNTIME_DIR", oldRuntime_);
        qputenv("XDG_CONFIG_HOME", oldConfig_);
    }
    const std::string& runtime() const { return runtime_.path(); }
    const std::string& config() const { return config_.path(); }

private:
    kavra::test::TempDir runtime_;
    kavra::test::TempDir config_;
    QByteArray oldRuntime_;
    QByteArray oldConfig_;
};

}  // namespace dialogtest
