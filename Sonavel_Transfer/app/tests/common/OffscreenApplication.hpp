#pragma once
// One QApplication for a widget test process, on the offscreen platform unless QT_QPA_PLATFORM
// names another, with the Qt main queue installed as the process's main queue.
//
// Call ensureApplication() at the start of each widget test (or its fixture's SetUp); the first
// call makes both, later calls return them. View-model tests need neither.

#include <QApplication>
#include <chrono>
#include <functional>
#include <memory>

#include "Sonavel_Transfer/Widgets/QtMainQueue.hpp"

namespace SonavelAppTest {

QApplication& ensureApplication();
std::shared_ptr<Sonavel_Transfer::Widgets::QtMainQueue> mainQueue();

// Runs Qt's event loop until `done` is true or `timeout` passes; returns `done()`.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs Qt's event loop for about `duration` (posted work, layouts, deferred deletes).
void processEventsFor(std::chrono::milliseconds duration);

} // namespace SonavelAppTest
