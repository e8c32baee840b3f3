// The module's only window onto OpenLDAP's libldap.
//
// Nothing here knows of Python, and nothing outside this folder includes
// <ldap.h>. Every function returns plain results: result codes, texts and
// arrays, each kind with its own release function.
//
// Result codes that leave this layer use the classic numbering: libldap's
// client-side codes -1 .. -10 come out as 81 .. 90 (SERVER_DOWN .. NO_MEMORY).
// libldap's other client codes (-11 and below) pass unchanged.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct timeval;

namespace ldaplib {

// Result codes the module tests for by number (constants.cpp checks each
// against ldap.h).
enum Code : int {
    SUCCESS = 0,
    OPERATIONS_ERROR = 1,
    PROTOCOL_ERROR = 2,
    COMPARE_FALSE = 5,
    COMPARE_TRUE = 6,
    REFERRAL = 10,
    CONFIDENTIALITY_REQUIRED = 13,
    INVALID_DN_SYNTAX = 34,
    SERVER_DOWN = 81,
    LOCAL_ERROR = 82,
    ENCODING_ERROR = 83,
    DECODING_ERROR = 84,
    TIMEOUT = 85,
    AUTH_UNKNOWN = 86,
    FILTER_ERROR = 87,
    PARAM_ERROR = 89,
    NO_MEMORY = 90,
};

// Not an LDAP code: a wait was stopped because the caller's check asked for it.
constexpr int INTERRUPTED = -100000;

struct Session;  // one libldap session and the values kept beside it
struct Message;  // a received message, or a chain of them (LDAPMessage)

// A counted byte string; the same layout as libldap's struct berval.
struct Value {
    unsigned long len;
    char *data;
};

// One modification; the same layout as libldap's LDAPMod. The module always
// sets MOD_BVALUES in op, so values is a null-terminated array.
struct Mod {
    int op;
    char *type;
    Value **values;
};
constexpr int MOD_BVALUES = 0x80;

// The simple bind method.
constexpr int AUTH_SIMPLE = 0x80;

// The message type of a search's final result.
constexpr int RES_SEARCH_ENTRY = 0x64;
constexpr int RES_SEARCH_RESULT = 0x65;

// --- Controls and what a response carries (controls.cpp) ------------------

// A request or response control (RFC 4511 4.1.11). A control without a value
// is not the same as one with an empty value.
struct Control {
    std::string oid;
    bool critical = false;
    bool has_value = false;
    std::string value;
};
using Controls = std::vector<Control>;

// The controls of one request: server controls go with it to the server
// (and to every server a referral sends it to), client controls to libldap.
struct RequestControls {
    Controls server;
    Controls client;
};

// The final result of a response, read by read_response().
struct Response {
    // What the final result answers; NONE for a chain without one (search
    // entries and references taken as they arrive).
    enum class Kind { NONE, SEARCH, COMPARE, EXTENDED, OTHER };
    Kind kind = Kind::NONE;
    int type = 0;  // RES_ADD, RES_SEARCH_RESULT, RES_EXTENDED, ...
    int msgid = -1;
    int code = 0;  // classic numbering
    Controls controls;
    std::vector<std::string> referrals;
    // An extended operation's response name and value; the password a
    // Password Modify request had the server generate is its value.
    bool has_name = false;
    std::string name;
    bool has_value = false;
    std::string value;
};

// --- Control values (codecs.cpp) -------------------------------------------
// Encoders and decoders of the values of the controls the module knows, made
// with libldap's control helpers and liblber. Each answers SUCCESS with its
// outputs filled, or a result code in the classic numbering: PARAM_ERROR
// for a request that cannot be encoded, FILTER_ERROR for an assertion filter
// libldap refuses, ENCODING_ERROR, NO_MEMORY, or DECODING_ERROR for a value
// that is not what the control's syntax says. Decoders read what servers send: any bytes are safe
// input.

// Simple paged results (RFC 2696): the page size asked for (0 ends a paged
// search) and the cookie of the previous page ("" for the first page).
int encode_paged(int size, const std::string &cookie, std::string *out) noexcept;
// The server's estimate of the result's size and the cookie for the next
// page ("" after the last page).
int decode_paged(const std::string &value, int *estimate, std::string *cookie) noexcept;

// Server-side sorting (RFC 2891).
struct SortKey {
    std::string attr;
    bool has_rule = false;  // an ordering rule other than the attribute's own
    std::string rule;
    bool reverse = false;
};
int encode_sort(const std::vector<SortKey> &keys, std::string *out) noexcept;
// The sort result code (an LDAP code: 0 when sorted) and the attribute that
// failed it, when the server names one.
int decode_sort(const std::string &value, int *result, bool *has_attr, std::string *attr) noexcept;

// Virtual list view request: before and after the target, which is the entry
// at offset of count (by_value false), or the first entry whose sort key is
// at least value (by_value true); context is the previous response's.
struct VlvRequest {
    int before = 0, after = 0;
    bool by_value = false;
    int offset = 0, count = 0;
    std::string value;
    bool has_context = false;
    std::string context;
};
int encode_vlv(const VlvRequest &request, std::string *out) noexcept;
struct VlvResponse {
    int target = 0, count = 0;
    int result = 0;  // an LDAP code
    bool has_context = false;
    std::string context;
};
int decode_vlv(const std::string &value, VlvResponse *out) noexcept;

// Assertion (RFC 4528) from a filter in its text form.
int encode_assertion(const char *filter, std::string *out) noexcept;

// Pre-read and post-read (RFC 4527): the request names the attributes; the
// response holds the entry as a search would return it.
int encode_read_attrs(const std::vector<std::string> &attrs, std::string *out) noexcept;
struct ReadEntry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
};
int decode_read_entry(const std::string &value, ReadEntry *out) noexcept;

