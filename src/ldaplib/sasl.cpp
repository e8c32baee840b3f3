// SASL binds through libldap's Cyrus SASL support, and the SASL options of
// a session (security properties, strength bounds, the negotiated strength).
#include <cstring>

#include "faults.h"
#include "session_impl.h"

#if __has_include(<sasl/sasl.h>)
#include <sasl/sasl.h>
#define LDAPLIB_HAVE_SASL_H 1
#endif

namespace ldaplib {

namespace {

// Cyrus SASL's prompt record and prompt numbers (sasl/sasl.h, unchanged
// since Cyrus SASL 2.0), declared here so that the build needs no SASL
// headers: libldap hands the prompts over as an array of these.
struct Prompt {
    unsigned long id;
    const char *challenge;
    const char *prompt;
    const char *defresult;
    const void *result;
    unsigned len;
};
constexpr unsigned long kListEnd = 0;
constexpr unsigned long kUser = 0x4001;      // authorization identity
constexpr unsigned long kAuthname = 0x4002;  // authentication identity
constexpr unsigned long kPass = 0x4004;
constexpr unsigned long kEchoPrompt = 0x4005;
constexpr unsigned long kNoEchoPrompt = 0x4006;
constexpr unsigned long kGetRealm = 0x4008;

#ifdef LDAPLIB_HAVE_SASL_H
static_assert(sizeof(Prompt) == sizeof(sasl_interact_t), "Cyrus SASL's prompt record");
static_assert(kListEnd == SASL_CB_LIST_END && kUser == SASL_CB_USER &&
                  kAuthname == SASL_CB_AUTHNAME && kPass == SASL_CB_PASS &&
                  kEchoPrompt == SASL_CB_ECHOPROMPT && kNoEchoPrompt == SASL_CB_NOECHOPROMPT &&
                  kGetRealm == SASL_CB_GETREALM,
              "Cyrus SASL's prompt numbers");
#endif

// libldap's prompt procedure: answers every prompt from the values given
// up front, a value not given with the prompt's default or the empty text.
// Runs inside ldap_sasl_interactive_bind, on the caller's thread; the
// answers point into values, which outlive the bind.
int answer_prompts(LDAP *, unsigned, void *defaults, void *prompts) noexcept {
    const auto *values = static_cast<const SaslValues *>(defaults);
    for (auto *p = static_cast<Prompt *>(prompts); p->id != kListEnd; ++p) {
        const char *answer = nullptr;
        switch (p->id) {
        case kUser:
            answer = values->authzid;
            break;
        case kAuthname:
            answer = values->authcid;
            break;
        case kPass:
            answer = values->password;
            break;
        case kGetRealm:
            answer = values->realm;
            break;
        case kEchoPrompt:
        case kNoEchoPrompt:
        default:
            break;
        }
        if (!answer) answer = p->defresult ? p->defresult : "";
        p->result = answer;
        p->len = static_cast<unsigned>(std::strlen(answer));
    }
    return LDAP_SUCCESS;
}

// The result code a bind response carries (libldap numbering).
int response_code(LDAP *ld, LDAPMessage *msg) {
    int code = LDAP_OTHER;
    ldap_parse_result(ld, msg, &code, nullptr, nullptr, nullptr, nullptr, 0);
    return code;
}

// Ends an exchange the server still waits in (its last answer was SASL bind
// in progress), which would refuse every other request, with an anonymous
// simple bind (RFC 4513 5.2.1): sent, and its answer dropped unread, so
// that nothing waits here. The connection is then anonymous, as after any
// failed bind. The error state is kept.
void abort_exchange(Session *s) noexcept {
    int code = LDAP_SUCCESS;
    char *info = nullptr;
    ldap_get_option(s->ld, LDAP_OPT_RESULT_CODE, &code);
    ldap_get_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &info);
    berval empty{0, const_cast<char *>("")};
    int msgid = -1;
    if (ldap_sasl_bind(s->ld, "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, &msgid) ==
        LDAP_SUCCESS)
        ldap_abandon_ext(s->ld, msgid, nullptr, nullptr);
    set_error_code(s->ld, code);
    if (info) {
        ldap_set_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, info);
        ldap_memfree(info);
    }
}

// Records a failure rc (libldap numbering) of the bind while keeping the
// diagnostic text libldap left for it (the SASL library's reason, or the
// server's); returns rc in classic numbering.
int bind_failure(Session *s, int rc) {
    if (rc == LDAP_SUCCESS) rc = LDAP_LOCAL_ERROR;
    char *info = nullptr;
    ldap_get_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &info);
    set_error_code(s->ld, rc);
    if (info) {
        ldap_set_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, info);
        ldap_memfree(info);
    }
    return to_classic(rc);
}

}  // namespace

