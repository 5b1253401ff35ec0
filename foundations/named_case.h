#pragma once

#include <concepts>
#include <ostream>
#include <string>

// Cases of parameterised tests that carry a readable name: the test is called
// after it and a failure prints it, instead of an index or the case's bytes.
namespace kovrin::test_support {

// Base of a case struct; aggregate initialisation takes the name first.
struct named_case {
    std::string name;
};

// Found through the base class by the test framework's printer.
template <std::derived_from<named_case> T>
void PrintTo(const T& c, std::ostream* os) {
    *os << c.name;
}

// Name generator: INSTANTIATE_TEST_SUITE_P(Prefix, Suite, Values(...), case_name).
inline constexpr auto case_name = [](const auto& info) { return info.param.name; };

}  // namespace kovrin::test_support
