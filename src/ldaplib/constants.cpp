// The numbers the module publishes, taken from ldap.h's own macros wherever
// ldap.h defines the name, and the compile-time checks that tie the layer's
// hand-written numbers in ldaplib.h to ldap.h.
#include <ldap.h>

#include "ldaplib.h"

namespace ldaplib {

namespace {

// libldap's client codes -1 .. -10 under their classic numbers 81 .. 90.
// Instantiating it checks the pairing against ldap.h.
template <int Libldap, int Classic>
struct ClientCode {
    // Takes only codes -1 to -10, and ties each to its partner: LDAP_SERVER_DOWN is -1, so its
    // classic number must be 80 - (-1) = 81, and LDAP_NO_MEMORY, -10, must be 90. A mistyped
    // classic number stops the build instead of being published.
    static_assert(Libldap <= -1 && Libldap >= -10 && Classic == 80 - Libldap,
                  "a classic client code is 80 minus libldap's");
    // The classic number, not libldap's negative one. Naming this member is what instantiates the
    // template and runs the check above, so a pairing that is never read through value is never
    // checked.
    static constexpr int value = Classic;
};

// The long long parameter accepts ldap.h's macros whatever their type: plain ints, negative codes
// and the unsigned ber_tag_t tags all convert to it without loss.
constexpr NamedInt row(const char *name, long long value) {
    // Braces refuse an implicit narrowing of a long long to int, so the cast is spelled out. The
    // numbers listed below fit an int.
    return {name, static_cast<int>(value)};
}

}  // namespace

// The name as ldap.h spells it without LDAP_, and ldap.h's value.
#define LDAP_NAMED(name) row(#name, LDAP_##name)
// A client code: libldap's LDAP_<name>, published under its classic number.
#define CLIENT_CODE(name, classic) row(#name, ClientCode<LDAP_##name, classic>::value)
// A number of the classic library that ldap.h lacks, or gives another
// meaning: it is typed here, once.
#define CLASSIC(name, value) row(#name, value)

// The row with the null name ends the table, as in the tables that follow. A loop must test the
// name and not the number, because 0 is a real value in some of them (SUCCESS, SCOPE_BASE). A
// const array at namespace scope is local to its file unless an extern declaration comes first, so
// a new table needs one to be seen elsewhere.
const NamedInt kFirstConstants[] = {
    LDAP_NAMED(PORT),
    LDAP_NAMED(VERSION1),
    LDAP_NAMED(VERSION2),
    LDAP_NAMED(VERSION),
    CLASSIC(MAX_ATTR_LEN, 100),
    LDAP_NAMED(TAG_MESSAGE),
    LDAP_NAMED(TAG_MSGID),
    LDAP_NAMED(REQ_BIND),
    LDAP_NAMED(REQ_UNBIND),
    LDAP_NAMED(REQ_SEARCH),
    LDAP_NAMED(REQ_MODIFY),
    LDAP_NAMED(REQ_ADD),
    LDAP_NAMED(REQ_DELETE),
    LDAP_NAMED(REQ_MODRDN),
    LDAP_NAMED(REQ_COMPARE),
    LDAP_NAMED(REQ_ABANDON),
    // The tags of the LDAP 3.0 drafts.
    CLASSIC(REQ_UNBIND_30, 0x62),
    CLASSIC(REQ_DELETE_30, 0x6a),
    CLASSIC(REQ_ABANDON_30, 0x70),
    {nullptr, 0},
};

// These are the numbers ldap_msgtype returns, so the type that read_response stores can be looked
// up here by value. RES_ANY is kept out, in kLastConstants: it is a wildcard for waiting on
// results, not a type that a message carries.
const NamedInt kResultTypes[] = {
    LDAP_NAMED(RES_BIND),   LDAP_NAMED(RES_SEARCH_ENTRY), LDAP_NAMED(RES_SEARCH_RESULT),
    LDAP_NAMED(RES_MODIFY), LDAP_NAMED(RES_ADD),          LDAP_NAMED(RES_DELETE),
    LDAP_NAMED(RES_MODRDN), LDAP_NAMED(RES_COMPARE),      {nullptr, 0},
};

// Message types that came with LDAPv3. RES_EXTENDED is the one whose name and value read_response
// goes on to read, and RES_SEARCH_REFERENCE marks the messages that references() walks.
const NamedInt kV3ResultTypes[] = {
    LDAP_NAMED(RES_SEARCH_REFERENCE),
    LDAP_NAMED(RES_EXTENDED),
    LDAP_NAMED(RES_INTERMEDIATE),
    {nullptr, 0},
};

// Names are unique here but numbers are not: AUTH_SIMPLE_30 and SUBSTRING_INITIAL_30 are both
// 0xa0, so a number cannot be turned back into one name. The choice of macro matters too.
// LDAP_NAMED on OPT_REFERRALS or on a URL_ERR_ name would still compile, but would publish
// ldap.h's different number.
const NamedInt kLastConstants[] = {
    LDAP_NAMED(RES_ANY),
    LDAP_NAMED(AUTH_NONE),
    LDAP_NAMED(AUTH_SIMPLE),
    LDAP_NAMED(AUTH_KRBV4),
    LDAP_NAMED(AUTH_KRBV41),
    LDAP_NAMED(AUTH_KRBV42),
    // The tags of the LDAP 3.0 drafts.
    CLASSIC(AUTH_SIMPLE_30, 0xa0),
    CLASSIC(AUTH_KRBV41_30, 0xa1),
    CLASSIC(AUTH_KRBV42_30, 0xa2),
    LDAP_NAMED(FILTER_AND),
    LDAP_NAMED(FILTER_OR),
    LDAP_NAMED(FILTER_NOT),
    LDAP_NAMED(FILTER_EQUALITY),
    LDAP_NAMED(FILTER_SUBSTRINGS),
    LDAP_NAMED(FILTER_GE),
    LDAP_NAMED(FILTER_LE),
    LDAP_NAMED(FILTER_PRESENT),
    LDAP_NAMED(FILTER_APPROX),
    CLASSIC(FILTER_PRESENT_30, 0xa7),
    LDAP_NAMED(SUBSTRING_INITIAL),
    LDAP_NAMED(SUBSTRING_ANY),
    LDAP_NAMED(SUBSTRING_FINAL),
    CLASSIC(SUBSTRING_INITIAL_30, 0xa0),
    CLASSIC(SUBSTRING_ANY_30, 0xa1),
    CLASSIC(SUBSTRING_FINAL_30, 0xa2),
    LDAP_NAMED(SCOPE_BASE),
    LDAP_NAMED(SCOPE_ONELEVEL),
    LDAP_NAMED(SCOPE_SUBTREE),
    LDAP_NAMED(MOD_ADD),
    LDAP_NAMED(MOD_DELETE),
    LDAP_NAMED(MOD_REPLACE),
    LDAP_NAMED(MOD_BVALUES),
    // libldap's own hop limit, which no option reads.
    CLASSIC(DEFAULT_REFHOPLIMIT, 5),
    // The classic library's cache and filter-buffer sizes; nothing uses them.
    CLASSIC(CACHE_BUCKETS, 31),
    CLASSIC(CACHE_OPT_CACHENOERRS, 1),
    CLASSIC(CACHE_OPT_CACHEALLERRS, 2),
    CLASSIC(FILT_MAXSIZ, 1024),
    LDAP_NAMED(DEREF_NEVER),
    LDAP_NAMED(DEREF_SEARCHING),
    LDAP_NAMED(DEREF_FINDING),
    LDAP_NAMED(DEREF_ALWAYS),
    LDAP_NAMED(NO_LIMIT),
    // Bits of the session's options value, not libldap's option numbers.
    {"OPT_REFERRALS", OPT_REFERRALS},
    {"OPT_RESTART", OPT_RESTART},
    // The classic library's URL error numbers; ldap.h numbers its own
    // differently.
    CLASSIC(URL_ERR_NOTLDAP, 1),
    CLASSIC(URL_ERR_NODN, 2),
    CLASSIC(URL_ERR_BADSCOPE, 3),
    CLASSIC(URL_ERR_MEM, 4),
    {nullptr, 0},
};

// Option numbers and option values share this list: OPT_X_TLS_REQUIRE_CERT is an option, while
// OPT_X_TLS_DEMAND is a level to set it to. Each row has a counterpart in ldaplib.h, compared with
// ldap.h by the assertions further down.
const NamedInt kTlsConstants[] = {
    // options
    LDAP_NAMED(OPT_X_TLS_CACERTFILE),
    LDAP_NAMED(OPT_X_TLS_CACERTDIR),
    LDAP_NAMED(OPT_X_TLS_CERTFILE),
    LDAP_NAMED(OPT_X_TLS_KEYFILE),
    LDAP_NAMED(OPT_X_TLS_REQUIRE_CERT),
    LDAP_NAMED(OPT_X_TLS_PACKAGE),
    // levels of the certificate check
    LDAP_NAMED(OPT_X_TLS_NEVER),
    LDAP_NAMED(OPT_X_TLS_HARD),
    LDAP_NAMED(OPT_X_TLS_DEMAND),
    LDAP_NAMED(OPT_X_TLS_ALLOW),
    LDAP_NAMED(OPT_X_TLS_TRY),
    // the bound of a connect, set with the TLS options
    LDAP_NAMED(OPT_NETWORK_TIMEOUT),
    {nullptr, 0},
};

// Each of these six options also has a SASL_ name in ldaplib.h, and the assertion on the SASL
// options below holds the two sets together. An option added to both places needs a term there.
const NamedInt kSaslConstants[] = {
    LDAP_NAMED(OPT_X_SASL_SSF),
    LDAP_NAMED(OPT_X_SASL_SECPROPS),
    LDAP_NAMED(OPT_X_SASL_SSF_MIN),
    LDAP_NAMED(OPT_X_SASL_SSF_MAX),
    LDAP_NAMED(OPT_X_SASL_NOCANON),
    LDAP_NAMED(OPT_X_SASL_USERNAME),
    {nullptr, 0},
};

// Server codes appear as the protocol numbers them, but the ten client codes are renumbered to
// match what to_classic hands back. LDAP_TIMEOUT, for example, is -5 in ldap.h and 85 here;
// listing it with LDAP_NAMED would publish -5, which callers comparing with a returned code would
// not match.
const NamedInt kResultCodes[] = {
    LDAP_NAMED(SUCCESS),
    LDAP_NAMED(OPERATIONS_ERROR),
    LDAP_NAMED(PROTOCOL_ERROR),
    LDAP_NAMED(TIMELIMIT_EXCEEDED),
    LDAP_NAMED(SIZELIMIT_EXCEEDED),
    LDAP_NAMED(COMPARE_FALSE),
    LDAP_NAMED(COMPARE_TRUE),
    LDAP_NAMED(STRONG_AUTH_NOT_SUPPORTED),
    LDAP_NAMED(STRONG_AUTH_REQUIRED),
    LDAP_NAMED(PARTIAL_RESULTS),
    LDAP_NAMED(REFERRAL),
    LDAP_NAMED(ADMINLIMIT_EXCEEDED),
    LDAP_NAMED(UNAVAILABLE_CRITICAL_EXTENSION),
    LDAP_NAMED(CONFIDENTIALITY_REQUIRED),
    LDAP_NAMED(SASL_BIND_IN_PROGRESS),
    LDAP_NAMED(NO_SUCH_ATTRIBUTE),
    LDAP_NAMED(UNDEFINED_TYPE),
    LDAP_NAMED(INAPPROPRIATE_MATCHING),
    LDAP_NAMED(CONSTRAINT_VIOLATION),
    LDAP_NAMED(TYPE_OR_VALUE_EXISTS),
    LDAP_NAMED(INVALID_SYNTAX),
    LDAP_NAMED(NO_SUCH_OBJECT),
    LDAP_NAMED(ALIAS_PROBLEM),
    LDAP_NAMED(INVALID_DN_SYNTAX),
    LDAP_NAMED(IS_LEAF),
    LDAP_NAMED(ALIAS_DEREF_PROBLEM),
    LDAP_NAMED(INAPPROPRIATE_AUTH),
    LDAP_NAMED(INVALID_CREDENTIALS),
    LDAP_NAMED(INSUFFICIENT_ACCESS),
    LDAP_NAMED(BUSY),
    LDAP_NAMED(UNAVAILABLE),
    LDAP_NAMED(UNWILLING_TO_PERFORM),
    LDAP_NAMED(LOOP_DETECT),
    LDAP_NAMED(NAMING_VIOLATION),
    LDAP_NAMED(OBJECT_CLASS_VIOLATION),
    LDAP_NAMED(NOT_ALLOWED_ON_NONLEAF),
    LDAP_NAMED(NOT_ALLOWED_ON_RDN),
    LDAP_NAMED(ALREADY_EXISTS),
    LDAP_NAMED(NO_OBJECT_CLASS_MODS),
    LDAP_NAMED(RESULTS_TOO_LARGE),
    LDAP_NAMED(AFFECTS_MULTIPLE_DSAS),
    LDAP_NAMED(OTHER),
    CLIENT_CODE(SERVER_DOWN, 81),
    CLIENT_CODE(LOCAL_ERROR, 82),
    CLIENT_CODE(ENCODING_ERROR, 83),
    CLIENT_CODE(DECODING_ERROR, 84),
    CLIENT_CODE(TIMEOUT, 85),
    CLIENT_CODE(AUTH_UNKNOWN, 86),
    CLIENT_CODE(FILTER_ERROR, 87),
    CLIENT_CODE(USER_CANCELLED, 88),
    CLIENT_CODE(PARAM_ERROR, 89),
    CLIENT_CODE(NO_MEMORY, 90),
    // Cancel (RFC 3909), assertion (RFC 4528) and proxied authorization
    // (RFC 4370), above the classic client codes.
    LDAP_NAMED(CANCELLED),
    LDAP_NAMED(NO_SUCH_OPERATION),
    LDAP_NAMED(TOO_LATE),
    LDAP_NAMED(CANNOT_CANCEL),
    LDAP_NAMED(ASSERTION_FAILED),
    LDAP_NAMED(PROXIED_AUTHORIZATION_DENIED),
    {nullptr, 0},
};

#undef LDAP_NAMED
#undef CLIENT_CODE
#undef CLASSIC

// The layer's own names for ldap.h's numbers (ldaplib.h stays free of ldap.h).
static_assert(SUCCESS == LDAP_SUCCESS && OPERATIONS_ERROR == LDAP_OPERATIONS_ERROR &&
                  PROTOCOL_ERROR == LDAP_PROTOCOL_ERROR && COMPARE_FALSE == LDAP_COMPARE_FALSE &&
                  COMPARE_TRUE == LDAP_COMPARE_TRUE && REFERRAL == LDAP_REFERRAL &&
                  CONFIDENTIALITY_REQUIRED == LDAP_CONFIDENTIALITY_REQUIRED,
              "server result codes");
// Going through ClientCode checks two things at once: that the layer's number is the classic one,
// and that the classic one pairs with ldap.h. A direct TIMEOUT == LDAP_TIMEOUT would compare 85
// with -5 and fail.
static_assert(SERVER_DOWN == ClientCode<LDAP_SERVER_DOWN, 81>::value &&
                  LOCAL_ERROR == ClientCode<LDAP_LOCAL_ERROR, 82>::value &&
                  TIMEOUT == ClientCode<LDAP_TIMEOUT, 85>::value &&
                  AUTH_UNKNOWN == ClientCode<LDAP_AUTH_UNKNOWN, 86>::value &&
                  PARAM_ERROR == ClientCode<LDAP_PARAM_ERROR, 89>::value &&
                  NO_MEMORY == ClientCode<LDAP_NO_MEMORY, 90>::value,
              "client result codes, classic numbering");
// The same double check for the codes the codecs use: LDAP_FILTER_ERROR is -7, and 80 - (-7) gives
// 87.
static_assert(ENCODING_ERROR == ClientCode<LDAP_ENCODING_ERROR, 83>::value &&
                  DECODING_ERROR == ClientCode<LDAP_DECODING_ERROR, 84>::value &&
                  FILTER_ERROR == ClientCode<LDAP_FILTER_ERROR, 87>::value,
              "the codecs' client result codes, classic numbering");
// These keep libldap's negative numbers, so they are compared directly. ClientCode would refuse
// them: LDAP_CONNECT_ERROR is -11, outside its range of -1 to -10.
static_assert(CONNECT_ERROR == LDAP_CONNECT_ERROR && CLIENT_LOOP == LDAP_CLIENT_LOOP &&
                  REFERRAL_LIMIT_EXCEEDED == LDAP_REFERRAL_LIMIT_EXCEEDED,
              "client codes without a classic number");
// ldap.h gives the bind methods the unsigned type ber_tag_t; the cast makes this a comparison of
// two ints rather than of mixed signedness.
static_assert(MOD_BVALUES == LDAP_MOD_BVALUES && AUTH_SIMPLE == static_cast<int>(LDAP_AUTH_SIMPLE),
              "modification flag and bind method");
static_assert(AUTH_SASL == static_cast<int>(LDAP_AUTH_SASL), "the SASL bind method");
static_assert(RES_SEARCH_RESULT == LDAP_RES_SEARCH_RESULT, "a search's final result");
// ldaplib.h cannot check itself, since it does not include ldap.h. A number that drifted would
// silently select some other option, so the build stops here instead.
static_assert(TLS_CACERTFILE == LDAP_OPT_X_TLS_CACERTFILE &&
                  TLS_CACERTDIR == LDAP_OPT_X_TLS_CACERTDIR &&
                  TLS_CERTFILE == LDAP_OPT_X_TLS_CERTFILE &&
                  TLS_KEYFILE == LDAP_OPT_X_TLS_KEYFILE &&
                  TLS_REQUIRE_CERT == LDAP_OPT_X_TLS_REQUIRE_CERT &&
                  TLS_PACKAGE == LDAP_OPT_X_TLS_PACKAGE,
              "TLS options");
// Kept apart from the TLS options because it is a general libldap option, although kTlsConstants
// publishes it with them.
static_assert(NETWORK_TIMEOUT == LDAP_OPT_NETWORK_TIMEOUT, "the network timeout option");
static_assert(SASL_SSF == LDAP_OPT_X_SASL_SSF && SASL_SECPROPS == LDAP_OPT_X_SASL_SECPROPS &&
                  SASL_SSF_MIN == LDAP_OPT_X_SASL_SSF_MIN &&
                  SASL_SSF_MAX == LDAP_OPT_X_SASL_SSF_MAX &&
                  SASL_NOCANON == LDAP_OPT_X_SASL_NOCANON &&
                  SASL_USERNAME == LDAP_OPT_X_SASL_USERNAME,
              "the SASL options");
// These are values for TLS_REQUIRE_CERT, not options. A mix-up between two of them would change
// how strictly a server's certificate is checked.
static_assert(TLS_NEVER == LDAP_OPT_X_TLS_NEVER && TLS_HARD == LDAP_OPT_X_TLS_HARD &&
                  TLS_DEMAND == LDAP_OPT_X_TLS_DEMAND && TLS_ALLOW == LDAP_OPT_X_TLS_ALLOW &&
                  TLS_TRY == LDAP_OPT_X_TLS_TRY,
              "TLS certificate check levels");

// The OIDs of the controls codecs.cpp knows, and of those without a value.
#define LDAP_OID(name) \
    NamedText { #name, LDAP_##name }
// LDAP_OID drops only the LDAP_ prefix, so LDAP_OID(CONTROL_ASSERT) becomes the pair
// "CONTROL_ASSERT" and LDAP_CONTROL_ASSERT. A name that ldap.h does not define fails to compile,
// which is why the security-descriptor row is written out by hand. Both texts are string literals,
// so nobody frees them, and a pair of nulls ends the table.
const NamedText kControlOids[] = {
    LDAP_OID(CONTROL_PAGEDRESULTS),
    LDAP_OID(CONTROL_SORTREQUEST),
    LDAP_OID(CONTROL_SORTRESPONSE),
    LDAP_OID(CONTROL_VLVREQUEST),
    LDAP_OID(CONTROL_VLVRESPONSE),
    LDAP_OID(CONTROL_MANAGEDSAIT),
    LDAP_OID(CONTROL_PROXY_AUTHZ),
    LDAP_OID(CONTROL_ASSERT),
    LDAP_OID(CONTROL_PRE_READ),
    LDAP_OID(CONTROL_POST_READ),
    LDAP_OID(CONTROL_PASSWORDPOLICYREQUEST),
    LDAP_OID(CONTROL_PASSWORDPOLICYRESPONSE),
    LDAP_OID(CONTROL_RELAX),
    LDAP_OID(CONTROL_X_TREE_DELETE),
    LDAP_OID(CONTROL_X_SHOW_DELETED),
    LDAP_OID(CONTROL_X_DIRSYNC),
    // Active Directory's security-descriptor flags, which ldap.h lacks.
    NamedText{"CONTROL_X_SD_FLAGS", "1.2.840.113556.1.4.801"},
    {nullptr, nullptr},
};

// The same text as the CONTROL_PAGEDRESULTS row, as a named array so that code without ldap.h can
// use this OID without searching the table. Its sizeof counts the closing NUL.
const char kPagedResultsOid[] = LDAP_CONTROL_PAGEDRESULTS;

}  // namespace ldaplib
