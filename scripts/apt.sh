# Sourced by the scripts that install Debian packages or fetch them: the
# package installer and the machine's mirrors.
#
#   apt_install NAME DAEMONS PACKAGE...
#
# Installs the PACKAGEs that dpkg -s does not know, without recommends, and
# does nothing when all of them are there. NAME starts its messages. DAEMONS
# is a function that prints the PIDs of the services these packages could
# start: the packages' postinst scripts are kept from starting any, and
# one that the install started all the same (a daemon, not there before,
# started after the install began) is stopped (by PID). Another
# install holding the dpkg lock is waited for. A plan that would pull in a
# Python LDAP binding as a dependency is refused: 1, nothing installed.
#
#   mirror_of main|security
#
# Prints the first Debian mirror (or security mirror) that this machine's
# apt sources name; 1 when there is none.

_apt_policy=/usr/sbin/policy-rc.d
_apt_made_policy=""
_apt_sudo=""

_apt_cleanup() {
    [ -z "$_apt_made_policy" ] || $_apt_sudo rm -f "$_apt_policy"
    _apt_made_policy=""
}

apt_install() {
    local name="$1" daemons="$2"
    shift 2
    local missing=() pkg
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0

    _apt_sudo=""
    [ "$(id -u)" -eq 0 ] || _apt_sudo="sudo"
    local SUDO="$_apt_sudo"
    echo "$name: installing ${missing[*]}" >&2

    # Keep the postinst scripts from starting any service.
    if [ ! -e "$_apt_policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$_apt_policy" >/dev/null
        $SUDO chmod 755 "$_apt_policy"
        _apt_made_policy=1
    fi
    trap _apt_cleanup EXIT

    local before pid binding mark
    # The PIDs seen before, and the moment the install starts (in clock
    # ticks since boot, as /proc/PID/stat counts a process's start).
    before=" $("$daemons" | tr '\n' ' ') "
    mark="$(sed -n 's/^.*) //p' /proc/self/stat | cut -d' ' -f20)"  # sed's own start
    local lock=(-o DPkg::Lock::Timeout=600)
    $SUDO apt-get "${lock[@]}" update -qq
    binding="$(apt-get -s install --no-install-recommends "${missing[@]}" 2>/dev/null |
        awk '$1 == "Inst" {print $2}' | grep -E '^python3-(py)?ldap[0-9]*$' || true)"
    if [ -n "$binding" ]; then
        echo "$name: not installing: would pull in $binding" >&2
        _apt_cleanup
        trap - EXIT
        return 1
    fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null

    # Should a service have started anyway, stop it: the install's only,
    # a daemon (its parent is init) that started after the install began.
    # Test servers run in the foreground, children of their tests; another
    # machine's or root's processes (a chroot sees them all) started before.
    for pid in $("$daemons"); do
        case "$before" in *" $pid "*) continue ;; esac
        [ "$(_apt_parent "$pid")" = 1 ] || continue
        [ "$(_apt_start_time "$pid")" -gt "$mark" ] 2>/dev/null || continue
        $SUDO kill "$pid" 2>/dev/null || true
    done
    _apt_cleanup
    trap - EXIT
}

# Fields of /proc/PID/stat after the command name (which may hold spaces):
# the parent's PID, and the start time in clock ticks since boot.
_apt_stat() { sed -n 's/^.*) //p' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f"$2"; }
_apt_parent() { _apt_stat "$1" 2; }
_apt_start_time() { _apt_stat "$1" 20; }

mirror_of() {
    local want="$1" uri
    for uri in $(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null) \
        $(awk '$1 == "deb" {print $2}' /etc/apt/sources.list 2>/dev/null); do
        case "$want:$uri" in
            security:*security*) echo "$uri"; return ;;
            main:*security*) ;;
            main:*/debian | main:*/debian/) echo "$uri"; return ;;
        esac
    done
    return 1
}
