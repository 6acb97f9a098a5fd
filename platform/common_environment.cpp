#include "platform/Environment.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> getEnv(const char* name) {
    // The library only reads its environment; only tools and tests write it, before their threads start.
    const char* value = std::getenv(name); // NOLINT(concurrency-mt-unsafe)
    if (!value) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace platform
