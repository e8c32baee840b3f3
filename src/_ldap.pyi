# Type information for _ldap, the compiled module.
#
# Text arguments (DNs, filters, attribute names, passwords, URLs) are str,
# sent as UTF-8, or bytes, sent as they are; attribute values are bytes, or
# str sent as UTF-8. What comes back is str for text and bytes for values.
# The functions and the classic methods take their arguments by position
# only; the LDAPv3 forms (*_ext, rename, extop, passwd, cancel, result_ext),
# collect, poll_batch and search_iter take keywords too.
#
# tests/test_stub.py checks that this file and the built module name the same
# things, with the same signatures (the module's doc strings carry them for
# inspect.signature) and constant values; scripts/lint.sh runs mypy's
# stubtest on the two.

from collections.abc import Callable, Iterable, Sequence
from types import TracebackType
from typing import Final, Literal, NoReturn, final, overload

from typing_extensions import TypeAlias

_Text: TypeAlias = str | bytes
_Value: TypeAlias = bytes | str
_Values: TypeAlias = _Value | Sequence[_Value]
_Attrs: TypeAlias = dict[str, list[bytes]]
_Entry: TypeAlias = tuple[str, _Attrs]
# A search reference given out as an item of a search: (None, [url, ...]).
_Reference: TypeAlias = tuple[None, list[str]]
# A control: (oid, criticality, BER-encoded value or None).
_Control: TypeAlias = tuple[str, bool, bytes | None]
_Controls: TypeAlias = Sequence[tuple[_Text, object, bytes | None]]
# (type, data, msgid, controls): data is the entries, True/False for a
# compare, or (responseName, responseValue) for an extended operation.
_Data: TypeAlias = list[_Entry] | bool | tuple[str | None, bytes | None]
_Answer: TypeAlias = tuple[str | int | None, _Data, int, list[_Control]]
# An entry of collect() or poll_batch() with a text rule: values as str, or
# bytes for binary attributes and values that are not UTF-8.
_TextEntry: TypeAlias = tuple[str, dict[str, list[bytes | str]]]
_Items: TypeAlias = list[_Entry | _TextEntry | _Reference]
# Their data: the items, True or False for a compare, or (responseName,
# responseValue) for an extended operation.
_ItemsData: TypeAlias = _Items | bool | tuple[str | None, bytes | None]
# collect(): (type or None while more is to come, data, controls).
_Collected: TypeAlias = tuple[str | int | None, _ItemsData, list[_Control]]
# poll_batch(): (msgid, type, data, controls), or (None, None, exception, None).
_Failed: TypeAlias = tuple[None, None, BaseException, None]
_Polled: TypeAlias = tuple[int, str | int, _ItemsData, list[_Control]] | _Failed
_AttrList: TypeAlias = Sequence[_Text] | None
# (op, type, values) for modify(); values None deletes the whole attribute.
_Modification: TypeAlias = tuple[int, _Text, _Values | None]
# (type, values) for add().
_Addition: TypeAlias = tuple[_Text, _Values]
# Called with the connection that follows a referral; answers (who, cred, method).
# func(conn) in the classic form; func(conn, url) is also told the server's URL
# and may answer None to decline.
_RebindProc: TypeAlias = Callable[..., tuple[_Text, _Text, int] | None]
_TlsValue: TypeAlias = _Text | int | None

__version__: str
__author__: str
# Result type code -> RES_* name (None for 0), and name -> code.
_reverse: dict[int, str | None]
_forward: dict[str, int]

# --- functions ---------------------------------------------------------------

def open(host: _Text, port: int = 0, /) -> LDAP: ...
def initialize(
    uri: _Text,
    tls_options: Sequence[tuple[int, _TlsValue | float]] | None = None,
    plain_fallback: bool = False,
    /,
) -> LDAP: ...
def dn2ufn(dn: _Text, /) -> str: ...
def explode_dn(dn: _Text, notypes: int = 0, /) -> list[str]: ...
def is_ldap_url(url: _Text, /) -> int: ...
def _exception(name: str, args: tuple[object, ...], /) -> LDAPError: ...

