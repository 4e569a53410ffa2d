// The switches of the fast paths (see switches.hpp).
#include "switches.hpp"

#include <cstdlib>
#include <string_view>

#include "../common/private_layout.hpp"
#include "../common/ref.hpp"

namespace mirel::bulk {

// Turns a comma-separated list of names from the environment into two sets of flags: what the user
// left on, and what actually runs. One table pairing each name with its flag serves the parser,
// the blanket "off" and the report, so they agree on the spelling. The second set is computed from
// the first and from the private layout's findings, so it has to be settled again after either
// changes. The report reads only the first set: a path declined by the layout alone is not listed.
FastPathSwitches fast_path_switches;
FastPathSwitches fast_paths_on;

namespace {

struct Switch {
    const char* name;
    bool FastPathSwitches::* on;
};

constexpr Switch kSwitches[] = {
    {"str_peek", &FastPathSwitches::str_peek},
    {"str_window", &FastPathSwitches::str_window},
    {"str_register", &FastPathSwitches::str_register},
    {"decode_record", &FastPathSwitches::decode_record},
    {"decode_buffer", &FastPathSwitches::decode_buffer},
    {"arrow_direct", &FastPathSwitches::arrow_direct},
    {"arrow_probe", &FastPathSwitches::arrow_probe},
    {"arrow_grow", &FastPathSwitches::arrow_grow},
};

/// Turns off the fast path named `name`; false when there is none.
bool turn_off(std::string_view name) noexcept
{
    for (const Switch& s : kSwitches) {
        if (name == s.name) {
            fast_path_switches.*(s.on) = false;
            return true;
        }
    }
    return false;
}

}  // namespace

int read_fast_path_switches() noexcept
{
    // Starts from the defaults, so names turned off by an earlier call do not carry over.
    fast_path_switches = FastPathSwitches{};
    const char* value = std::getenv("MIREL_FAST_PATHS");
    if (value == nullptr || *value == '\0') {
        return 0;
    }
    const std::string_view all(value);
    // Matches only the exact whole value; "off,str_peek" goes to the list below, where "off" is an
    // unknown name.
    if (all == "off") {
        for (const Switch& s : kSwitches) {
            fast_path_switches.*(s.on) = false;
        }
        return 0;
    }
    size_t begin = 0;
    // With `<=`, a trailing comma still yields a last, empty name: for "str_peek," (size 9) begin
    // becomes 9, the name is empty and the call fails.
    while (begin <= all.size()) {
        size_t end = all.find(',', begin);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        std::string_view name = all.substr(begin, end - begin);
        while (!name.empty() && name.front() == ' ') {
            name.remove_prefix(1);
        }
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
        if (!turn_off(name)) {
            PyErr_Format(
                PyExc_ImportError,
                "MIREL_FAST_PATHS: no fast path is named '%.*s' "
                "(give 'off', or a comma-separated list of "
                "str_peek, str_window, str_register, decode_record, "
                "decode_buffer, arrow_direct, arrow_probe and arrow_grow)",
                static_cast<int>(name.size()), name.data());
            return -1;
        }
        begin = end + 1;
    }
    return 0;
}

void settle_fast_paths() noexcept
{
    const FastPathSwitches& sw = fast_path_switches;
    FastPathSwitches& on = fast_paths_on;
    on.str_peek = sw.str_peek && private_layout.dict_kind;
    // Tests `on.str_peek`, not the switch, so a declined peek also stops the window and, through
    // it, the registration; these assignments must keep their order.
    on.str_window = sw.str_window && on.str_peek && private_layout.dict_table;
    on.str_register =
        sw.str_register && on.str_window && private_layout.dict_watchers;
    on.decode_record = sw.decode_record;
    on.decode_buffer = sw.decode_buffer;
    on.arrow_direct = sw.arrow_direct;
    on.arrow_probe = sw.arrow_probe && private_layout.dict_probe;
    on.arrow_grow = sw.arrow_grow;
}

PyObject* switched_off() noexcept
{
    Ref names = Ref::steal(PyList_New(0));
    if (!names) {
        return nullptr;
    }
    for (const Switch& s : kSwitches) {
        if (!(fast_path_switches.*(s.on))) {
            Ref name = Ref::steal(PyUnicode_FromString(s.name));
            if (!name || PyList_Append(names.get(), name.get()) < 0) {
                return nullptr;
            }
        }
    }
    return PyList_AsTuple(names.get());
}

}  // namespace mirel::bulk
