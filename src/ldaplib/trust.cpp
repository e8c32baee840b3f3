// The trust of a session's TLS context, the same whichever TLS library
// libldap is built with.
//
// GnuTLS reads every PEM file of a CA folder; OpenSSL finds a folder's
// certificates only by their subject-hash names (`openssl rehash`). And only
// OpenSSL's libldap trusts the system's store when no CA is named. So the
// layer itself reads a CA folder's PEM files (and, with GnuTLS, the system's
// store), and hands libldap the certificates as one CA
// file while the context is made. libldap's in-memory LDAP_OPT_X_TLS_CACERT
// holds a single DER certificate, too little for a folder or a store: the
// file lives in memory (a memfd, opened by its /proc/self/fd path), or where
// that cannot be had, in a private folder (mkdtemp, 0700) removed as soon as
// the context is made. The TLS library reads the file while the context is
// made, and the session's own settings are put back right after, so they
// read back as they were set.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#if __has_include(<gnutls/x509.h>)
#include <gnutls/x509.h>
#define LDAPLIB_GNUTLS_HEADERS 1
#endif

#include "faults.h"
#include "session_impl.h"

namespace ldaplib {

namespace {

std::string errno_text(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

// The session's text option, "" when unset.
std::string text_option(LDAP *ld, int option) {
    char *value = nullptr;
    ldap_get_option(ld, option, &value);
    Text owned(value);
    return value ? value : "";
}

bool is_gnutls() {
    static const bool gnutls = [] {
        char *package = nullptr;
        ldap_get_option(nullptr, LDAP_OPT_X_TLS_PACKAGE, &package);
        Text owned(package);
        return package && std::strcmp(package, "GnuTLS") == 0;
    }();
    return gnutls;
}

// --- reading certificates --------------------------------------------------

// A CA file or folder entry larger than this is not read (it is no CA file).
constexpr off_t kMaxFileSize = 64 << 20;

// The contents of the regular file at path; false with errno set when it
// cannot be read.
bool read_file(const std::string &path, std::string *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno ? errno : EINVAL;
        close(fd);
        errno = err;
        return false;
    }
    out->clear();
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Appends the PEM certificates in text to out; how many there were.
int append_certificates(const std::string &text, std::string *out) {
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    int count = 0;
    size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string::npos) {
        size_t end = text.find(kEnd, pos + kBegin.size());
        if (end == std::string::npos) break;
        end += kEnd.size();
        out->append(text, pos, end - pos);
        out->push_back('\n');
        count++;
        pos = end;
    }
    return count;
}

// Appends the certificates of the folder's PEM files (every regular file
// whose name does not start with a dot, as GnuTLS reads a folder; a link
// counts as its target) in name order. False with *why set when the folder
// cannot be read or holds no certificate.
bool read_folder(const std::string &folder, std::string *out, std::string *why) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        *why = "TLS: cannot read the CA folder " + folder + " (" + errno_text(errno) + ")";
        return false;
    }
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    int count = 0;
    std::string path, text;
    for (const std::string &name : names) {
        path.assign(folder).append("/").append(name);
        if (read_file(path, &text)) count += append_certificates(text, out);
    }
    if (count == 0) {
        *why = "TLS: no CA certificate in the folder " + folder;
        return false;
    }
    return true;
}

// --- the system's store, with GnuTLS ----------------------------------------
//
// GnuTLS knows where its system keeps the store (a bundle file chosen when
// it was built); the layer asks it through GnuTLS's public API, on
// credentials of its own, and writes the CAs out as PEM.

#ifdef LDAPLIB_GNUTLS_HEADERS
using GnutlsCred = gnutls_certificate_credentials_t;
using GnutlsTrustList = gnutls_x509_trust_list_t;
using GnutlsIter = gnutls_x509_trust_list_iter_t;
using GnutlsCrt = gnutls_x509_crt_t;
using GnutlsFormat = gnutls_x509_crt_fmt_t;
constexpr GnutlsFormat kGnutlsPem = GNUTLS_X509_FMT_PEM;
constexpr int kGnutlsShortBuffer = GNUTLS_E_SHORT_MEMORY_BUFFER;
#else
// GnuTLS 3's ABI (libgnutls.so.30), for a build without its headers.
using GnutlsCred = struct gnutls_certificate_credentials_st *;
using GnutlsTrustList = struct gnutls_x509_trust_list_st *;
using GnutlsIter = struct gnutls_x509_trust_list_iter *;
using GnutlsCrt = struct gnutls_x509_crt_int *;
using GnutlsFormat = int;
constexpr GnutlsFormat kGnutlsPem = 1;
constexpr int kGnutlsShortBuffer = -51;
#endif