# --- control values ----------------------------------------------------------
# Encoders make the value of a request control (bytes) for a control tuple
# (oid, criticality, value); decoders read a response control's value and
# raise DECODING_ERROR for a malformed one.

def encode_paged(size: int, cookie: bytes = b"") -> bytes: ...
def decode_paged(value: bytes, /) -> tuple[int, bytes]: ...

# A sort key: "attr", "-attr" (descending), "attr:orderingRule", or
# (attr, orderingRule or None, reverse).
def encode_sort(keys: Sequence[_Text | tuple[_Text, _Text | None, bool]], /) -> bytes: ...
def decode_sort(value: bytes, /) -> tuple[int, str | None]: ...
def encode_vlv(
    before: int,
    after: int,
    offset: int = 0,
    count: int = 0,
    value: bytes | None = None,
    context: bytes | None = None,
) -> bytes: ...
def decode_vlv(value: bytes, /) -> tuple[int, int, int, bytes | None]: ...
def encode_assertion(filter: _Text, /) -> bytes: ...
def encode_read(attrs: Sequence[_Text], /) -> bytes: ...
def decode_read(value: bytes, /) -> _Entry: ...
def encode_proxy_authz(authzid: _Text, /) -> bytes: ...
def decode_password_policy(
    value: bytes, /
) -> tuple[int | None, int | None, int | None, str | None]: ...
def encode_sd_flags(flags: int, /) -> bytes: ...
def encode_dirsync(flags: int = 0, max_bytes: int = 0, cookie: bytes = b"") -> bytes: ...
def decode_dirsync(value: bytes, /) -> tuple[int, int, bytes]: ...

# --- DNs and filter values ---------------------------------------------------
# A parsed DN: its RDNs, the entry's own first, each a list of
# (attr, value, flags) AVAs; flags are AVA_* bits.

def str2dn(dn: _Text, flags: int = 0x10) -> list[list[tuple[str, bytes, int]]]: ...
def dn2str(
    rdns: Sequence[Sequence[tuple[_Text, _Value] | tuple[_Text, _Value, int]]], flags: int = 0x10
) -> str: ...
def escape_filter_value(value: _Value, /) -> str: ...

# --- the connection ----------------------------------------------------------

