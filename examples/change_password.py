"""Change a user's own password, and say plainly why it was refused.

    python3 examples/change_password.py USER_DN

Reads the old and the new password from the terminal (or two lines of
standard input), binds to LDAP_URI as USER_DN with the old one and asks
for the change with Password Modify (RFC 3062), with the password policy
control, so that a server with a password policy (OpenLDAP's ppolicy)
says which rule the new password breaks. Exit status: 0 changed, 1 the
old password is wrong, 2 the new one was refused, 3 any other failure.
"""

from __future__ import annotations

import getpass
import os
import sys

import ldap_client
from ldap_client.controls import PasswordPolicy, PasswordPolicyResponse


def policy_reason(error: ldap_client.LDAPError) -> str:
    """The password policy's reason for a refusal, else the server's text."""
    policy = error.controls.get(PasswordPolicyResponse)
    if policy is not None and policy.error_text:
        return policy.error_text  # policy.error: which rule, a PasswordPolicyError
    return error.diagnostic or error.description


def change_password(uri: str, user_dn: str, old: str, new: str) -> tuple[int, str]:
    """(exit status, message) of changing user_dn's password."""
    try:
        with ldap_client.connect(uri, bind_dn=user_dn, password=old, timeout=30) as conn:
            # PasswordPolicy asks the server to say why, should it refuse.
            conn.change_password(old=old, new=new, controls=[PasswordPolicy()])
    except ldap_client.InvalidCredentials:
        # The bind with the old password failed (a locked account fails so too).
        return 1, "the old password is wrong"
    except ldap_client.UnwillingToPerform as error:
        # slapd's answer when the old password given to Password Modify
        # does not match; other servers refuse so when they take no change.
        return 1, "the change was refused: %s" % (error.diagnostic or error.description)
    except ldap_client.ConstraintViolation as error:
        # Too short, too simple, used before, changed too recently, ...
        return 2, "the new password was refused: %s" % policy_reason(error)
    except ldap_client.InsufficientAccess as error:
        return 2, "not allowed to change this password: %s" % error
    except ldap_client.LDAPError as error:
        return 3, "the change failed: %s" % error
    return 0, "the password of %s was changed" % user_dn


def read_passwords() -> tuple[str, str]:
    if sys.stdin.isatty():
        old = getpass.getpass("Old password: ")
        new = getpass.getpass("New password: ")
        if getpass.getpass("New password again: ") != new:
            sys.exit("the new passwords differ")
        return old, new
    lines = sys.stdin.read().splitlines()
    if len(lines) < 2:
        sys.exit("give the old and the new password on two lines")
    return lines[0], lines[1]


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 3
    old, new = read_passwords()
    status, message = change_password(os.environ["LDAP_URI"], argv[0], old, new)
    print(message, file=sys.stderr if status else sys.stdout)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