using AllocateFn = int (*)(GnutlsCred *);
using FreeCredFn = void (*)(GnutlsCred);
using SystemTrustFn = int (*)(GnutlsCred);
using GetTrustListFn = void (*)(GnutlsCred, GnutlsTrustList *);
using IterGetCaFn = int (*)(GnutlsTrustList, GnutlsIter *, GnutlsCrt *);
using IterDeinitFn = void (*)(GnutlsIter);
using CrtExportFn = int (*)(GnutlsCrt, GnutlsFormat, void *, size_t *);
using CrtDeinitFn = void (*)(GnutlsCrt);

#ifdef LDAPLIB_GNUTLS_HEADERS
// The types the layer calls GnuTLS with are those of its headers.
static_assert(std::is_same_v<AllocateFn, decltype(&gnutls_certificate_allocate_credentials)>);
static_assert(std::is_same_v<FreeCredFn, decltype(&gnutls_certificate_free_credentials)>);
static_assert(std::is_same_v<SystemTrustFn, decltype(&gnutls_certificate_set_x509_system_trust)>);
static_assert(std::is_same_v<GetTrustListFn, decltype(&gnutls_certificate_get_trust_list)>);
static_assert(std::is_same_v<IterGetCaFn, decltype(&gnutls_x509_trust_list_iter_get_ca)>);
static_assert(std::is_same_v<IterDeinitFn, decltype(&gnutls_x509_trust_list_iter_deinit)>);
static_assert(std::is_same_v<CrtExportFn, decltype(&gnutls_x509_crt_export)>);
static_assert(std::is_same_v<CrtDeinitFn, decltype(&gnutls_x509_crt_deinit)>);
#endif

// A function of the TLS library libldap is linked with, looked up among
// libldap's own dependencies; null when it has none of that name.
void *tls_library_function(const char *name) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&ldap_initialize), &info) || !info.dli_fname)
        return nullptr;
    void *libldap = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!libldap) return nullptr;
    void *fn = dlsym(libldap, name);
    dlclose(libldap);  // the module links libldap: it stays loaded
    return fn;
}

struct Gnutls {
    AllocateFn allocate = nullptr;
    FreeCredFn free_cred = nullptr;
    SystemTrustFn system_trust = nullptr;
    GetTrustListFn trust_list = nullptr;
    IterGetCaFn next_ca = nullptr;
    IterDeinitFn iter_deinit = nullptr;
    CrtExportFn crt_export = nullptr;
    CrtDeinitFn crt_deinit = nullptr;
    bool complete() const {
        return allocate && free_cred && system_trust && trust_list && next_ca && iter_deinit &&
               crt_export && crt_deinit;
    }
};

const Gnutls &gnutls() {
    static const Gnutls g = [] {
        Gnutls f;
        if (!is_gnutls()) return f;
        auto find = [](auto *fn, const char *name) {
            *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(tls_library_function(name));
        };
        find(&f.allocate, "gnutls_certificate_allocate_credentials");
        find(&f.free_cred, "gnutls_certificate_free_credentials");
        find(&f.system_trust, "gnutls_certificate_set_x509_system_trust");
        find(&f.trust_list, "gnutls_certificate_get_trust_list");
        find(&f.next_ca, "gnutls_x509_trust_list_iter_get_ca");
        find(&f.iter_deinit, "gnutls_x509_trust_list_iter_deinit");
        find(&f.crt_export, "gnutls_x509_crt_export");
        find(&f.crt_deinit, "gnutls_x509_crt_deinit");
        return f;
    }();
    return g;
}

// Appends the system store's CAs, as GnuTLS finds them, to out; how many.
// 0 when GnuTLS has no store or cannot list it: then no CA is trusted.
int append_system_certificates(std::string *out) {
    const Gnutls &g = gnutls();
    if (!g.complete()) return 0;
    GnutlsCred cred = nullptr;
    if (g.allocate(&cred) < 0) return 0;
    int count = 0;
    if (g.system_trust(cred) > 0) {
        GnutlsTrustList list = nullptr;
        g.trust_list(cred, &list);  // the credentials' own: freed with them
        GnutlsIter iter = nullptr;
        GnutlsCrt crt = nullptr;
        std::vector<char> buf(8192);
        while (list && g.next_ca(list, &iter, &crt) == 0) {
            size_t size = buf.size();
            int rc = g.crt_export(crt, kGnutlsPem, buf.data(), &size);
            if (rc == kGnutlsShortBuffer) {
                buf.resize(size);
                rc = g.crt_export(crt, kGnutlsPem, buf.data(), &size);
            }
            g.crt_deinit(crt);
            if (rc == 0) count += append_certificates(std::string(buf.data(), size), out);
        }
        if (iter) g.iter_deinit(iter);
    }
    g.free_cred(cred);
    return count;
}

