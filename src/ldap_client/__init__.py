"""A Python client for LDAP directories, over the _ldap extension module.

Entries with text values, filters and DNs that escape what they are given,
readable exceptions, and the same calls for threads (``Connection``) and
asyncio (``AsyncConnection``).
"""

__all__: list[str] = []
