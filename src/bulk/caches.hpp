// The size of the processor's caches, as the system reports it.
#ifndef MIREL_BULK_CACHES_HPP
#define MIREL_BULK_CACHES_HPP

#include <cstddef>

namespace mirel::bulk {

/// The bytes of the largest cache the first processor uses, as the system
/// reports them (Linux's /sys, else sysconf); 16 MiB where it reports none,
/// or a size no cache has.  Reads files: call it once, at import.
size_t last_level_cache_bytes() noexcept;

}  // namespace mirel::bulk

#endif  // MIREL_BULK_CACHES_HPP
