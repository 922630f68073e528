#include "WinDelegate.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QWidget>

#include "AppDelegate.h"

namespace tallyra::app {

WinDelegate::WinDelegate(QObject* parent) : QObject(parent) {}

std::string WinDelegate::password() const {
    MutexLock lock(mutex_);
    return password_;
}

void WinDelegate::setPassword(std::string password) {
    {
        MutexLock lock(mutex_);
        if (password_ == password) return;
        password_ = std::move(password);
    }
    emit passwordChanged();
}

void WinDelegate::bindPasswordField(QLineEdit* field) {
    field->setText(QString::fromStdString(password()));
    connect(field, &QLineEdit::textChanged, this,
            [this](const QString& text) { setPassword(text.toStdString()); });
    // The field is the context: a password set from another thread reaches
    // the field on its own thread. The field reads the value afresh, so it
    // always ends on the latest one.
    connect(this, &WinDelegate::passwordChanged, field, [this, field] {
        const QString text = QString::fromStdString(password());
        if (field->text() != text) field->setText(text);
    });
}

void WinDelegate::setWindow(QWidget* window) {
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window_) window_->installEventFilter(this);
}

bool WinDelegate::windowShouldClose(QWidget* /*window*/) {
    if (!AppDelegate::terminationRequested() && closeQuestion_ && !closeQuestion_()) return false;
    AppDelegate::terminate();
    return true;
}

bool WinDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close) {
        if (!windowShouldClose(window_)) {
            event->ignore();
            return true;
        }
        event->accept();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tallyra::app
