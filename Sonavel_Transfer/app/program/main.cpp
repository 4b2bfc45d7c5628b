// sonavel-transfer: the desktop companion that sends music to the Sonavel phone app.

#include <QApplication>
#include <QWidget>
#include <memory>

#include "Foundation/MainQueue.hpp"
#include "Sonavel_Transfer/UI/WindowTitle.hpp"
#include "Sonavel_Transfer/Widgets/QtMainQueue.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(
        QString::fromUtf8(Sonavel_Transfer::applicationDisplayName.data(),
                          static_cast<qsizetype>(Sonavel_Transfer::applicationDisplayName.size())));
    auto queue = std::make_shared<Sonavel_Transfer::Widgets::QtMainQueue>();
    Foundation::MainQueue::ScopedCurrent installed(queue);

    QWidget window;
    window.setWindowTitle(QApplication::applicationName());
    window.show();
    return QApplication::exec();
}
