// fileno(): the connection's socket, for an event loop that reads the
// connection's messages as they arrive.
#include "../errors/errors.h"
#include "call.h"
#include "ldap_object.h"

const char fileno_doc[] =
    "fileno() -> int\n"
    "\n"
    "\tReturns the file descriptor of the connection's socket, so that an\n"
    "\tevent loop (selectors, asyncio's add_reader) can watch it for\n"
    "\tanswers from the server. Once it is readable, result(msgid, all, 0)\n"
    "\ttakes what has arrived without waiting; it returns (None, None)\n"
    "\twhile a message is incomplete, and never waits for the rest of it.\n"
    "\tThe socket stays the connection's: do not read, write or close it.\n"
    "\tAn unbound connection raises LDAPError. A connection the server\n"
    "\tdropped keeps its descriptor readable, and result() raises\n"
    "\tSERVER_DOWN.";

PyObject *l_fileno(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":fileno")) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    int fd = ldaplib::socket_fd(call.session());  // an option read: never waits
    if (fd == -1) return call.failed(fd);
    return PyLong_FromLong(fd);
}