// The password policy response (draft-behera-ldap-password-policy): each part
// is -1 when the server sent none; error_text is libldap's text of the error
// (null without an error).
struct PasswordPolicy {
    int expire = -1;  // seconds until the password expires
    int grace = -1;   // grace logins left
    int error = -1;
    const char *error_text = nullptr;
};
int decode_password_policy(const std::string &value, PasswordPolicy *out) noexcept;

// Active Directory's security-descriptor flags: SEQUENCE { INTEGER flags }.
int encode_sd_flags(unsigned flags, std::string *out) noexcept;
// DirSync, request and response: SEQUENCE { flags, max bytes, cookie }.
int encode_dirsync(unsigned flags, int max_bytes, const std::string &cookie,
                   std::string *out) noexcept;
int decode_dirsync(const std::string &value, unsigned *flags, int *max_bytes,
                   std::string *cookie) noexcept;

// The OIDs of the controls above, named as ldap.h names them without
// LDAP_; ends with a row whose name is null (constants.cpp).
struct NamedText {
    const char *name;
    const char *value;
};
extern const NamedText kControlOids[];
// The simple paged results control's OID, for searches the layer's callers page.
extern const char kPagedResultsOid[];

// --- The numbers the module publishes (constants.cpp) ----------------------
// Each table is in the order the module binds its names and ends with a row
// whose name is null. Values come from ldap.h wherever it defines the name
// (LDAP_<name>); the rest are the classic library's own numbers.

struct NamedInt {
    const char *name;
    int value;
};
extern const NamedInt kFirstConstants[];  // versions, limits and request tags
extern const NamedInt kResultTypes[];     // RES_BIND .. RES_COMPARE
// The LDAPv3 message types the classic table lacks (named by result_ext only).
extern const NamedInt kV3ResultTypes[];
extern const NamedInt kLastConstants[];  // RES_ANY, methods, filters, scopes, ...
extern const NamedInt kTlsConstants[];   // TLS options, check levels, network timeout
extern const NamedInt kSaslConstants[];  // SASL options
// The result codes that have an exception class of their own, in ascending
// order, in the classic numbering (libldap's client codes -1 .. -10 as
// 81 .. 90).
extern const NamedInt kResultCodes[];

// --- Releasing what the library hands out, one deleter per allocator -------

struct MemFree {  // ldap_memfree: texts from the library
    void operator()(char *p) const noexcept;
};
struct MsgFree {  // ldap_msgfree: a message chain
    void operator()(Message *m) const noexcept;
};
struct MemvFree {  // ldap_memvfree: a null-terminated array of texts
    void operator()(char **v) const noexcept;
};
using Text = std::unique_ptr<char, MemFree>;
using MessagePtr = std::unique_ptr<Message, MsgFree>;
using TextArray = std::unique_ptr<char *, MemvFree>;

// --- Waiting ---------------------------------------------------------------

// Waits are cut into short slices. Between slices the layer calls check(ctx);
// a non-zero answer stops the wait, the layer abandons the request it was
// waiting for, and the call returns INTERRUPTED.
struct Waiter {
    int (*check)(void *ctx);
    void *ctx;
};

// --- Module-level utilities (no session) -----------------------------------

// Text for a result code in the classic numbering; never null.
const char *err2string(int code) noexcept;

// The DN split into RDNs (values only when notypes is non-zero). Null when
// the DN cannot be parsed, with errno set (EINVAL, or ENOMEM).
TextArray explode_dn(const char *dn, int notypes) noexcept;

// The DN in user-friendly form. Null when the DN cannot be parsed, with
// errno set (EINVAL, or ENOMEM).
Text dn2ufn(const char *dn) noexcept;

// Non-zero when url looks like an ldap, ldaps or ldapi URL.
int is_ldap_url(const char *url) noexcept;

// --- DNs and filter values (dn.cpp) ---------------------------------------

// The DN text formats and the AVA flags of ldap_str2dn and ldap_dn2str,
// bound in the module as DN_* and AVA_* (checked against ldap.h).
extern const NamedInt kDnConstants[];
constexpr unsigned DN_FORMAT_LDAPV3 = 0x10;
constexpr unsigned AVA_STRING = 0x1;
constexpr unsigned AVA_BINARY = 0x2;
constexpr unsigned AVA_NONPRINTABLE = 0x4;

// One attribute type and value of an RDN, as ldap_str2dn gives it: the value
// unescaped (for a #hex value, the bytes the hex stands for), and its flags
// (AVA_STRING, AVA_BINARY for a #hex value, AVA_NONPRINTABLE when the value
// holds bytes that are not printable ASCII).
struct Ava {
    std::string attr;
    std::string value;
    unsigned flags = AVA_STRING;
};
using Rdn = std::vector<Ava>;  // the AVAs of one RDN, in the order written
using Dn = std::vector<Rdn>;   // the RDNs, the entry's own first

