/*
 * Maps request paths to routes through a trie of path components, with one PathTable per HTTP
 * method inside Router. A pattern component is a constant, ":name" (any one component, captured),
 * "*" (any one component) or "**" (the remaining components). lookupRoute walks greedily and
 * remembers the deepest "**" it passed, so it can fall back to that route when no exact entry
 * matches. registerFiles adds a GET route for the files under a directory.
 */
#include "HTTPServer/Router.hpp"

namespace HTTPServer {

namespace {
// A registered entry with the parameter names of its own pattern, by component position: routes
// that share a trie node may name the same position differently.
struct Registered {
    Route route;
    // Each pair is a component index and the name captured there, without the ':'.
    std::vector<std::pair<std::size_t, std::string>> parameterNames;
};
} // namespace

// constants take precedence over parameter, and parameter over wildcard, during lookup.
struct PathTable::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> constants;
    std::unique_ptr<Node> parameter;    // ":name"
    std::unique_ptr<Node> wildcard;     // "*"
    std::optional<Registered> catchAll; // "**"
    std::optional<Registered> entry;
};

PathTable::PathTable() : root_(std::make_unique<Node>()) {}
PathTable::~PathTable() = default;
PathTable::PathTable(PathTable&&) noexcept = default;
PathTable& PathTable::operator=(PathTable&&) noexcept = default;

// Different names at the same position share one parameter node, and adding a pattern that is
// already present replaces its route. A lone ":" counts as a constant.
void PathTable::add(const std::vector<std::string>& patterns, RouteHandlerType entry, HandlerBlocking blocking) {
    Node* node = root_.get();
    std::vector<std::pair<std::size_t, std::string>> names;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const auto& p = patterns[i];
        if (p == "**") {
            // Components after "**" are ignored.
            node->catchAll = Registered{Route{std::move(entry), blocking}, std::move(names)};
            return;
        }
        std::unique_ptr<Node>* next;
        if (p == "*") {
            next = &node->wildcard;
        } else if (p.size() > 1 && p.front() == ':') {
            names.emplace_back(i, p.substr(1));
            next = &node->parameter;
        } else {
            next = &node->constants[p];
        }
        if (!*next) *next = std::make_unique<Node>();
        node = next->get();
    }
    node->entry = Registered{Route{std::move(entry), blocking}, std::move(names)};
}

const RouteHandlerType* PathTable::lookup(const std::vector<std::string>& components, RouteParameters& params) const {
    const Route* route = lookupRoute(components, params);
    return route ? &route->handler : nullptr;
}

// The walk never backtracks. With routes "/a/b/c" and "/:x/b/d", the path "/a/b/d" follows the
// constant "a", then "b", finds no "d" there and gives nullptr, unless a "**" was passed on the
// way.
const Route* PathTable::lookupRoute(const std::vector<std::string>& components, RouteParameters& params) const {
    const Node* node = root_.get();
    const Registered* catchAll = nullptr;
    std::size_t catchAllAt = 0;
    std::size_t i = 0;
    for (; i < components.size(); ++i) {
        // A later, deeper "**" overwrites an earlier one; catchAllAt is the first component it
        // covers.
        if (node->catchAll) {
            catchAll = &*node->catchAll;
            catchAllAt = i;
        }
        const auto& c = components[i];
        if (auto it = node->constants.find(c); it != node->constants.end()) {
            node = it->second.get();
        } else if (node->parameter) {
            node = node->parameter.get();
        } else if (node->wildcard) {
            node = node->wildcard.get();
        } else {
            node = nullptr;
            break;
        }
    }
    // The walk never backtracks, so a parameter position of the matched route is a component the
    // walk passed through a parameter node.
    const auto record = [&](const Registered& found) {
        // Writes into params.named, overwriting any value already held under the same name.
        for (const auto& [at, name] : found.parameterNames) params.named[name] = components[at];
    };
    if (node && i == components.size() && node->entry) {
        record(*node->entry);
        return &node->entry->route;
    }
    if (node && i == components.size() && node->catchAll) {
        // a "**" right at the end of the path covers no component; it still answers
        catchAll = &*node->catchAll;
        catchAllAt = i;
    }
    if (!catchAll) return nullptr;
    record(*catchAll);
    params.catchAll =
        std::vector<std::string>(components.begin() + static_cast<std::ptrdiff_t>(catchAllAt), components.end());
    return &catchAll->route;
}

// Unlike the request splitter, empty pieces are dropped ("a//b" gives a, b), and "" or "/" gives
// one empty component, which is the key the root path is stored and looked up under.
std::vector<std::string> routeComponents(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        if (i > start) out.emplace_back(path.substr(start, i - start));
        start = i + 1;
    }
    if (out.empty()) out.emplace_back();
    return out;
}

// Returns nullptr for a method with no table and never adds one.
const PathTable* Router::existingRouter(const std::string& method) const {
    const auto it = routers_.find(method);
    return it == routers_.end() ? nullptr : &it->second;
}

void Router::registerFiles(const std::string& directoryPath, const std::string& routePath) {
    auto patterns = routeComponents(routePath);
    // A route path of "/" leaves only the "*" pattern.
    if (patterns.size() == 1 && patterns[0].empty()) patterns.clear();
    patterns.emplace_back("*");
    // registerFiles("public", "/static") adds ["static", "*"], which matches "/static/x.css" but
    // nothing more than one component below "/static".
    router("GET").add(patterns, FilePathRoute{directoryPath, routePath}, HandlerBlocking::never);
}

} // namespace HTTPServer
