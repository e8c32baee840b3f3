"""The names of the module's API that several tests walk, in table order."""

# The module functions of the original design (initialize comes beside them).
FUNCTIONS = ["open", "dn2ufn", "explode_dn", "is_ldap_url"]

# The connection's method table.
METHODS = [
    "unbind", "unbind_s", "abandon", "add", "add_s", "bind", "bind_s",
    "set_rebind_proc", "simple_bind", "simple_bind_s", "compare", "compare_s",
    "delete", "delete_s", "modify", "modify_s", "modrdn", "modrdn_s", "result",
    "search", "search_s", "search_st", "ufn_search_s", "ufn_setfilter",
    "ufn_setprefix", "url_search_s", "url_search_st", "fileno",
    "poll", "write_pending",
]  # fmt: skip

# The session attributes, in the order the attribute slot tests them.
SESSION_ATTRIBUTES = [
    "lberoptions", "deref", "timelimit", "sizelimit", "errno", "error",
    "matched", "refhoplimit", "options", "valid",
]  # fmt: skip