// Parses a DN text with ldap_str2dn and flags (a DN_FORMAT_* and DN_P_*
// bits). SUCCESS with *out filled; INVALID_DN_SYNTAX for text that does not
// parse, and in the LDAPv3 format for an attribute type with options (which
// libldap drops without a word: "cn;x=a" would read as "cn=a"); PARAM_ERROR
// for flags libldap refuses; NO_MEMORY.
int str2dn(const char *dn, unsigned flags, Dn *out) noexcept;

// Writes a DN with ldap_dn2str in the format that flags give. SUCCESS with
// *out filled; INVALID_DN_SYNTAX for an RDN without AVAs or an attribute type
// that is neither a name nor a numeric OID (libldap writes any bytes there);
// PARAM_ERROR for flags libldap refuses or AVA flags other than the three
// above; ENCODING_ERROR for a value the format cannot hold (the LDAPv3 format
// refuses a string value that is not UTF-8; the LDAPv2, DCE and AD canonical
// formats a string value with a NUL or that is not UTF-8, which libldap's
// writers for them would overrun or abort on); NO_MEMORY.
int dn2str(const Dn &dn, unsigned flags, std::string *out) noexcept;

// A filter assertion value with ldap_bv2escaped_filter_value: NUL, control
// characters, "(", ")", "*", "\\", DEL and every byte from 0x80 up as \XX.
// SUCCESS with *out filled, or NO_MEMORY.
int escape_filter_value(const char *value, std::size_t len, std::string *out) noexcept;

// --- Sessions --------------------------------------------------------------

// Opens a session and connects at once, speaking LDAPv3. host may hold
// several space-separated names, each optionally "name:port", tried in order;
// port 0 means 389. Returns null on failure with *err set to an errno value
// that describes the cause (never 0).
Session *open(const char *host, int port, int *err) noexcept;

// Ends the session's association and releases its connection. Returns 0, or
// -1 with the error state readable. The Session record itself stays until
// destroy(), so that the module's handle never dangles.
int unbind(Session *s) noexcept;

// Releases the Session record, unbinding first when unbind() was not called.
void destroy(Session *s) noexcept;

// True until unbind() succeeded, and false in a child made by fork() for a
// session inherited from the parent.
bool is_open(const Session *s) noexcept;

// The socket of the session's connection, for an event loop to watch for
// what the server sends: a descriptor the caller must neither read, write nor
// close, or -1 when there is none (unbound, or inherited across fork()), with
// the error state then set to SERVER_DOWN. A connection the server dropped
// keeps its descriptor (readable at end of file) until unbind(). The socket is non-blocking from
// the connect on, so result() with a zero timeout takes what has arrived
// (half a message, half a TLS record) and never waits for the rest.
int socket_fd(Session *s) noexcept;

// True while libldap holds back part of a request that the non-blocking
// socket would not take: the rest is written by a wait (result(), poll())
// that finds the socket writable, and a new request is refused as busy until
// then. Known from the first socket_fd() call on; false before it.
bool write_pending(const Session *s) noexcept;

// In a child made by fork(), every session and connection the layer made
// before the fork is cut off without a word to the server: its sockets
// become /dev/null in the child (the parent's connection goes on untouched),
// the session reads as unbound, and unbind() and destroy() leave its libldap
// handle alone. For s, in_child(ctx) is called then too: in the child, in
// the thread that forked, before fork() returns, so it may only store plain
// values. The hook is dropped by destroy().
void on_fork_child(Session *s, void (*in_child)(void *ctx), void *ctx) noexcept;

// The session's error state as the last call left it: result code (classic
// numbering), and the matched DN and diagnostic text (each null when absent).
// Texts are copies for the caller.
void error_state(Session *s, int *code, Text *matched, Text *info) noexcept;

// The referral URLs of the final result that set the error state (a
// REFERRAL's), as a copy for the caller; null when it had none.
TextArray error_referrals(Session *s) noexcept;

// Sets the session's error state to code (classic numbering), clearing the
// matched DN, the diagnostic text and the referral URLs.
void set_error(Session *s, int code) noexcept;

// --- Directory operations --------------------------------------------------
// Asynchronous forms return the message id, or -1 with the error state set.
// Synchronous forms return a result code (0 for success; compare_s answers
// COMPARE_TRUE or COMPARE_FALSE), with the error state set to it, or
// INTERRUPTED when the waiter stopped the wait (the request is abandoned).
// A null waiter waits without interruption.

int abandon(Session *s, int msgid) noexcept;  // 0, or -1
int bind(Session *s, const char *who, const char *cred, int method) noexcept;
int bind_s(Session *s, const char *who, const char *cred, int method, const Waiter *w);
int simple_bind(Session *s, const char *who, const char *passwd,
                const RequestControls *c = nullptr) noexcept;
