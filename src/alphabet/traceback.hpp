// Traceback entries of the core module: in the file "<mirel.alphabet>",
// with the module's own globals.
#ifndef MIREL_TRACEBACK_HPP
#define MIREL_TRACEBACK_HPP

#include "../common/traceback.hpp"
#include "module.hpp"

namespace mirel {

/// Adds the entry `funcname` to the pending exception's traceback.
[[gnu::cold]] inline void add_traceback(const char* funcname) noexcept
{
    add_traceback_entry("<mirel.alphabet>", funcname, state.module_dict);
}

}  // namespace mirel

#endif  // MIREL_TRACEBACK_HPP
