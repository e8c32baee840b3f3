/* The floor: one subtree search of every entry, as fast as libldap allows.
 *
 *   floor [--paged SIZE] URI BASE [BINDDN PASSWORD]
 *                                      -> "entries N ... seconds T cpu C hwm KIB"
 *   floor --info                       -> libldap's vendor name and version
 *
 * With --paged the search is asked for page by page with the simple paged
 * results control, SIZE entries a page, each page when the one before has
 * ended: what paging costs the server and the network, without a binding.
 *
 * Entries are taken one at a time as they arrive (LDAP_MSG_ONE) and walked
 * once with ldap_get_dn_ber and ldap_get_attribute_ber; every DN, attribute
 * name and value is touched (lengths and one byte each go into a checksum)
 * and freed before the next entry is read.  The time covers the search alone,
 * from sending it to its final result (cpu: this process's CPU time over the
 * same span); hwm is the process's peak resident
 * size (VmHWM, which unlike ru_maxrss does not count the parent's memory
 * before exec).
 */
#include <lber.h>
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double clock_seconds(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The process's peak resident size in KiB, or -1. */
static long peak_rss(void) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

static void die(LDAP *ld, const char *what, int rc) {
    fprintf(stderr, "floor: %s: %s (%d)\n", what, ldap_err2string(rc), rc);
    if (ld) ldap_unbind_ext(ld, NULL, NULL);
    exit(1);
}

static int info(void) {
    LDAPAPIInfo api;
    memset(&api, 0, sizeof api);
    api.ldapai_info_version = LDAP_API_INFO_VERSION;
    if (ldap_get_option(NULL, LDAP_OPT_API_INFO, &api) != LDAP_OPT_SUCCESS) {
        fprintf(stderr, "floor: LDAP_OPT_API_INFO failed\n");
        return 1;
    }
    int v = api.ldapai_vendor_version;  /* e.g. 20513 for 2.5.13 */
    printf("%s %d.%d.%d (API %d, protocol %d)\n", api.ldapai_vendor_name, v / 10000,
           v / 100 % 100, v % 100, api.ldapai_api_version, api.ldapai_protocol_version);
    ldap_memfree(api.ldapai_vendor_name);
    if (api.ldapai_extensions) {
        for (char **e = api.ldapai_extensions; *e; e++) ldap_memfree(*e);
        ldap_memfree(api.ldapai_extensions);
    }
    return 0;
}

/* The cookie of the next page from a page's final result, into *cookie
 * (freed by the caller; empty after the last page). */
static void next_cookie(LDAP *ld, LDAPControl **ctrls, struct berval *cookie) {
    LDAPControl *page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ctrls, NULL);
    ber_int_t estimate = 0;
    cookie->bv_len = 0;
    cookie->bv_val = NULL;
    if (page) {
        int rc = ldap_parse_pageresponse_control(ld, page, &estimate, cookie);
        if (rc != LDAP_SUCCESS) die(ld, "ldap_parse_pageresponse_control", rc);
    }
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--info") == 0) return info();
    int page_size = 0;
    if (argc > 2 && strcmp(argv[1], "--paged") == 0) {
        page_size = atoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if ((argc != 3 && argc != 5) || page_size < 0) {
        fprintf(stderr, "usage: floor [--paged SIZE] URI BASE [BINDDN PASSWORD] | floor --info\n");
        return 2;
    }
    const char *uri = argv[1], *base = argv[2];

    LDAP *ld = NULL;
    int rc = ldap_initialize(&ld, uri);
    if (rc != LDAP_SUCCESS) die(NULL, "ldap_initialize", rc);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (argc == 5) {
        struct berval cred = {strlen(argv[4]), argv[4]};
        rc = ldap_sasl_bind_s(ld, argv[3], LDAP_SASL_SIMPLE, &cred, NULL, NULL, NULL);
        if (rc != LDAP_SUCCESS) die(ld, "bind", rc);
    }

    double start = clock_seconds(CLOCK_MONOTONIC);
    double start_cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    unsigned long long entries = 0, attrs = 0, values = 0, bytes = 0, sum = 0;
    int code = -1;
    struct berval cookie = {0, NULL};
    LDAPControl *paged[2] = {NULL, NULL};
next_page:
    if (page_size) {
        rc = ldap_create_page_control(ld, page_size, &cookie, 1, &paged[0]);
        if (rc != LDAP_SUCCESS) die(ld, "ldap_create_page_control", rc);
        ber_memfree(cookie.bv_val);
    }
    int msgid;
    rc = ldap_search_ext(ld, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", NULL, 0,
                         page_size ? paged : NULL, NULL, NULL, 0, &msgid);
    if (rc != LDAP_SUCCESS) die(ld, "ldap_search_ext", rc);
    ldap_control_free(paged[0]);
    paged[0] = NULL;
    for (;;) {
        LDAPMessage *msg = NULL;
        int type = ldap_result(ld, msgid, LDAP_MSG_ONE, NULL, &msg);
        if (type <= 0) die(ld, "ldap_result", type == 0 ? LDAP_TIMEOUT : LDAP_OTHER);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            BerElement *ber = NULL;
            struct berval dn;
            rc = ldap_get_dn_ber(ld, msg, &ber, &dn);
            if (rc != LDAP_SUCCESS) die(ld, "ldap_get_dn_ber", rc);
            entries++;
            bytes += dn.bv_len;
            sum += dn.bv_len + (dn.bv_len ? (unsigned char)dn.bv_val[dn.bv_len - 1] : 0);
            struct berval name;
            BerVarray vals;
            for (;;) {
                rc = ldap_get_attribute_ber(ld, msg, ber, &name, &vals);
                if (rc != LDAP_SUCCESS) die(ld, "ldap_get_attribute_ber", rc);
                if (name.bv_val == NULL) break;
                attrs++;
                sum += name.bv_len + (unsigned char)name.bv_val[0];
                if (vals) {
                    for (BerVarray v = vals; v->bv_val; v++) {
                        values++;
                        bytes += v->bv_len;
                        sum += v->bv_len + (v->bv_len ? (unsigned char)v->bv_val[v->bv_len / 2] : 0);
                    }
                    ber_memfree(vals);
                }
            }
            ber_free(ber, 0);
        } else if (type == LDAP_RES_SEARCH_RESULT) {
            LDAPControl **ctrls = NULL;
            rc = ldap_parse_result(ld, msg, &code, NULL, NULL, NULL, &ctrls, 0);
            ldap_msgfree(msg);
            if (rc != LDAP_SUCCESS) die(ld, "ldap_parse_result", rc);
            if (page_size && code == LDAP_SUCCESS) next_cookie(ld, ctrls, &cookie);
            ldap_controls_free(ctrls);
            if (cookie.bv_len) goto next_page;
            ber_memfree(cookie.bv_val);
            break;
        }
        ldap_msgfree(msg);
    }
    double seconds = clock_seconds(CLOCK_MONOTONIC) - start;
    double cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - start_cpu;
    if (code != LDAP_SUCCESS) die(ld, "search", code);
    printf("entries %llu attrs %llu values %llu bytes %llu sum %llu seconds %.6f cpu %.6f "
           "hwm %ld\n", entries, attrs, values, bytes, sum, seconds, cpu, peak_rss());
    ldap_unbind_ext(ld, NULL, NULL);
    return 0;
}
