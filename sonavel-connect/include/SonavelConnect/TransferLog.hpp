#pragma once
// Diagnostic lines of the transfer side: info-level lines of one subsystem and category.
//
// Lines go to the installed sink, the system log (info level) unless one is set; the info level
// is off when the sink is null or the system log takes no info lines, and callers then skip
// building their arguments. Thread-safe.

#include <functional>
#include <string>
#include <string_view>

namespace SonavelConnect {

class TransferLog {
public:
    using Sink =
        std::function<void(const std::string& subsystem, const std::string& category, const std::string& message)>;

    static constexpr std::string_view subsystem = "co.quillstream.sonavel-connect";

    explicit TransferLog(std::string category) : category_(std::move(category)) {}

    const std::string& category() const { return category_; }
    // Whether info lines are written now.
    bool isInfoEnabled() const;
    void info(const std::string& message) const;
    // Writes the line built by `make` only when the info level is on.
    template <class F>
    void infoLazy(F&& make) const {
        if (isInfoEnabled()) info(make());
    }

    // Installs the process-wide sink (null turns the info level off) and returns the old one.
    static Sink setSink(Sink sink);

    // The two logs of the transfer side.
    static const TransferLog& transferManager();
    static const TransferLog& transferTaskGroup();

private:
    std::string category_;
};

} // namespace SonavelConnect
