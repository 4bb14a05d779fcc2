// Transparent huge pages for large blocks that are about to be filled: on these machines every
// fresh 4 KiB page costs microseconds, and a large block otherwise takes a fault per page.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace brindlepot::rt {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for huge pages over the 2 MiB-aligned inside of [data, data + size). Only a hint: without
// huge pages nothing changes.
inline void advise_huge_pages(void* data, std::size_t size) {
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (at + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace brindlepot::rt
