#pragma once
// What a caught exception says, for the log: a drop's walk and its take both go on past a step
// that threw, and say what it was.

#include <exception>
#include <string>
#include <utility>

namespace Sonavel_Transfer {

inline std::string thrownText(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

} // namespace Sonavel_Transfer
