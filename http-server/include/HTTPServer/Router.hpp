#pragma once
// Route tables: one path trie per method, with named parameters (":name"), a one-component
// wildcard ("*") and a catch-all ("**", last only). Constants match case-sensitively and win over
// parameters at the same position.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Foundation/Error.hpp"
#include "HTTPServer/HTTPServerResponse.hpp"

namespace HTTPServer {

class Request;

// A route handler: it may read the body, which blocks its thread until the body is complete.
using RouteHandler =
    std::function<std::expected<HTTPServerResponse, Foundation::Error>(const std::shared_ptr<Request>&)>;

struct FilePathRoute {
    std::string directoryPath;
    std::string routePath;
};
using RouteHandlerType = std::variant<FilePathRoute, RouteHandler>;

// Whether a handler may block its thread: wait for body bytes still on their way, sleep, or wait
// for other work. One that may runs on the worker pool, off the network threads. One that never
// does runs on its connection's network strand when its request's body is already complete
// (reading it then returns at once), which spares the hand-off to the pool and back; with a body
// still coming it runs on the pool like any other.
enum class HandlerBlocking { mayBlock, never };

struct Route {
    RouteHandlerType handler;
    HandlerBlocking blocking = HandlerBlocking::mayBlock;
};

struct RouteParameters {
    std::map<std::string, std::string> named;
    std::optional<std::vector<std::string>> catchAll; // the components a "**" covered
    std::optional<std::string> get(std::string_view name) const {
        const auto it = named.find(std::string(name));
        if (it == named.end()) return std::nullopt;
        return it->second;
    }
};

class PathTable {
public:
    PathTable();
    ~PathTable();
    PathTable(PathTable&&) noexcept;
    PathTable& operator=(PathTable&&) noexcept;
    // Registers at the patterns; a later registration at the same patterns replaces the earlier.
    void add(const std::vector<std::string>& patterns, RouteHandlerType entry,
             HandlerBlocking blocking = HandlerBlocking::mayBlock);
    const RouteHandlerType* lookup(const std::vector<std::string>& components, RouteParameters& params) const;
    // The same lookup, with how the handler runs.
    const Route* lookupRoute(const std::vector<std::string>& components, RouteParameters& params) const;

private:
    struct Node;
    std::unique_ptr<Node> root_;
};

// The components of a registered path: split at "/", empty pieces dropped; no component at all
// gives one empty component (the root).
std::vector<std::string> routeComponents(std::string_view path);

class Router {
public:
    // The table of a method, made when absent: used when registering.
    PathTable& router(const std::string& method) { return routers_[method]; }
    // The table of a method, or none: used when dispatching, so unknown methods add nothing.
    const PathTable* existingRouter(const std::string& method) const;
    // Static files: only a local file is opened before the answer is sent, so these never block.
    void registerFiles(const std::string& directoryPath, const std::string& routePath);
    std::size_t tableCount() const { return routers_.size(); }

private:
    std::map<std::string, PathTable> routers_;
};

} // namespace HTTPServer
