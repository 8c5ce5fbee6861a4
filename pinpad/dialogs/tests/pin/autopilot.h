// Answers the modal dialogs a driver shows, one scripted step per dialog, through real
// events on the widgets (the test's stand-in for the user). Records what was shown.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

#include "successdialog.h"

// One entry for each new modal widget seen, in the order seen, whether or not a step answered it.
struct Shown {
    QString name;
    QString message;  // result dialogs: their text
};

class Autopilot : public QObject {
public:
    using Step = std::function<void(QWidget*)>;

    // The timer lives in this thread, so it fires inside whatever modal event loop the driver is
    // running.
    Autopilot() {
        connect(&timer_, &QTimer::timeout, this, &Autopilot::tick);
        timer_.start(15);
    }
    // The next dialog must be named `name`; `step` answers it.
    Autopilot& then(const QString& name, Step step) {
        steps_.push_back({name, std::move(step)});
        return *this;
    }
    // Convenience steps.
    static Step typePin(const QString& pin) {
        return [pin](QWidget* w) {
            QTest::keyClicks(w, pin);
            QTest::keyClick(w, Qt::Key_Return);
        };
    }
    // Buttons are pressed through click(), and other widgets get a left mouse click. If no child
    // has that name, nothing happens.
    static Step clickChild(const char* name) {
        return [name](QWidget* w) {
            QWidget* c = w->findChild<QWidget*>(QString::fromLatin1(name));
            if (auto* b = qobject_cast<QPushButton*>(c)) b->click();
            else if (c) QTest::mouseClick(c, Qt::LeftButton);
        };
    }
    static Step acknowledge() { return clickChild("sucOkPushButton"); }

    const std::vector<Shown>& shown() const { return shown_; }
    bool done() const { return steps_.empty(); }
    QStringList messages() const {
        QStringList out;
        for (const auto& s : shown_)
            if (!s.message.isEmpty()) out << s.message;
        return out;
    }

private:
    void tick() {
        QWidget* w = QApplication::activeModalWidget();
        // last_ keeps a dialog from being recorded or answered twice. It is a QPointer, so it
        // becomes null once that dialog is destroyed.
        if (!w || !w->isVisible() || w == last_) return;
        last_ = w;
        Shown s{w->objectName(), {}};
        if (auto* r = qobject_cast<SuccessDialog*>(w)) s.message = r->message();
        shown_.push_back(s);
        // Dialogs beyond the script are recorded and left open.
        if (steps_.empty()) return;
        auto step = steps_.front();
        steps_.pop_front();
        // On a name mismatch the step is still used up, and the dialog stays unanswered.
        if (step.first != w->objectName()) {
            qWarning("autopilot: expected %s, got %s", qPrintable(step.first), qPrintable(w->objectName()));
            return;
        }
        // The step runs from a zero-delay timer, so tick() returns first. The guard skips the step
        // if the dialog has been destroyed by then.
        QPointer<QWidget> guard(w);
        QTimer::singleShot(0, w, [guard, step] {
            if (guard) step.second(guard);
        });
    }

    QTimer timer_;
    QPointer<QWidget> last_;
    std::deque<std::pair<QString, Step>> steps_;
    std::vector<Shown> shown_;
};