@final
class LDAP:
    # Made only by open() and initialize(): LDAP() raises TypeError.
    def __new__(cls, *args: object, **kwargs: object) -> NoReturn: ...

    # Session attributes, read and set as plain attributes.
    lberoptions: int
    deref: int
    timelimit: int
    sizelimit: int
    refhoplimit: int
    options: int
    # The error state of the last operation, and whether the connection is
    # still usable (0 after unbind): read-only.
    @property
    def errno(self) -> int: ...
    @property
    def error(self) -> str | None: ...
    @property
    def matched(self) -> str | None: ...
    @property
    def valid(self) -> int: ...

    # Asynchronous forms answer a message id for result(); synchronous
    # forms (_s) wait and answer the outcome or raise.
    def unbind(self, /) -> None: ...
    def unbind_s(self, /) -> None: ...
    def abandon(self, msgid: int, /) -> None: ...
    def add(self, dn: _Text, modlist: Sequence[_Addition], /) -> int: ...
    def add_s(self, dn: _Text, modlist: Sequence[_Addition], /) -> None: ...
    def bind(self, who: _Text, cred: _Text, method: int, /) -> int: ...
    def bind_s(self, who: _Text, cred: _Text, method: int, /) -> None: ...
    def simple_bind(self, who: _Text | None, passwd: _Text | None, /) -> int: ...
    def simple_bind_s(self, who: _Text | None, passwd: _Text | None, /) -> None: ...
    def set_rebind_proc(self, func: _RebindProc | None, /) -> None: ...
    def compare(self, dn: _Text, attr: _Text, value: _Value, /) -> int: ...
    def compare_s(self, dn: _Text, attr: _Text, value: _Value, /) -> int: ...
    def delete(self, dn: _Text, /) -> int: ...
    def delete_s(self, dn: _Text, /) -> None: ...
    def modify(self, dn: _Text, modlist: Sequence[_Modification], /) -> int: ...
    def modify_s(self, dn: _Text, modlist: Sequence[_Modification], /) -> None: ...
    def modrdn(self, dn: _Text, newrdn: _Text, delold: int = 1, /) -> int: ...
    def modrdn_s(self, dn: _Text, newrdn: _Text, delold: int = 1, /) -> None: ...
    # (None, None) on a time-out; the type is an int when it has no RES_* name.
    def result(
        self, msgid: int = -1, all: int = 1, timeout: float = -1.0, /
    ) -> tuple[str | int | None, list[_Entry] | None]: ...
    def search(
        self,
        base: _Text,
        scope: int,
        filter: _Text,
        attrlist: _AttrList = None,
        attrsonly: int = 0,
        /,
    ) -> int: ...
    def search_s(
        self,
        base: _Text,
        scope: int,
        filter: _Text,
        attrlist: _AttrList = None,
        attrsonly: int = 0,
        timeout: float = -1.0,
        /,
    ) -> list[_Entry]: ...
    def search_st(
        self,
        base: _Text,
        scope: int,
        filter: _Text,
        attrlist: _AttrList = None,
        attrsonly: int = 0,
        timeout: float = -1.0,
        /,
    ) -> list[_Entry]: ...
    def ufn_search_s(
        self, name: _Text, attrlist: _AttrList, attrsonly: int = 0, /
    ) -> list[_Entry]: ...
    def ufn_setfilter(self, filtername: _Text, /) -> None: ...
    def ufn_setprefix(self, prefix: _Text, /) -> None: ...
    def url_search_s(
        self, url: _Text, attrsonly: int = 0, timeout: float = -1.0, /
    ) -> list[_Entry]: ...
    def url_search_st(
        self, url: _Text, attrsonly: int = 0, timeout: float = -1.0, /
    ) -> list[_Entry]: ...
    # TLS settings of this connection; OPT_X_TLS_REQUIRE_CERT reads an int,
    # the other options a str (None when unset).
    def set_tls_option(self, option: int, value: _TlsValue | float, /) -> None: ...
    @overload
    def get_tls_option(self, option: Literal[0x5005], /) -> float: ...
    @overload
    def get_tls_option(self, option: Literal[0x6006], /) -> int: ...
    @overload
    def get_tls_option(
        self, option: Literal[0x6002, 0x6003, 0x6004, 0x6005, 0x6011], /
    ) -> str | None: ...
    @overload
    def get_tls_option(self, option: int, /) -> str | int | float | None: ...
    # set_tls_option's options, OPT_NETWORK_TIMEOUT (seconds, a float) and
    # the SASL options (OPT_X_SASL_SECPROPS a text, NOCANON a bool, the
    # strengths ints).
    def set_option(self, option: int, value: _TlsValue | float, /) -> None: ...
    @overload
    def get_option(self, option: Literal[0x5005], /) -> float: ...
    @overload
    def get_option(self, option: Literal[0x6006, 0x6104, 0x6107, 0x6108], /) -> int: ...
    @overload
    def get_option(self, option: Literal[0x610B], /) -> bool: ...
    @overload
    def get_option(self, option: Literal[0x610C], /) -> str | None: ...
    @overload
    def get_option(
        self, option: Literal[0x6002, 0x6003, 0x6004, 0x6005, 0x6011], /
    ) -> str | None: ...
    @overload
    def get_option(self, option: int, /) -> str | int | float | None: ...
    def start_tls_s(self, /) -> None: ...
    def sasl_external_bind_s(self, authzid: _Text | None = None, /) -> None: ...
    def whoami_s(self, /) -> str: ...
    def set_plain_referrals(self, allow: bool, /) -> None: ...
    # The LDAPv3 forms: controls are (oid, criticality, value) tuples; the
    # synchronous forms and result_ext answer (type, data, msgid, controls).
    def add_ext(
        self,
        dn: _Text,
        modlist: Sequence[tuple[_Text, _Values]],
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> int: ...
    def add_ext_s(
        self,
        dn: _Text,
        modlist: Sequence[tuple[_Text, _Values]],
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> _Answer: ...
    def modify_ext(
        self,
        dn: _Text,
        modlist: Sequence[tuple[int, _Text, _Values]],
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> int: ...
    def modify_ext_s(
        self,
        dn: _Text,
        modlist: Sequence[tuple[int, _Text, _Values]],
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> _Answer: ...
    def delete_ext(
        self,
        dn: _Text,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> int: ...
    def delete_ext_s(
        self,
        dn: _Text,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> _Answer: ...
    def rename(
        self,
        dn: _Text,
        newrdn: _Text,
        newsuperior: _Text | None = None,
        delold: int = 1,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> int: ...
    def rename_s(
        self,
        dn: _Text,
        newrdn: _Text,
        newsuperior: _Text | None = None,
        delold: int = 1,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> _Answer: ...
    def compare_ext(
        self,
        dn: _Text,
        attr: _Text,
        value: _Text,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> int: ...
    def compare_ext_s(
        self,
        dn: _Text,
        attr: _Text,
        value: _Text,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> _Answer: ...
    def search_ext(
        self,
        base: _Text,
        scope: int,
        filter: _Text,
        attrlist: Sequence[_Text] | None = None,
        attrsonly: int = 0,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
        timeout: float = -1,
        sizelimit: int = 0,
    ) -> int: ...
    def search_ext_s(
        self,
        base: _Text,
        scope: int,
        filter: _Text,
        attrlist: Sequence[_Text] | None = None,
        attrsonly: int = 0,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
        timeout: float = -1,
        sizelimit: int = 0,
    ) -> _Answer: ...
    def extop(
        self,
        oid: _Text,
        value: bytes | None = None,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> int: ...
    def extop_s(
        self,
        oid: _Text,
        value: bytes | None = None,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> _Answer: ...
    def passwd(
        self,
        user: _Text | None = None,
        oldpw: _Text | None = None,
        newpw: _Text | None = None,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> int: ...
    def passwd_s(
        self,
        user: _Text | None = None,
        oldpw: _Text | None = None,
        newpw: _Text | None = None,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> _Answer: ...
    def cancel(
        self,
        cancelid: int,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> int: ...
    def cancel_s(
        self,
        cancelid: int,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> _Answer: ...
    def result_ext(self, msgid: int = -1, all: int = 1, timeout: float = -1) -> _Answer: ...
    def fileno(self, /) -> int: ...
    def poll(self, /) -> tuple[int, str | int, list[_Entry]] | tuple[None, None, None]: ...
    def write_pending(self, /) -> bool: ...
    # poll() with the message's controls, its data as result_ext gives it.
    def poll_ext(
        self, /
    ) -> tuple[int, str | int, _Data, list[_Control]] | tuple[None, None, None, None]: ...
    def collect(
        self, msgid: int, timeout: float = -1, binary: Iterable[str] | None = None
    ) -> _Collected | None: ...
    def poll_batch(
        self, limit: int = 256, text: dict[int, Iterable[str]] | None = None
    ) -> list[_Polled]: ...
    def sasl_interactive_bind_s(
        self,
        mech: _Text,
        authcid: _Text | None = None,
        password: _Text | None = None,
        authzid: _Text | None = None,
        realm: _Text | None = None,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> None: ...
    def simple_bind_ext(
        self,
        who: _Text | None,
        passwd: _Text | None,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> int: ...
    def simple_bind_ext_s(
        self,
        who: _Text | None,
        passwd: _Text | None,
        serverctrls: _Controls | None = None,
        clientctrls: _Controls | None = None,
    ) -> _Answer: ...
    # with: unbinds on leaving the block (unless unbound already).
    def __enter__(self, /) -> LDAP: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...
    # A search's entries one at a time; leaving the loop early abandons it.
    def search_iter(
        self,
        base: _Text,
        scope: int,
        filter: _Text,
        attrlist: Sequence[_Text] | None = None,
        attrsonly: int = 0,
        serverctrls: _Controls | None = None,
        timeout: float = -1,
    ) -> SearchIterator: ...
    def paged_search(
        self,
        base: _Text,
        scope: int,
        filter: _Text,
        attrlist: Sequence[_Text] | None = None,
        attrsonly: int = 0,
        page_size: int = 1000,
        serverctrls: _Controls | None = None,
        timeout: float = -1,
    ) -> SearchIterator: ...

@final
class SearchIterator:
    # Made only by LDAP.search_iter().
    def __new__(cls, *args: object, **kwargs: object) -> NoReturn: ...
    def __iter__(self) -> SearchIterator: ...
    def __next__(self) -> _Entry | _Reference: ...
    def close(self, /) -> None: ...

# --- exceptions --------------------------------------------------------------
# An error with a result code carries a dict ("desc", and "matched" and
# "info" when the server sent them) as args[0]; one from the system carries
# (errno, text). Every class pickles (as a call of _exception).

class LDAPError(Exception): ...

error = LDAPError

class SUCCESS(LDAPError): ...
class OPERATIONS_ERROR(LDAPError): ...
class PROTOCOL_ERROR(LDAPError): ...
class TIMELIMIT_EXCEEDED(LDAPError): ...
class SIZELIMIT_EXCEEDED(LDAPError): ...
class COMPARE_FALSE(LDAPError): ...
class COMPARE_TRUE(LDAPError): ...
class STRONG_AUTH_NOT_SUPPORTED(LDAPError): ...
class STRONG_AUTH_REQUIRED(LDAPError): ...
class PARTIAL_RESULTS(LDAPError): ...
class REFERRAL(LDAPError): ...
class ADMINLIMIT_EXCEEDED(LDAPError): ...
class UNAVAILABLE_CRITICAL_EXTENSION(LDAPError): ...
class CONFIDENTIALITY_REQUIRED(LDAPError): ...
class SASL_BIND_IN_PROGRESS(LDAPError): ...
class NO_SUCH_ATTRIBUTE(LDAPError): ...
class UNDEFINED_TYPE(LDAPError): ...
class INAPPROPRIATE_MATCHING(LDAPError): ...
class CONSTRAINT_VIOLATION(LDAPError): ...
class TYPE_OR_VALUE_EXISTS(LDAPError): ...
class INVALID_SYNTAX(LDAPError): ...
class NO_SUCH_OBJECT(LDAPError): ...
class ALIAS_PROBLEM(LDAPError): ...
class INVALID_DN_SYNTAX(LDAPError): ...
class IS_LEAF(LDAPError): ...
class ALIAS_DEREF_PROBLEM(LDAPError): ...
class INAPPROPRIATE_AUTH(LDAPError): ...
class INVALID_CREDENTIALS(LDAPError): ...
class INSUFFICIENT_ACCESS(LDAPError): ...
class BUSY(LDAPError): ...
class UNAVAILABLE(LDAPError): ...
class UNWILLING_TO_PERFORM(LDAPError): ...
class LOOP_DETECT(LDAPError): ...
class NAMING_VIOLATION(LDAPError): ...
class OBJECT_CLASS_VIOLATION(LDAPError): ...
class NOT_ALLOWED_ON_NONLEAF(LDAPError): ...
class NOT_ALLOWED_ON_RDN(LDAPError): ...
class ALREADY_EXISTS(LDAPError): ...
class NO_OBJECT_CLASS_MODS(LDAPError): ...
class RESULTS_TOO_LARGE(LDAPError): ...
class AFFECTS_MULTIPLE_DSAS(LDAPError): ...
class OTHER(LDAPError): ...
class SERVER_DOWN(LDAPError): ...
class LOCAL_ERROR(LDAPError): ...
class ENCODING_ERROR(LDAPError): ...
class DECODING_ERROR(LDAPError): ...
class TIMEOUT(LDAPError): ...
class AUTH_UNKNOWN(LDAPError): ...
class FILTER_ERROR(LDAPError): ...
class USER_CANCELLED(LDAPError): ...
class PARAM_ERROR(LDAPError): ...
class NO_MEMORY(LDAPError): ...
class CANCELLED(LDAPError): ...
class NO_SUCH_OPERATION(LDAPError): ...
class TOO_LATE(LDAPError): ...
class CANNOT_CANCEL(LDAPError): ...
class ASSERTION_FAILED(LDAPError): ...
class PROXIED_AUTHORIZATION_DENIED(LDAPError): ...

# --- constants ---------------------------------------------------------------

# Protocol versions, limits and request tags.
PORT: Final = 389
VERSION1: Final = 1
VERSION2: Final = 2
VERSION: Final = 2
MAX_ATTR_LEN: Final = 100
TAG_MESSAGE: Final = 0x30
TAG_MSGID: Final = 0x02
REQ_BIND: Final = 0x60
REQ_UNBIND: Final = 0x42
REQ_SEARCH: Final = 0x63
REQ_MODIFY: Final = 0x66
REQ_ADD: Final = 0x68
REQ_DELETE: Final = 0x4A
REQ_MODRDN: Final = 0x6C
REQ_COMPARE: Final = 0x6E
REQ_ABANDON: Final = 0x50
REQ_UNBIND_30: Final = 0x62
REQ_DELETE_30: Final = 0x6A
REQ_ABANDON_30: Final = 0x70

# Result types: each is its own name, as result() reports it.
RES_BIND: Final = "RES_BIND"
RES_SEARCH_ENTRY: Final = "RES_SEARCH_ENTRY"
RES_SEARCH_RESULT: Final = "RES_SEARCH_RESULT"
RES_MODIFY: Final = "RES_MODIFY"
RES_ADD: Final = "RES_ADD"
RES_DELETE: Final = "RES_DELETE"
RES_MODRDN: Final = "RES_MODRDN"
RES_COMPARE: Final = "RES_COMPARE"
RES_ANY: Final = -1

# Authentication methods.
AUTH_NONE: Final = 0
AUTH_SIMPLE: Final = 0x80
AUTH_KRBV4: Final = 0xFF
AUTH_KRBV41: Final = 0x81
AUTH_KRBV42: Final = 0x82
AUTH_SIMPLE_30: Final = 0xA0
AUTH_KRBV41_30: Final = 0xA1
AUTH_KRBV42_30: Final = 0xA2

# Filter and substring tags.
FILTER_AND: Final = 0xA0
FILTER_OR: Final = 0xA1
FILTER_NOT: Final = 0xA2
FILTER_EQUALITY: Final = 0xA3
FILTER_SUBSTRINGS: Final = 0xA4
FILTER_GE: Final = 0xA5
FILTER_LE: Final = 0xA6
FILTER_PRESENT: Final = 0x87
FILTER_APPROX: Final = 0xA8
FILTER_PRESENT_30: Final = 0xA7
SUBSTRING_INITIAL: Final = 0x80
SUBSTRING_ANY: Final = 0x81
SUBSTRING_FINAL: Final = 0x82
SUBSTRING_INITIAL_30: Final = 0xA0
SUBSTRING_ANY_30: Final = 0xA1
SUBSTRING_FINAL_30: Final = 0xA2

# Search scopes and modification operations.
SCOPE_BASE: Final = 0
SCOPE_ONELEVEL: Final = 1
SCOPE_SUBTREE: Final = 2
MOD_ADD: Final = 0
MOD_DELETE: Final = 1
MOD_REPLACE: Final = 2
MOD_BVALUES: Final = 0x80

# Session values: limits, dereferencing and the option bits.
DEFAULT_REFHOPLIMIT: Final = 5
CACHE_BUCKETS: Final = 31
CACHE_OPT_CACHENOERRS: Final = 1
CACHE_OPT_CACHEALLERRS: Final = 2
FILT_MAXSIZ: Final = 1024
DEREF_NEVER: Final = 0
DEREF_SEARCHING: Final = 1
DEREF_FINDING: Final = 2
DEREF_ALWAYS: Final = 3
NO_LIMIT: Final = 0
OPT_REFERRALS: Final = 2
OPT_RESTART: Final = 4

# LDAP URL parse errors.
URL_ERR_NOTLDAP: Final = 1
URL_ERR_NODN: Final = 2
URL_ERR_BADSCOPE: Final = 3
URL_ERR_MEM: Final = 4

# TLS options and the levels of the server certificate check.
OPT_X_TLS_CACERTFILE: Final = 0x6002
OPT_X_TLS_CACERTDIR: Final = 0x6003
OPT_X_TLS_CERTFILE: Final = 0x6004
OPT_X_TLS_KEYFILE: Final = 0x6005
OPT_X_TLS_REQUIRE_CERT: Final = 0x6006
OPT_X_TLS_PACKAGE: Final = 0x6011
OPT_X_TLS_NEVER: Final = 0
OPT_X_TLS_HARD: Final = 1
OPT_X_TLS_DEMAND: Final = 2
OPT_X_TLS_ALLOW: Final = 3
OPT_X_TLS_TRY: Final = 4
OPT_NETWORK_TIMEOUT: Final = 0x5005
# SASL options (set_option/get_option).
OPT_X_SASL_SSF: Final = 0x6104
OPT_X_SASL_SECPROPS: Final = 0x6106
OPT_X_SASL_SSF_MIN: Final = 0x6107
OPT_X_SASL_SSF_MAX: Final = 0x6108
OPT_X_SASL_NOCANON: Final = 0x610B
OPT_X_SASL_USERNAME: Final = 0x610C
# DN formats and flags of str2dn and dn2str, and the flags of their AVAs.
DN_FORMAT_LDAP: Final = 0x0000
DN_FORMAT_LDAPV3: Final = 0x0010
DN_FORMAT_LDAPV2: Final = 0x0020
DN_FORMAT_DCE: Final = 0x0030
DN_FORMAT_UFN: Final = 0x0040
DN_FORMAT_AD_CANONICAL: Final = 0x0050
DN_PRETTY: Final = 0x0100
DN_P_NOLEADTRAILSPACES: Final = 0x1000
DN_P_NOSPACEAFTERRDN: Final = 0x2000
DN_PEDANTIC: Final = 0xF000
AVA_STRING: Final = 0x0001
AVA_BINARY: Final = 0x0002
AVA_NONPRINTABLE: Final = 0x0004

# The OIDs of the controls the codecs know, and of those without a value
# (ManageDsaIT, relax rules, subtree delete, show deleted, the password
# policy request).
CONTROL_PAGEDRESULTS: Final = "1.2.840.113556.1.4.319"
CONTROL_SORTREQUEST: Final = "1.2.840.113556.1.4.473"
CONTROL_SORTRESPONSE: Final = "1.2.840.113556.1.4.474"
CONTROL_VLVREQUEST: Final = "2.16.840.1.113730.3.4.9"
CONTROL_VLVRESPONSE: Final = "2.16.840.1.113730.3.4.10"
CONTROL_MANAGEDSAIT: Final = "2.16.840.1.113730.3.4.2"
CONTROL_PROXY_AUTHZ: Final = "2.16.840.1.113730.3.4.18"
CONTROL_ASSERT: Final = "1.3.6.1.1.12"
CONTROL_PRE_READ: Final = "1.3.6.1.1.13.1"
CONTROL_POST_READ: Final = "1.3.6.1.1.13.2"
CONTROL_PASSWORDPOLICYREQUEST: Final = "1.3.6.1.4.1.42.2.27.8.5.1"
CONTROL_PASSWORDPOLICYRESPONSE: Final = "1.3.6.1.4.1.42.2.27.8.5.1"
CONTROL_RELAX: Final = "1.3.6.1.4.1.4203.666.5.12"
CONTROL_X_TREE_DELETE: Final = "1.2.840.113556.1.4.805"
CONTROL_X_SHOW_DELETED: Final = "1.2.840.113556.1.4.417"
CONTROL_X_DIRSYNC: Final = "1.2.840.113556.1.4.841"
CONTROL_X_SD_FLAGS: Final = "1.2.840.113556.1.4.801"