int simple_bind_s(Session *s, const char *who, const char *passwd, const Waiter *w);
int add(Session *s, const char *dn, Mod **mods, const RequestControls *c = nullptr) noexcept;
int add_s(Session *s, const char *dn, Mod **mods, const Waiter *w);
int modify(Session *s, const char *dn, Mod **mods, const RequestControls *c = nullptr) noexcept;
int modify_s(Session *s, const char *dn, Mod **mods, const Waiter *w);
int modrdn2(Session *s, const char *dn, const char *newrdn, int delold) noexcept;
int modrdn2_s(Session *s, const char *dn, const char *newrdn, int delold, const Waiter *w);
int delete_(Session *s, const char *dn, const RequestControls *c = nullptr) noexcept;
int delete_s(Session *s, const char *dn, const Waiter *w);
int compare(Session *s, const char *dn, const char *attr, const Value *value,
            const RequestControls *c = nullptr) noexcept;
int compare_s(Session *s, const char *dn, const char *attr, const Value *value, const Waiter *w);

// Starts a search; attrs is null (all attributes) or a null-terminated array.
// sizelimit -1 sends the session's own. A search reference whose search fails
// (its server refuses the bind or the search, or is down) fails the whole
// search, unless keep_going is set: the reference then stays in the response,
// unfollowed, beside the entries found (there and behind it).
int search(Session *s, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
           const RequestControls *c = nullptr, int sizelimit = -1,
           bool keep_going = false) noexcept;

// ModifyDN (RFC 4511 4.9): a new RDN, and a new parent unless newsup is null.
int rename(Session *s, const char *dn, const char *newrdn, const char *newsup, int delold,
           const RequestControls *c = nullptr) noexcept;

// An extended operation (RFC 4511 4.12); value null sends none.
int extended(Session *s, const char *oid, const Value *value,
             const RequestControls *c = nullptr) noexcept;

// Password Modify (RFC 3062): each part may be null (user null: the bound
// identity; newpw null: the server generates one and answers it).
int passwd(Session *s, const Value *user, const Value *oldpw, const Value *newpw,
           const RequestControls *c = nullptr) noexcept;

// Cancel (RFC 3909) of the outstanding request msgid; the cancelled request
// answers CANCELLED, the cancel itself SUCCESS or why not.
int cancel(Session *s, int msgid, const RequestControls *c = nullptr) noexcept;

// Waits for the whole response to msgid: SUCCESS with it in *chain, whatever
// its result code (read it with read_response), or TIMEOUT (the request is
// abandoned), INTERRUPTED or another client failure with the error state set.
int wait_response(Session *s, int msgid, const timeval *timeout, MessagePtr *chain,
                  const Waiter *w);

// Reads the final result in chain into *out (type, message id, code, response
// controls, referral URLs, an extended response's name and value) and sets
// the session's error state from it. Answers out->code, or a client failure
// (DECODING_ERROR, NO_MEMORY) with the error state set; a chain without a
// final result answers SUCCESS with out->type 0. With passwd set (the response
// of passwd()), a generated password is read into out->value.
int read_response(Session *s, Message *chain, Response *out, bool passwd = false) noexcept;

// The URLs of each search reference in chain, in order, into *out: 0, or a
// client failure with the error state set.
int references(Session *s, Message *chain, std::vector<std::vector<std::string>> *out) noexcept;

// The message id and the type of the first message of chain.
int message_id(Message *chain) noexcept;
int message_type(Message *chain) noexcept;

// Searches and waits for the whole response. timeout null means no limit; a
// limit that runs out abandons the search and answers TIMEOUT. A search
// reference whose search fails stays in the response (see search(),
// keep_going). On success *chain holds the response (entries and final
// result); so it does when the final result reports a failure (a size or
// time limit), with the entries that arrived before it. On any other
// failure *chain is null.
int search_st(Session *s, const char *base, int scope, const char *filter, char **attrs,
              int attrsonly, const timeval *timeout, MessagePtr *chain, const Waiter *w);

// Search entries decoded into byte ranges, so that the objects a caller makes
// of them can be made in one pass without the library: DNs, attribute names
// and values point into the messages the batch holds, and stay valid until
// clear(). clear() keeps the arrays' memory for the next batch.
struct EntryBatch {
    struct Attribute {
        Value name;
        std::size_t first;  // its values are values[first, first + count)
        std::size_t count;
    };
    struct Entry {
        Value dn;
        std::size_t first;  // its attributes are attributes[first, first + count)
        std::size_t count;
    };
    // A search reference among them (noted by gather_entries only): its
    // URLs, and how many of the entries came before it.
    struct Reference {
        std::size_t position;
        std::vector<std::string> urls;
    };
    std::vector<Entry> entries;
    std::vector<Attribute> attributes;
    std::vector<Value> values;
    std::vector<MessagePtr> messages;
    std::vector<Reference> references;
    // Each value's kind as text, one per value, once classify_text() ran.
    std::vector<unsigned char> text;
    std::size_t bytes = 0;  // of the values
    void clear() noexcept;
};

// Decodes the search entries of chain (references and results are skipped)
// into *batch, appending, and keeps the chain there (whatever the outcome):
// SUCCESS, or a client failure (DECODING_ERROR, NO_MEMORY) with the error
// state set; the batch's entries are then incomplete.
int decode_entries(Session *s, MessagePtr chain, EntryBatch *batch) noexcept;

