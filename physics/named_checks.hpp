#pragma once
// Group checks whose refusal names the value at fault: the group's fixed text, with the field (and the element,
// where the values are per element) in front of it.
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace vexa {

struct NamedCheck {
    const char* name;
    bool ok;
};

// Throws invalid_argument "<name>: <text>" for the first check that fails.
inline void require_named(std::initializer_list<NamedCheck> checks, const char* text) {
    for (const NamedCheck& c : checks)
        if (!c.ok) throw std::invalid_argument(std::string(c.name) + ": " + text);
}

// As require_named, for the values of element `i`: "<name>[<i>]: <text>".
inline void require_named_at(std::initializer_list<NamedCheck> checks, uint64_t i, const char* text) {
    for (const NamedCheck& c : checks)
        if (!c.ok) throw std::invalid_argument(std::string(c.name) + "[" + std::to_string(i) + "]: " + text);
}

}  // namespace vexa
