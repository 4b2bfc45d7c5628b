#pragma once
// A Bonjour browser for one service type and domain, over the Avahi daemon.
//
// It delivers browse updates as change sets of merged results (one per name, type and domain;
// see BrowseMerger), after resolving each service so that a new address or port shows as a
// change. Its state reports say whether it browses (ready), waits for a daemon that is not
// there or went away (waiting, with the reason), failed, or was cancelled. A daemon that goes
// away removes every result it had found; when it comes back, browsing starts again by itself.
//
// Threads: start() once, from the owner's thread; the handlers then run on the browser's Avahi
// thread (Avahi's threaded poll), one at a time, and must not call back into the browser
// except to read it. cancel() (or destruction) from the owner's thread waits for a running
// handler and guarantees that none runs afterwards; it must not be called from a handler.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Error.hpp"
#include "Sonavel_Transfer/wifi/BrowseResult.hpp"

namespace Sonavel_Transfer {

class BonjourBrowser {
public:
    enum class State { setup, ready, waiting, failed, cancelled };
    using ChangesHandler = std::function<void(const BrowseChanges&)>;
    using StateHandler = std::function<void(State, const std::optional<Foundation::Error>&)>;

    explicit BonjourBrowser(std::string type = connectServiceType, std::string domain = connectServiceDomain);
    ~BonjourBrowser();
    BonjourBrowser(const BonjourBrowser&) = delete;
    BonjourBrowser& operator=(const BonjourBrowser&) = delete;

    // Set before start().
    void setBrowseResultsChangedHandler(ChangesHandler handler);
    void setStateUpdateHandler(StateHandler handler);

    // Starts browsing; a browser starts once (later calls, and calls after cancel, do nothing).
    void start();
    void cancel();

    State state() const;
    // The merged results as they stand.
    std::vector<BrowseResult> browseResults() const;
    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }

private:
    struct Impl;
    std::string type_;
    std::string domain_;
    ChangesHandler changesHandler_;
    StateHandler stateHandler_;
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
};

} // namespace Sonavel_Transfer
