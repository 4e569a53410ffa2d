// The size of the processor's caches, as the system reports it.
#include "caches.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace mirel::bulk {

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kDefault = 16 * kKiB * kKiB;

/// Whether `bytes` is a size some cache has: a guard against a report of
/// nothing, or of every processor's caches together.
constexpr bool plausible(size_t bytes) noexcept
{
    return bytes >= 256 * kKiB && bytes <= 4 * kKiB * kKiB * kKiB;
}

/// The number that the file `path` opens with, times the unit after it
/// ("32768K" in /sys); 0 when there is none.
size_t read_number(const char* path) noexcept
{
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    char text[32] = {};
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!read) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) {
        return 0;
    }
    switch (*end) {
        case 'K':
            return static_cast<size_t>(value) * kKiB;
        case 'M':
            return static_cast<size_t>(value) * kKiB * kKiB;
        default:
            return static_cast<size_t>(value);
    }
}

/// The size of the highest-level cache of cpu0 that Linux describes under
/// /sys, or 0.
size_t from_sysfs() noexcept
{
    size_t best_level = 0;
    size_t best_size = 0;
    for (int i = 0; i < 16; ++i) {
        char path[96];
        std::snprintf(path, sizeof path,
                      "/sys/devices/system/cpu/cpu0/cache/index%d/level", i);
        const size_t level = read_number(path);
        if (level == 0) {
            break;
        }
        std::snprintf(path, sizeof path,
                      "/sys/devices/system/cpu/cpu0/cache/index%d/size", i);
        const size_t size = read_number(path);
        if (level > best_level || (level == best_level && size > best_size)) {
            best_level = level;
            best_size = size;
        }
    }
    return best_size;
}

size_t from_sysconf() noexcept
{
#if defined(_SC_LEVEL3_CACHE_SIZE) && defined(_SC_LEVEL2_CACHE_SIZE)
    for (const int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
        const long bytes = sysconf(name);
        if (bytes > 0) {
            return static_cast<size_t>(bytes);
        }
    }
#endif
    return 0;
}

}  // namespace

size_t last_level_cache_bytes() noexcept
{
    // /sys first: some systems' sysconf gives the sum of every core
    // complex's cache for the one a processor uses.
    for (const size_t bytes : {from_sysfs(), from_sysconf()}) {
        if (plausible(bytes)) {
            return bytes;
        }
    }
    return kDefault;
}

}  // namespace mirel::bulk