// What a value is as text (text.cpp): all ASCII, valid UTF-8 with other
// characters, or not UTF-8 at all (what a strict decoder refuses: overlong
// forms, surrogates, code points past U+10FFFF, stray or missing
// continuation bytes).
enum TextKind : unsigned char { TEXT_ASCII, TEXT_UTF8, TEXT_NONE };
TextKind text_kind(const char *data, std::size_t len) noexcept;

// Fills batch->text with the text_kind() of each of its values. Touches no
// session: meant to run without the interpreter lock, beside the decoding.
// False when the memory ran out (batch->text is then empty).
bool classify_text(EntryBatch *batch) noexcept;

// The monotonic clock in microseconds.
long long now_usec() noexcept;

// The moment a whole operation must be over by, on the now_usec() clock, or
// none. One is made where the caller's time limit enters the layer and is
// passed by value into every step (connects, binds, waits) of the operation;
// a caller that takes an operation in steps of its own keeps one too.
struct Deadline {
    long long at = 0;  // 0: no limit

    // timeout from now; null (or beyond a century) for no limit.
    static Deadline after(const timeval *timeout) noexcept;
    bool passed() const noexcept { return at != 0 && now_usec() >= at; }
    // What is left in *tv, or null for no limit (zero once passed).
    const timeval *left(timeval *tv) const noexcept;
};

// A search whose response is taken in parts as they arrive, so that the
// caller can convert entries while the rest are on their way and never holds
// the whole response at once. Destroying an unfinished reader abandons the
// search.
class SearchReader {
public:
    // timeout null means no limit; it runs from start().
    SearchReader(Session *s, const timeval *timeout) noexcept;
    ~SearchReader();
    SearchReader(const SearchReader &) = delete;
    SearchReader &operator=(const SearchReader &) = delete;

    // Sends the search: 0, or a result code with the error state set. A
    // search reference whose search fails stays in the response, unfollowed
    // (see search(), keep_going).
    int start(const char *base, int scope, const char *filter, char **attrs,
              int attrsonly) noexcept;
    // 0 with what has arrived in *part (done() is then true when it held the
    // final result, which reported success). Otherwise the search is over:
    // TIMEOUT when the limit ran out (the search is abandoned), the final
    // result's code (refused() is then true, and *part holds the final
    // result with the entries that came with it), another failure, or
    // INTERRUPTED; the error state is set.
    int next(MessagePtr *part, const Waiter *w);
    // As next(), then takes whatever else has arrived already (up to a bound)
    // without waiting, and decodes the entries of it all into *batch (cleared
    // first). Meant to run without the interpreter lock: the caller then
    // makes its objects from the batch in one pass. Answers as next(), or
    // the decoding failure; after any failure the search is over. The batch
    // is then empty, unless refused(): it holds the entries that arrived
    // with the final result.
    int next_batch(EntryBatch *batch, const Waiter *w);
    bool done() const noexcept { return done_; }
    // Whether the search ended with the server's final result reporting a
    // failure (a size or time limit, a referral) rather than the client's.
    bool refused() const noexcept { return refused_; }

private:
    int received(int type, Message *msg, MessagePtr *part) noexcept;
    Session *s_;
    Deadline deadline_;
    int msgid_ = -1;
    bool done_ = false;
    bool refused_ = false;
};

// Waits for a message, as ldap_result: returns the type of the message (of
// the final message, for a whole search response taken with all set), 0 when
// the time ran out, -1 on failure with the error state set, or INTERRUPTED.
// Timeout null waits without limit; a zero timeout polls.
int result(Session *s, int msgid, int all, const timeval *timeout, MessagePtr *msg,
           const Waiter *w);

// A step of a search taken in parts by its caller: waits for the next
// message of msgid as result() does (all 0), then takes what else has
// arrived already, without waiting, up to a bound or the final result, and
// decodes the entries of it all into *batch (cleared first), which keeps
// the messages, and notes its search references at their places among the
// entries; *final is then the message holding the final result, or null. Meant to run without the
// interpreter lock. Answers the number of messages taken, 0 when the time ran out with none,
// INTERRUPTED (the search is abandoned), or -1 with the error state set: the connection failed, a
// referral could not be followed, or an entry could not be decoded (the search is then abandoned
// and the batch empty). When a wait after the first message failed so (-1 or INTERRUPTED),
// *failed_after is that answer, the error state is set, and the messages taken before are in the
// batch: the caller hands them out before it reports the failure.
int gather_entries(Session *s, int msgid, const timeval *timeout, EntryBatch *batch,
                   Message **final, int *failed_after, const Waiter *w);

// Takes one message that has arrived for any request not claimed (see
// claim()), without waiting for the socket: answers its type (of the final message, when a followed
// referral gave a whole response) with *msg holding it and *msgid the id of
// the request it answers; 0 when nothing complete has arrived. -1 on
// failure with the error state set: with *msgid -1 the session failed (the
// connection is lost: no request will be answered), else the request
// *msgid failed (a referral could not be followed). Referrals are followed
// as result() follows them, which waits on the other server; INTERRUPTED
// when w stopped that.
int poll(Session *s, int *msgid, MessagePtr *msg, const Waiter *w);

// Marks msgid, a request whose messages one caller takes by its id in steps
// of its own (a search iterator), as that caller's: poll() and a wait for
// any request (RES_ANY) leave its messages to it, keeping those they come
// across for the caller's next wait for msgid. The mark goes once the final
// result has been given out or the request is abandoned (abandon(), a wait
// cut short). A wait for one request marks it so for as long as it waits.
void claim(Session *s, int msgid) noexcept;

