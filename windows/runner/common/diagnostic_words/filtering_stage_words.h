// The packet filter's failure stages as the service reports them in an error's details; the
// application's trace keeps exactly these.
#pragma once

#include <array>
#include <string_view>

namespace kivovpn::filtering {

// In the order of the service's stage numbers, which start at 1.
inline constexpr std::array<std::string_view, 13> kStageNames = {
    "wfp_engine_open",         "wfp_transaction_begin", "wfp_provider_add",
    "wfp_filter_enum_create",  "wfp_filter_enum",       "wfp_filter_enum_destroy",
    "wfp_filter_delete",       "wfp_sublayer_delete",   "wfp_provider_delete",
    "wfp_sublayer_add",        "wfp_app_id",            "wfp_filter_add",
    "wfp_transaction_commit",
};

}  // namespace kivovpn::filtering
