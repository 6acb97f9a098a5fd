/*
 * The moves hand native_ over and null it in the source, so only one object unloads a library;
 * move-assignment unloads its own first, and a self-move does nothing.
 */
#include "platform/SharedLibrary.h"

#include <utility>

namespace platform {

SharedLibrary::~SharedLibrary() {
    unload();
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        unload();
        native_ = std::exchange(other.native_, nullptr);
    }
    return *this;
}

} // namespace platform