// The result code carried by the final result message of msg, or 0 when msg
// holds no final result (a search entry or reference). Sets the session's
// error state from the message when it carries a code.
int result_code(Session *s, Message *msg) noexcept;

// --- Reading entries -------------------------------------------------------

Message *first_entry(Session *s, Message *chain) noexcept;
Message *next_entry(Session *s, Message *entry) noexcept;

// Walks one entry in a single pass. Names and values point into the message
// and stay valid while the message lives; values are valid until the next
// call of next().
class EntryReader {
public:
    EntryReader() = default;
    ~EntryReader();
    EntryReader(const EntryReader &) = delete;
    EntryReader &operator=(const EntryReader &) = delete;

    // Starts on entry; *dn gets its DN. False on failure, error state set.
    bool begin(Session *s, Message *entry, Value *dn) noexcept;
    // 1 with the next attribute's name and values (a null-terminated array,
    // its count in *count), 0 after the last, -1 on failure (error state set).
    int next(Value *name, const Value **values, std::size_t *count) noexcept;

private:
    void release() noexcept;
    Session *session_ = nullptr;
    Message *entry_ = nullptr;
    void *ber_ = nullptr;      // BerElement cursor
    Value *values_ = nullptr;  // the current attribute's value array
};

// --- Searches by URL and by user-friendly name (url.cpp, ufn.cpp) ---------
// Both answer like search_st: a result code with the error state set to it,
// or INTERRUPTED. A URL or name that cannot be used answers PARAM_ERROR with
// a diagnostic text that says why.

// The result chains of several searches, in order (one per base searched).
using ChainList = std::vector<MessagePtr>;

// Searches as the LDAP URL says (base, attributes, scope, filter); missing
// parts are the empty base, scope base and "(objectClass=*)". <...>, URL:...
// and <URL:...> are accepted. A URL that names no host, or the session's own
// server, searches over the session; another server is searched over a
// connection of its own, opened with the session's settings as a referral
// hop is, bound with the credentials of the session's rebind procedure
// (anonymous without one; CONFIDENTIALITY_REQUIRED when they would go over a
// plain connection from a secured session, see set_plain_referrals) and
// closed again; its error state is copied to s. timeout bounds the whole
// search (TIMEOUT); null means no limit. Diagnostic texts never repeat the
// URL's user part or extensions, which may hold a password.
int url_search_st(Session *s, const char *url, int attrsonly, const timeval *timeout,
                  MessagePtr *chain, const Waiter *w);

// Searches for the entries a user-friendly name (RFC 1781) names, such as
// "Babs Jensen, people, example", with the session's filter set and prefix.
// attrs and attrsonly apply to the entries of the name itself. On success
// *chains holds their chains, empty when nothing matched. The session's time
// limit, when set, bounds the whole search (TIMEOUT).
int ufn_search_s(Session *s, const char *name, char **attrs, int attrsonly, ChainList *chains,
                 const Waiter *w);

// Loads the session's filter set from a filter file in the classic format
// (see ufn_filters.conf, the built-in set). 0, or -1 with errno set: the
// file's own errno when it cannot be read, EINVAL when it is malformed; the
// filters in force stay then.
int ufn_setfilter(Session *s, const char *path) noexcept;

// Sets the DN below which short names are looked for first; "" removes it.
// 0, or -1 with errno ENOMEM.
int ufn_setprefix(Session *s, const char *prefix) noexcept;

// --- Session values and referral rebinding (values.cpp, referrals.cpp) -----

// The session values the module reads and writes by number.
enum class Field { LBEROPTIONS, DEREF, TIMELIMIT, SIZELIMIT, REFHOPLIMIT, OPTIONS };

// Bits of Field::OPTIONS. Bit 1 has no meaning and is only kept.
constexpr int OPT_REFERRALS = 2;
constexpr int OPT_RESTART = 4;

// Reads one value (LBEROPTIONS as a signed byte). 0 ok; -1 when the session
// was unbound, *value untouched.
int get_field(Session *s, Field f, int *value) noexcept;

// Stores one value; range checks are the caller's (LBEROPTIONS keeps the low
// byte). 0 ok; -1 when the session was unbound or libldap refused it.
int set_field(Session *s, Field f, int value) noexcept;

// The procedure that supplies credentials when the layer binds a connection
// of its own to another server (a referral hop, or a URL search elsewhere),
// in the classic shape with the server's URL added. Called with freeit 0 it
// is told url (scheme://host:port, or ldapi:// and the socket path), fills
// *who, *cred (texts it allocated) and *method, and answers a result code: 0
// lets the layer bind with them (a simple bind, or with method AUTH_SASL a
// SASL bind: *who is then the mechanism, *cred the password or null, and
// the procedure fills sasl's authcid, authzid and realm with texts it
// allocated, or leaves them null); INTERRUPTED ends the
// whole operation as a waiter's stop does (the procedure's caller has its
// reason); anything else declines: the server is not used. Each such call
// is followed by one with freeit non-zero, whatever it answered, which
// releases what the first put in place.
struct SaslValues;
constexpr int AUTH_SASL = 0xa3;
using RebindProc = int (*)(Session *s, const char *url, char **who, char **cred, int *method,
                           SaslValues *sasl, int freeit, void *params);

