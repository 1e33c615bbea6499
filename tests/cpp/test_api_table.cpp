// tavrin_api.h makes its functions from a table of its own, since a client
// must not see the plain names of tavrin.h: each entry must have the type
// of the routine that tavrin.h declares, or a client would call the
// routine it finds with the wrong arguments.  Checked when this compiles.
#include <type_traits>

#include "tavrin.h"
#define TAVRIN_API_TABLE_ONLY
#include "tavrin_api.h"

#define SAME_TYPE(result, name, params, args) \
    static_assert(std::is_same<decltype(&::name), result(*) params>::value, #name " differs from tavrin.h");
#define SAME_TYPE_VOID(name, params, args) SAME_TYPE(void, name, params, args)
TAVRIN_API_ROUTINES(SAME_TYPE, SAME_TYPE_VOID)
