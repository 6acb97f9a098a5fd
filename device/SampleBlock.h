#pragma once

#include <array>
#include <cstddef>

namespace QuillmarkPluginDevices {

// 128 little-endian doubles as they arrive on the stream; value k belongs to channel ID k.
struct SampleBlock {
    static constexpr std::size_t kValues = 128;
    static constexpr std::size_t kBytes = kValues * sizeof(double);
    std::array<double, kValues> values{};
};
static_assert(sizeof(SampleBlock) == SampleBlock::kBytes, "a block is exactly its wire bytes");

} // namespace QuillmarkPluginDevices