// Sets (or, with a null proc, clears) the session's procedure. Safe to call
// while another thread's operation on the session follows a referral; also
// on an unbound session, where it only records.
void set_rebind_proc(Session *s, RebindProc proc, void *params) noexcept;

// A session secured by TLS (ldaps://, or StartTLS) neither follows a
// referral to a server over a plain connection (ldap://, or an ldapi://
// socket) nor gives the rebind procedure's credentials to one, unless it is
// allowed here; off by default. Connections of the layer's own to other
// servers inherit the setting.
void set_plain_referrals(Session *s, bool allow) noexcept;
bool plain_referrals(const Session *s) noexcept;

// Referrals are followed by the layer, not by libldap (whose chasing never
// completes a request whose chased request is itself referred). While
// OPT_REFERRALS is set, a final result of code REFERRAL, and a search
// reference, are followed with the request repeated on a connection of its
// own to the server named, bound with the rebind procedure's credentials, or
// anonymously when there is none. A search URL without a scope part keeps the
// search's scope, but a one-level search's references are searched as base
// searches (RFC 4511 4.5.3). A chain of referrals ends within the hop
// limit (REFHOPLIMIT): beyond it the request fails with libldap's
// LDAP_REFERRAL_LIMIT_EXCEEDED (-17); a chain that comes back to a server and
// DN it already asked fails with LDAP_CLIENT_LOOP (-16). A referral that none
// of its URLs could be followed for (no connection, the procedure declined,
// the bind failed, a plain server behind a secured session) ends the request
// with the referral result itself. Each server is reached through a
// connection made with the session's settings, TLS settings included.
constexpr int REFERRAL_LIMIT_EXCEEDED = -17;
constexpr int CLIENT_LOOP = -16;

// --- Sessions from URIs, TLS, SASL EXTERNAL and WhoAmI (tls.cpp) -----------
//
// TLS settings belong to one session. The layer applies them to a TLS context
// of the session's own, made afresh from them each time the session is
// secured (at connect for an ldaps:// URI, and by start_tls_s), so they never
// reach another session or the process-wide defaults. Every session starts
// from libldap's configuration (ldap.conf, the user's ldaprc, LDAPTLS_*):
// its CA file and folder, client certificate and key, cipher suite, CRL file
// and protocol range; a session that names no CA, by configuration or
// setting, trusts the system's CA store as the TLS library finds it. The
// certificate check starts at TLS_DEMAND, the host name included, whatever
// the configuration says: only the session's own setting lowers it.

// libldap's client code for a connection it could not secure (no classic
// number: it passes unchanged).
constexpr int CONNECT_ERROR = -11;

// TLS options, by libldap's numbers (checked in constants.cpp, as are the
// other numbers of this header that ldap.h defines).
enum TlsOption : int {
    TLS_CACERTFILE = 0x6002,    // text: file of trusted CA certificates
    TLS_CACERTDIR = 0x6003,     // text: folder of trusted CA certificates
    TLS_CERTFILE = 0x6004,      // text: the client's certificate
    TLS_KEYFILE = 0x6005,       // text: the client's private key
    TLS_REQUIRE_CERT = 0x6006,  // int: the certificate check, a TlsCheck
    TLS_PACKAGE = 0x6011,       // text, read-only: the TLS library libldap uses
};

// Levels of the certificate check, by libldap's numbers.
enum TlsCheck : int { TLS_NEVER = 0, TLS_HARD = 1, TLS_DEMAND = 2, TLS_ALLOW = 3, TLS_TRY = 4 };

struct BvFree {  // ber_bvfree: a counted value the library allocated
    void operator()(Value *v) const noexcept;
};
using ValuePtr = std::unique_ptr<Value, BvFree>;

// A session for uris (one or more ldap://, ldaps:// or ldapi:// URIs,
// space-separated), not yet connected, speaking LDAPv3. Null on failure
// with *err set: EINVAL for URIs that do not parse or an ldapi:// path with
// a NUL (%00) in it, ENAMETOOLONG for an ldapi:// path longer than a socket
// address holds, ENOMEM.
Session *create(const char *uris, int *err) noexcept;

// Connects a created session at once, trying its URIs in order; an ldaps://
// URI is secured with the session's settings. Each attempt (TCP connect and
// TLS handshake) ends within the session's network timeout, else within 10 s,
// and never past deadline_usec (the layer's monotonic clock in microseconds,
// 0 for no deadline); a signal never fails it. While it waits, w's check runs
// between short slices (null: no check).
//
// Once an ldaps:// URI answered and TLS failed there (the certificate, the
// handshake), the walk goes on only to ldaps:// URIs: a plain ldap:// or
// ldapi:// URI after it is skipped unless plain_fallback is set.
//
// 0 ok. INTERRUPTED when the check stopped it. -1 on failure: *err is an
// errno value when nothing answered (ETIMEDOUT when nothing answered the TCP
// connect within the bound); it is 0 when a server answered but the
// connection could not be made, with the error state set (CONNECT_ERROR and
// the reason when TLS failed, TIMEOUT when the time ran out).
int connect(Session *s, int *err, const Waiter *w = nullptr, long long deadline_usec = 0,
            bool plain_fallback = false);

