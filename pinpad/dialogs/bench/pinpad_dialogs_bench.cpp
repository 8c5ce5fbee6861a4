// Time from a PIN request to the first paint of the verification dialog, in process.
//   pinpad_dialogs_bench [rounds]            the host has a QApplication (the daemon's case)
//   pinpad_dialogs_bench --own-app [rounds]  the host has none: each request creates and
//                                           destroys one (the PKCS#11 module's case)
// Reference, same run: the first paint of a bare frameless QDialog of the same size.
// Needs an X display; KAVRA_INSTALL_DIR should point at the build's bin directory.
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pinpad_api.h"

namespace {

QElapsedTimer g_clock;
qint64 g_start = 0;
std::vector<double> g_samples;
bool g_painted = false;
int g_failed = 0;  // requests that did not show the dialog

// Notes the first paint of the dialog under test, then closes it.
class PaintProbe : public QObject {
public:
    explicit PaintProbe(QString name) : name_(std::move(name)) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && !g_painted && o->objectName() == name_) {
            g_painted = true;
            g_samples.push_back((g_clock.nsecsElapsed() - g_start) / 1e6);
            auto* w = static_cast<QWidget*>(o);
            QTimer::singleShot(0, w, [w] {
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
            });
        }
        return false;
    }

private:
    QString name_;
};

PaintProbe* g_probe = nullptr;
void InstallProbe() {
    if (!g_probe) g_probe = new PaintProbe(QStringLiteral("Dialog"));
    qApp->installEventFilter(g_probe);
}
Q_COREAPP_STARTUP_FUNCTION(InstallProbe)

uint32_t Verify(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }

double Request() {
    tagPADPARAM p{};
    p.nUseType = PAD_USE_TYPE_VERIFYPIN;
    p.nRetryCount = 6;
    p.nUserType = 2;
    g_painted = false;
    g_start = g_clock.nsecsElapsed();
    const uint32_t r = Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&Verify), nullptr, &p);
    if (r != 0xFFFFFF9Cu || !g_painted) {
        ++g_failed;
        std::fprintf(stderr, "unexpected result %08X%s\n", r, g_painted ? "" : " (nothing shown)");
    }
    return g_samples.empty() ? -1 : g_samples.back();
}

void Report(const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-44s rounds %3zu  median %7.2f ms  mean %7.2f ms  min %7.2f ms  max %7.2f ms\n", what, v.size(),
                v[v.size() / 2], sum / v.size(), v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
    bool own = argc > 1 && std::strcmp(argv[1], "--own-app") == 0;
    const int rounds = std::max(1, std::atoi(argc > (own ? 2 : 1) ? argv[own ? 2 : 1] : "20"));
    g_clock.start();
    if (own) {
        for (int i = 0; i < rounds; ++i) Request();
        Report("request -> first paint (QApplication per call)", g_samples);
        std::printf("requests without a dialog: %d of %d\n", g_failed, rounds);
        return g_failed == 0 ? 0 : 1;
    }
    QApplication app(argc, argv);
    Request();  // warm-up: fonts, images, style
    g_samples.clear();
    for (int i = 0; i < rounds; ++i) Request();
    Report("request -> first paint (host QApplication)", g_samples);

    std::vector<double> bare;
    for (int i = 0; i < rounds; ++i) {
        g_samples.clear();
        g_painted = false;
        QDialog d;
        d.setObjectName(QStringLiteral("Dialog"));
        d.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        d.setFixedSize(409, 221);
        g_start = g_clock.nsecsElapsed();
        d.exec();
        if (!g_samples.empty()) bare.push_back(g_samples.back());
    }
    Report("reference: bare QDialog exec -> first paint", bare);
    return 0;
}
