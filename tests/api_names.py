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

# The LDAPv3 forms beside them, and the SASL bind, in table order.
V3_METHODS = [
    "add_ext", "add_ext_s", "modify_ext", "modify_ext_s", "delete_ext",
    "delete_ext_s", "rename", "rename_s", "compare_ext", "compare_ext_s",
    "search_ext", "search_ext_s", "extop", "extop_s", "passwd", "passwd_s",
    "cancel", "cancel_s", "result_ext", "poll_ext", "collect", "poll_batch",
    "sasl_interactive_bind_s",
    "simple_bind_ext", "simple_bind_ext_s",
]  # fmt: skip

# The control codecs, in table order.
CODEC_FUNCTIONS = [
    "encode_paged", "decode_paged", "encode_sort", "decode_sort", "encode_vlv",
    "decode_vlv", "encode_assertion", "encode_read", "decode_read",
    "encode_proxy_authz", "decode_password_policy", "encode_sd_flags",
    "encode_dirsync", "decode_dirsync",
]  # fmt: skip

# The DN functions and the filter value escape, in table order.
DN_FUNCTIONS = ["str2dn", "dn2str", "escape_filter_value"]

# The Python protocol methods and search_iter after them, in table order.
PYTHON_METHODS = ["__enter__", "__exit__", "search_iter", "paged_search"]

# The session attributes, in the order the attribute slot tests them.
SESSION_ATTRIBUTES = [
    "lberoptions", "deref", "timelimit", "sizelimit", "errno", "error",
    "matched", "refhoplimit", "options", "valid",
]  # fmt: skip

# The exception classes, in the order they are made (the order of the codes):
# the server's result codes carry ldap.h's numbers; libldap's client codes
# -1 .. -10 carry the classic numbers 81 .. 90, given here; the codes of
# Cancel, assertion and proxied authorization come after them.
SERVER_CODES = [
    "SUCCESS",
    "OPERATIONS_ERROR",
    "PROTOCOL_ERROR",
    "TIMELIMIT_EXCEEDED",
    "SIZELIMIT_EXCEEDED",
    "COMPARE_FALSE",
    "COMPARE_TRUE",
    "STRONG_AUTH_NOT_SUPPORTED",
    "STRONG_AUTH_REQUIRED",
    "PARTIAL_RESULTS",
    "REFERRAL",
    "ADMINLIMIT_EXCEEDED",
    "UNAVAILABLE_CRITICAL_EXTENSION",
    "CONFIDENTIALITY_REQUIRED",
    "SASL_BIND_IN_PROGRESS",
    "NO_SUCH_ATTRIBUTE",
    "UNDEFINED_TYPE",
    "INAPPROPRIATE_MATCHING",
    "CONSTRAINT_VIOLATION",
    "TYPE_OR_VALUE_EXISTS",
    "INVALID_SYNTAX",
    "NO_SUCH_OBJECT",
    "ALIAS_PROBLEM",
    "INVALID_DN_SYNTAX",
    "IS_LEAF",
    "ALIAS_DEREF_PROBLEM",
    "INAPPROPRIATE_AUTH",
    "INVALID_CREDENTIALS",
    "INSUFFICIENT_ACCESS",
    "BUSY",
    "UNAVAILABLE",
    "UNWILLING_TO_PERFORM",
    "LOOP_DETECT",
    "NAMING_VIOLATION",
    "OBJECT_CLASS_VIOLATION",
    "NOT_ALLOWED_ON_NONLEAF",
    "NOT_ALLOWED_ON_RDN",
    "ALREADY_EXISTS",
    "NO_OBJECT_CLASS_MODS",
    "RESULTS_TOO_LARGE",
    "AFFECTS_MULTIPLE_DSAS",
    "OTHER",
]
CLIENT_CODES = [
    ("SERVER_DOWN", 81),
    ("LOCAL_ERROR", 82),
    ("ENCODING_ERROR", 83),
    ("DECODING_ERROR", 84),
    ("TIMEOUT", 85),
    ("AUTH_UNKNOWN", 86),
    ("FILTER_ERROR", 87),
    ("USER_CANCELLED", 88),
    ("PARAM_ERROR", 89),
    ("NO_MEMORY", 90),
]
LATER_CODES = [
    "CANCELLED",
    "NO_SUCH_OPERATION",
    "TOO_LATE",
    "CANNOT_CANCEL",
    "ASSERTION_FAILED",
    "PROXIED_AUTHORIZATION_DENIED",
]
ERROR_NAMES = SERVER_CODES + [name for name, _ in CLIENT_CODES] + LATER_CODES
