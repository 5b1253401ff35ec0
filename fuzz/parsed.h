#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "foundations/exception.h"

// A message built from a stranger's bytes, or null when its parser refused
// them with one of the errors it documents; any other error escapes and is a
// finding of the fuzzer.
template <class T, class... Args>
std::shared_ptr<T> parsed(Args&&... args) {
    try {
        return std::make_shared<T>(std::forward<Args>(args)...);
    } catch (const kovrin::exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return nullptr;
}