// Where Linux distributions keep the system's CA bundle: Debian, Ubuntu,
// Arch and Gentoo; Fedora and RHEL; openSUSE; RHEL 7 and CentOS; Alpine.
constexpr const char *kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// Appends the system store's CAs: as GnuTLS finds them, else (a GnuTLS built
// for another distribution's layout, as a wheel carries one) from the first
// of the usual bundle files that holds any; how many.
int append_system_store(std::string *out) {
    int count = append_system_certificates(out);
    std::string text;
    for (size_t i = 0; count == 0 && i < std::size(kSystemBundles); i++)
        if (read_file(kSystemBundles[i], &text)) count = append_certificates(text, out);
    return count;
}

// --- handing the certificates to libldap ------------------------------------

// Writes all of text to fd; false with errno set.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A file holding the certificates for as long as it lives, named by path.
class CaFile {
public:
    CaFile() = default;
    CaFile(const CaFile &) = delete;
    CaFile &operator=(const CaFile &) = delete;
    ~CaFile() {
        if (fd_ >= 0) close(fd_);
        if (!folder_.empty()) {
            unlink(path_.c_str());
            rmdir(folder_.c_str());
        }
    }

    // Makes the file; false with *why set.
    bool make(const std::string &text, std::string *why) {
        if (in_memory(text) || in_private_folder(text, why)) return true;
        return false;
    }

    const std::string &path() const { return path_; }

private:
    // A memfd, opened again by the TLS library through /proc/self/fd (only
    // this process, and what may read its memory, can open it).
    bool in_memory(const std::string &text) {
#ifdef MFD_CLOEXEC
        if (LDAPLIB_FAULT("ca_memfd")) return false;
        fd_ = memfd_create("ldap-ca", MFD_CLOEXEC);
        if (fd_ < 0) return false;
        path_ = "/proc/self/fd/" + std::to_string(fd_);
        if (write_all(fd_, text) && access(path_.c_str(), R_OK) == 0) return true;
        close(fd_);
        fd_ = -1;
        path_.clear();
#else
        (void)text;
#endif
        return false;
    }

    // A file in a new folder that only this user can enter, removed with it.
    bool in_private_folder(const std::string &text, std::string *why) {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ldap-ca-XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            *why = "TLS: cannot make a private folder for the CA certificates (" +
                   errno_text(errno) + ")";
            return false;
        }
        folder_ = name.data();
        path_ = folder_ + "/ca.pem";
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && write_all(fd, text) && close(fd) == 0) return true;
        int err = errno;
        if (fd >= 0) close(fd);
        *why = "TLS: cannot write the CA certificates to " + path_ + " (" + errno_text(err) + ")";
        return false;
    }

    int fd_ = -1;
    std::string folder_;
    std::string path_;
};

// libldap's context from the session's settings, as they are now.
bool libldap_context(LDAP *ld, std::string *why) {
    int is_server = 0;
    errno = 0;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server) == LDAP_OPT_SUCCESS) return true;
    int err = errno;
    *why = "TLS: cannot set up TLS with the settings given";
    if (err) *why += " (" + errno_text(err) + ")";
    return false;
}

}  // namespace

bool new_tls_context(LDAP *ld, std::string *why) {
    try {
        const std::string file = text_option(ld, LDAP_OPT_X_TLS_CACERTFILE);
        const std::string folder = text_option(ld, LDAP_OPT_X_TLS_CACERTDIR);
        std::string certificates;
        if (!folder.empty()) {
            // The CA file's certificates join the folder's.
            if (!file.empty()) {
                std::string text;
                if (!read_file(file, &text)) {
                    *why = "TLS: cannot read the CA file " + file + " (" + errno_text(errno) + ")";
                    return false;
                }
                append_certificates(text, &certificates);
            }
            if (!read_folder(folder, &certificates, why)) return false;
        } else if (!file.empty() || !is_gnutls() || append_system_store(&certificates) == 0) {
            // libldap reads a CA file itself (and, with OpenSSL, the system's
            // store when no CA is named); with GnuTLS and no store, no CA is
            // trusted.
            return libldap_context(ld, why);
        }
        CaFile ca;
        if (!ca.make(certificates, why)) return false;
        const bool set =
            ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.path().c_str()) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr) == LDAP_OPT_SUCCESS;
        const bool made = set && libldap_context(ld, why);
        // The session's settings read back as they were set.
        const bool restored =
            ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, file.empty() ? nullptr : file.c_str()) ==
                LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR,
                            folder.empty() ? nullptr : folder.c_str()) == LDAP_OPT_SUCCESS;
        if (!set || (made && !restored)) *why = "TLS: cannot set up TLS (out of memory)";
        return made && restored;
    } catch (...) {
        *why = "TLS: cannot set up TLS (out of memory)";
        return false;
    }
}

}  // namespace ldaplib