// The network timeout, libldap's option number: the bound of one attempt to
// make a connection (TCP connect and TLS handshake together).
constexpr int NETWORK_TIMEOUT = 0x5005;

// Sets the session's network timeout to usec (> 0), or with 0 back to what
// libldap's configuration gives (NETWORK_TIMEOUT in ldap.conf, or
// LDAPNETWORK_TIMEOUT), which every session starts from. SUCCESS, or
// LOCAL_ERROR with the error state set.
int set_network_timeout(Session *s, long long usec) noexcept;

// The bound of one connect attempt in microseconds: the session's network
// timeout, else 10 s.
long long network_timeout(Session *s) noexcept;

// True while the session's connection carries TLS.
bool tls_active(Session *s) noexcept;

// TLS settings. Texts: a null value clears; reads give a copy, null when
// unset. Each answers 0 or a result code with the error state set: a
// setting made once TLS is in place is refused (LOCAL_ERROR), an option of
// the wrong kind or a level outside TlsCheck is a PARAM_ERROR. The first CA
// file or folder set (or cleared) replaces both configured ones, and the
// first client certificate or key both of those: what the caller gives is
// never mixed with what the configuration named.
int set_tls_text(Session *s, int option, const char *value) noexcept;
int set_tls_int(Session *s, int option, int value) noexcept;
int get_tls_text(Session *s, int option, Text *value) noexcept;
int get_tls_int(Session *s, int option, int *value) noexcept;

// StartTLS on the session's plain connection, then the TLS handshake with
// a context made afresh from the session's settings, bounded as an attempt
// of connect() is and interruptible by w. Answers as the synchronous
// operations: the server's refusal, CONNECT_ERROR when TLS could not be set
// up or the handshake or certificate check failed, TIMEOUT when the
// handshake did not end in time, LOCAL_ERROR (nothing sent) when TLS is
// already in place, or INTERRUPTED.
int start_tls_s(Session *s, const Waiter *w);

// A SASL EXTERNAL bind: the identity is the one the connection carries (a
// TLS client certificate, the peer of an ldapi:// socket); authzid, when not
// null, asks to act as another ("dn:..." or "u:...").
int sasl_external_bind_s(Session *s, const char *authzid, const Waiter *w);

// The WhoAmI extended operation. On success *authzid holds the identity the
// server sees ("dn:...", "u:...", or empty for anonymous).
int whoami_s(Session *s, ValuePtr *authzid, const Waiter *w);

// --- SASL binds and the SASL options (sasl.cpp) ------------------------------

// What a SASL mechanism may ask for, given before the bind; null for a value
// not given (the mechanism then gets its default, or the empty text).
struct SaslValues {
    const char *authcid = nullptr;   // authentication identity
    const char *password = nullptr;  // the caller wipes it after the bind
    const char *authzid = nullptr;   // authorization identity ("dn:...", "u:...")
    const char *realm = nullptr;
};

// A SASL bind with mech through libldap's Cyrus SASL, every round trip the
// mechanism needs; the waits for the server's answers are sliced with w's
// check between them, the SASL library's own steps (for Kerberos, a request
// to the KDC) are not. Its prompts are answered from values, so that no
// caller code runs inside the bind. GSSAPI and GSS-SPNEGO take the Kerberos
// credentials of the process's environment (KRB5CCNAME, KRB5_CLIENT_KTNAME).
// On success a security layer the mechanism negotiated protects all that
// follows on the connection. Answers as the synchronous operations: the
// server's result, or the client's failure (AUTH_UNKNOWN for a mechanism the
// client lacks or that the security properties rule out, LOCAL_ERROR for a
// failed negotiation) with the SASL library's reason as the diagnostic text;
// PARAM_ERROR for an empty mech. timeout bounds the whole bind (TIMEOUT,
// and the server's side of the exchange is ended); null means no limit.
int sasl_interactive_bind_s(Session *s, const char *mech, const SaslValues &values,
                            const RequestControls *c, const Waiter *w,
                            const timeval *timeout = nullptr);

// SASL options, by libldap's numbers.
enum SaslOption : int {
    SASL_SSF = 0x6104,       // int, read-only: the strength of the layer in force
    SASL_SECPROPS = 0x6106,  // text, write-only: "noplain,noanonymous,minssf=56,..."
    SASL_SSF_MIN = 0x6107,   // int: the least strength a bind may settle for
    SASL_SSF_MAX = 0x6108,   // int: the most strength a bind may ask for
    SASL_NOCANON = 0x610b,   // int 0/1: the server's host name is used as given
    SASL_USERNAME = 0x610c,  // text, read-only: the name the bind authenticated
};

// The SASL options; each takes effect from the next SASL bind. A setting
// takes text (SECPROPS) or number (the others); reads of SSF and USERNAME
// before any SASL bind give 0 and null. SUCCESS, or PARAM_ERROR with the
// error state set for an option of another kind, a value out of range or
// security properties libldap does not parse.
int set_sasl_option(Session *s, int option, const char *text, long long number) noexcept;
int get_sasl_int(Session *s, int option, long long *value) noexcept;
int get_sasl_text(Session *s, int option, Text *value) noexcept;

}  // namespace ldaplib
