#pragma once

#include <cstddef>

namespace QuillmarkPluginDevices {

// How the host presents one property, as a row of a table: ModifyProperty's flags in its order
// (visible, read-only, advanced, saved).
struct FlagRow {
    const char* property;
    bool flags[4];
};

// Gives each property of the table its flags on `properties`: a device or a channel descriptor, whatever
// class of the host's SDK declares ModifyProperty for it.
template <typename Properties, std::size_t N>
void applyFlagRows(Properties& properties, const FlagRow (&rows)[N]) {
    for (const FlagRow& row : rows) {
        properties.ModifyProperty(row.property, row.flags[0], row.flags[1], row.flags[2], row.flags[3]);
    }
}

} // namespace QuillmarkPluginDevices