int sasl_interactive_bind_s(Session *s, const char *mech, const SaslValues &values,
                            const RequestControls *c, const Waiter *w, const timeval *timeout) {
    if (int f = LDAPLIB_FAULT("sasl_interactive_bind_s")) {
        set_error(s, f);
        return f;
    }
    if (!mech || !*mech) {  // libldap would ask the server and pick one itself
        set_error(s, PARAM_ERROR);
        return PARAM_ERROR;
    }
    const Deadline deadline = Deadline::after(timeout);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return NO_MEMORY;
    // Texts libldap leaves from here on are this bind's.
    set_error(s, SUCCESS);
    LdapMessagePtr result;
    const char *rmech = nullptr;
    bool server_waits = false;  // the server's last answer: SASL bind in progress
    for (;;) {
        int msgid = -1;
        int rc = ldap_sasl_interactive_bind(
            s->ld, nullptr, mech, ctrls.server.get(), ctrls.client.get(), LDAP_SASL_QUIET,
            answer_prompts, const_cast<SaslValues *>(&values), result.get(), &rmech, &msgid);
        result.reset();
        if (rc == LDAP_SUCCESS) return SUCCESS;
        if (rc != LDAP_SASL_BIND_IN_PROGRESS) {
            // A step of the client's own failed while the server waits for it.
            if (server_waits) abort_exchange(s);
            return bind_failure(s, rc);
        }
        // The server's next challenge, waited for in slices.
        LDAPMessage *msg = nullptr;
        timeval tv;
        int type = wait(s, msgid, LDAP_MSG_ALL, deadline.left(&tv), &msg, w);
        if (type <= 0 || type == INTERRUPTED) {
            // The server may be in the middle of the exchange (or about to be).
            if (type == 0) ldap_abandon_ext(s->ld, msgid, nullptr, nullptr);
            abort_exchange(s);
            if (type == INTERRUPTED) return INTERRUPTED;
            if (type == 0) {
                set_error(s, TIMEOUT);
                return TIMEOUT;
            }
            int code = last_code(s);
            return code == SUCCESS ? client_failure(s, LDAP_LOCAL_ERROR) : code;
        }
        result.reset(msg);
        server_waits = response_code(s->ld, msg) == LDAP_SASL_BIND_IN_PROGRESS;
    }
}

int set_sasl_option(Session *s, int option, const char *text, long long number) noexcept {
    int rc = LDAP_OPT_ERROR;
    switch (option) {
    case SASL_SECPROPS:
        if (text) rc = ldap_set_option(s->ld, option, text);
        if (rc == LDAP_OPT_SUCCESS) {
            try {
                s->sasl_secprops = text;
            } catch (...) {  // out of memory: other servers get the defaults
                s->sasl_secprops.clear();
            }
        }
        break;
    case SASL_SSF_MIN:
    case SASL_SSF_MAX: {
        if (number < 0 || number > static_cast<long long>(INT32_MAX)) break;
        ber_len_t ssf = static_cast<ber_len_t>(number);
        rc = ldap_set_option(s->ld, option, &ssf);
        break;
    }
    case SASL_NOCANON:
        rc = ldap_set_option(s->ld, option, number ? LDAP_OPT_ON : LDAP_OPT_OFF);
        break;
    default:
        break;
    }
    if (rc != LDAP_OPT_SUCCESS) {
        set_error(s, PARAM_ERROR);
        return PARAM_ERROR;
    }
    return SUCCESS;
}

int get_sasl_int(Session *s, int option, long long *value) noexcept {
    *value = 0;
    int rc = LDAP_OPT_ERROR;
    switch (option) {
    case SASL_SSF:
    case SASL_SSF_MIN:
    case SASL_SSF_MAX: {
        ber_len_t ssf = 0;
        rc = ldap_get_option(s->ld, option, &ssf);
        // No SASL context yet (no SASL bind): no security layer.
        if (option == SASL_SSF && rc != LDAP_OPT_SUCCESS) rc = LDAP_OPT_SUCCESS;
        *value = static_cast<long long>(ssf);
        break;
    }
    case SASL_NOCANON: {
        int on = 0;
        rc = ldap_get_option(s->ld, option, &on);
        *value = on != 0;
        break;
    }
    default:
        break;
    }
    if (rc != LDAP_OPT_SUCCESS) {
        set_error(s, PARAM_ERROR);
        return PARAM_ERROR;
    }
    return SUCCESS;
}

int get_sasl_text(Session *s, int option, Text *value) noexcept {
    value->reset();
    if (option != SASL_USERNAME) {
        set_error(s, PARAM_ERROR);
        return PARAM_ERROR;
    }
    char *text = nullptr;
    // Without a SASL context (no SASL bind yet) there is no name to read.
    if (ldap_get_option(s->ld, option, &text) == LDAP_OPT_SUCCESS) value->reset(text);
    return SUCCESS;
}

}  // namespace ldaplib
